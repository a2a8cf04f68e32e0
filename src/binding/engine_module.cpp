// The engine module `varnica._engine` of the package: the parallel search `search` and its
// classes `SearchResult` and `SearchProgress`, the native rows `Rows`, and the readers of
// transaction data `read_fimi`, `read_baskets` and `rows_from_csr`.
//
// Built from the same core and binding code as `varnica_bnb_extension`, into a module of its
// own. Its state (binding/module_state.hpp) holds its own four classes and the way to the
// extension's holder of its Rule, TaroneResult and internal-error classes, reached when the
// module is created: rules, Tarone results and internal errors from either module are alike in
// every way.
// Members, each appended to `__all__`: search, SearchResult, SearchProgress, ShardStore, Rows,
// read_fimi, read_baskets, rows_from_csr, search_counted, tarone_of_supports, tarone (the
// extension's, taking Rows too), tarone_ln_spectrum, ln_factorial_checkpoints,
// ln_factorial_block, sum_flat, permutation_minima, seeded_permutation.

#include <string_view>

#include "binding/boundary.hpp"
#include "binding/count_callback.hpp"
#include "binding/engine_function.hpp"
#include "binding/engine_objects.hpp"
#include "binding/ln_factorials_function.hpp"
#include "binding/module_state.hpp"
#include "binding/permutation_function.hpp"
#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "binding/rows_object.hpp"
#include "binding/rule_object.hpp"
#include "binding/shard_store_object.hpp"
#include "binding/tarone_function.hpp"
#include "binding/tarone_result_object.hpp"
#include "binding/transaction_input_functions.hpp"

namespace varnica::binding {

namespace {

PyModuleDef engine_module_definition = {
    PyModuleDef_HEAD_INIT,
    "varnica._engine",
    "The package's native search engine: the rule search on every core, with progress, a time "
    "limit and the interpreter left free while it runs.",
    engine_state_size,
    nullptr,
    nullptr,
    &traverse_engine_state,
    &clear_engine_state,
    &free_engine_state,
};

// The extension's holder of its classes, reached through the definition of the extension
// module, which lives for the rest of the process once imported.
ExtensionClassSource extension_classes() {
    const PyRef extension = checked(PyImport_ImportModule("varnica_bnb_extension"));
    const PyModuleDef* const definition = PyModule_GetDef(extension.get());
    const auto* const built_with_us = reinterpret_cast<const ExtensionDefinition*>(definition);
    if (definition == nullptr || definition->m_name == nullptr ||
        std::string_view(definition->m_name) != "varnica_bnb_extension" ||
        definition->m_size != 0 || built_with_us->mark != extension_definition_mark ||
        built_with_us->classes == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError,
                        "varnica._engine needs the varnica_bnb_extension module built with it");
        throw PythonErrorSet();
    }
    return built_with_us->classes;
}

void add_member(PyObject* module, PyObject* all_names, const char* name, PyObject* member) {
    check_status(PyModule_AddObjectRef(module, name, member));
    const PyRef name_object = checked(PyUnicode_FromString(name));
    check_status(PyList_Append(all_names, name_object.get()));
}

PyRef create_engine_module() {
    if (PyState_FindModule(&engine_module_definition) != nullptr) {
        PyErr_SetString(PyExc_ImportError,
                        "varnica._engine can be initialised only once per interpreter process");
        return PyRef();
    }
    install_terminate_handler();

    const ExtensionClassSource classes = extension_classes();
    PyRef module = checked(PyModule_Create(&engine_module_definition));
    EngineState& state = start_engine_state(module.get());
    state.extension_classes = classes;
    state.search_result = make_search_result_class(module.get());
    state.search_progress = make_search_progress_class(module.get());
    state.rows = make_rows_class(module.get());
    state.shard_store = make_shard_store_class(module.get());

    const PyRef all_names = checked(PyList_New(0));
    check_status(PyModule_AddObjectRef(module.get(), "__all__", all_names.get()));
    const PyRef module_name = checked(PyModule_GetNameObject(module.get()));
    const PyRef function =
        checked(PyCFunction_NewEx(&engine_search_definition, module.get(), module_name.get()));
    add_member(module.get(), all_names.get(), "search", function.get());
    add_member(module.get(), all_names.get(), "SearchResult", state.search_result.get());
    add_member(module.get(), all_names.get(), "SearchProgress", state.search_progress.get());
    add_member(module.get(), all_names.get(), "ShardStore", state.shard_store.get());
    add_member(module.get(), all_names.get(), "Rows", state.rows.get());
    for (PyMethodDef* definition :
         {&read_fimi_definition, &read_baskets_definition, &rows_from_csr_definition,
          &engine_search_counted_definition, &tarone_of_supports_definition,
          &engine_tarone_definition, &tarone_ln_spectrum_definition,
          &ln_factorial_checkpoints_definition, &ln_factorial_block_definition,
          &sum_flat_definition, &count_shards_flat_definition, &permutation_minima_definition,
          &seeded_permutation_definition}) {
        const PyRef input_function =
            checked(PyCFunction_NewEx(definition, module.get(), module_name.get()));
        add_member(module.get(), all_names.get(), definition->ml_name, input_function.get());
    }

    // From here on the module is found by its definition (find_engine_state below), and a
    // second initialisation is refused.
    check_status(PyState_AddModule(module.get(), &engine_module_definition));
    return module;
}

}  // namespace

EngineState* find_engine_state() noexcept {
    PyObject* const module = PyState_FindModule(&engine_module_definition);
    return module == nullptr ? nullptr : static_cast<EngineState*>(PyModule_GetState(module));
}

PyObject* find_extension_class(ExtensionClass which) noexcept {
    const EngineState* const state = find_engine_state();
    if (state == nullptr || state->extension_classes == nullptr) {
        PyErr_SetString(PyExc_SystemError, "varnica._engine is not initialised");
        return nullptr;
    }
    return state->extension_classes(which);
}

}  // namespace varnica::binding

PyMODINIT_FUNC PyInit__engine(void) {
    return varnica::binding::guarded(&varnica::binding::create_engine_module);
}
