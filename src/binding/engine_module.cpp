// The engine module `varnica._engine` of the package: the parallel search `search` and its
// classes `SearchResult` and `SearchProgress`, the native rows `Rows`, and the readers of
// transaction data `read_fimi`, `read_baskets` and `rows_from_csr`.
//
// Built from the same core and binding code as `varnica_bnb_extension`, into a module of its
// own. Its rules are objects of the extension's own Rule class (the module imports the extension
// and makes its rules through that class), so rules from either module are alike in every way.
// Members, each appended to `__all__`: search, SearchResult, SearchProgress, ShardStore, Rows,
// read_fimi, read_baskets, rows_from_csr, search_counted, tarone_of_supports, tarone (the
// extension's, taking Rows too), tarone_ln_spectrum, ln_factorial_checkpoints,
// ln_factorial_block, sum_flat, permutation_minima, seeded_permutation. Its TaroneResult objects
// are of the extension's own class, shared like its rules.

#include "binding/boundary.hpp"
#include "binding/count_callback.hpp"
#include "binding/engine_function.hpp"
#include "binding/engine_objects.hpp"
#include "binding/ln_factorials_function.hpp"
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
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool engine_module_created = false;

void add_member(PyObject* module, PyObject* all_names, const char* name, PyObject* member) {
    if (member == nullptr) {
        throw PythonErrorSet();  // the member could not be made; the import fails with why
    }
    check_status(PyModule_AddObjectRef(module, name, member));
    const PyRef name_object = checked(PyUnicode_FromString(name));
    check_status(PyList_Append(all_names, name_object.get()));
}

PyRef create_engine_module() {
    if (engine_module_created) {
        PyErr_SetString(PyExc_ImportError,
                        "varnica._engine can be initialised only once per interpreter process");
        return PyRef();
    }
    install_terminate_handler();

    // The extension lives for the whole process once imported, and so does its Rule class.
    const PyRef extension = checked(PyImport_ImportModule("varnica_bnb_extension"));
    const PyRef rule_class = checked(PyObject_GetAttrString(extension.get(), "Rule"));
    share_rule_type(rule_class.get());
    const PyRef tarone_result_class =
        checked(PyObject_GetAttrString(extension.get(), "TaroneResult"));
    share_tarone_result_type(tarone_result_class.get());

    PyRef module = checked(PyModule_Create(&engine_module_definition));
    const PyRef all_names = checked(PyList_New(0));
    check_status(PyModule_AddObjectRef(module.get(), "__all__", all_names.get()));
    const PyRef module_name = checked(PyModule_GetNameObject(module.get()));
    const PyRef function =
        checked(PyCFunction_NewEx(&engine_search_definition, module.get(), module_name.get()));
    add_member(module.get(), all_names.get(), "search", function.get());
    add_member(module.get(), all_names.get(), "SearchResult", search_result_type());
    add_member(module.get(), all_names.get(), "SearchProgress", search_progress_type());
    add_member(module.get(), all_names.get(), "ShardStore", shard_store_type());
    add_member(module.get(), all_names.get(), "Rows", rows_type());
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

    engine_module_created = true;
    return module;
}

}  // namespace

}  // namespace varnica::binding

PyMODINIT_FUNC PyInit__engine(void) {
    return varnica::binding::guarded(&varnica::binding::create_engine_module);
}
