// The extension module `varnica_bnb_extension`: assembles the two functions and the two
// classes into one module object, made once per process.
//
// Members, in the order they are added, each appended to `__all__`: find_rules_from_data,
// tarone, Rule, TaroneResult. The module has an empty docstring and no method table of its own
// (the functions are added one by one, like the classes); its state holds the two classes and
// the internal-error exception class (binding/module_state.hpp).

#include "binding/boundary.hpp"
#include "binding/find_rules_function.hpp"
#include "binding/module_state.hpp"
#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "binding/rule_object.hpp"
#include "binding/tarone_function.hpp"
#include "binding/tarone_result_object.hpp"

namespace varnica::binding {

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "varnica_bnb_extension",
    "",
    module_state_size,
    nullptr,
    nullptr,
    &traverse_module_state,
    &clear_module_state,
    &free_module_state,
};

// Sets the module attribute `name` and appends the name to `__all__`.
void add_member(PyObject* module, PyObject* all_names, const char* name, PyObject* member) {
    check_status(PyModule_AddObjectRef(module, name, member));
    const PyRef name_object = checked(PyUnicode_FromString(name));
    check_status(PyList_Append(all_names, name_object.get()));
}

void add_function(PyObject* module, PyObject* all_names, PyMethodDef& definition) {
    const PyRef module_name = checked(PyModule_GetNameObject(module));
    const PyRef function = checked(PyCFunction_NewEx(&definition, module, module_name.get()));
    add_member(module, all_names, definition.ml_name, function.get());
}

PyRef create_module() {
    if (PyState_FindModule(&module_definition) != nullptr) {
        PyErr_SetString(PyExc_ImportError,
                        "varnica_bnb_extension can be initialised only once per interpreter "
                        "process");
        return PyRef();
    }
    install_terminate_handler();

    PyRef module = checked(PyModule_Create(&module_definition));
    ModuleState& state = start_module_state(module.get());
    state.internal_error = make_internal_error_class();
    state.rule = make_rule_class(module.get());
    state.tarone_result = make_tarone_result_class(module.get());

    const PyRef all_names = checked(PyList_New(0));
    check_status(PyModule_AddObjectRef(module.get(), "__all__", all_names.get()));
    add_function(module.get(), all_names.get(), find_rules_from_data_definition);
    add_function(module.get(), all_names.get(), tarone_definition);
    add_member(module.get(), all_names.get(), "Rule", state.rule.get());
    add_member(module.get(), all_names.get(), "TaroneResult", state.tarone_result.get());

    // From here on the module is found by its definition (find_module_state below), and a
    // second initialisation is refused.
    check_status(PyState_AddModule(module.get(), &module_definition));
    return module;
}

}  // namespace

ModuleState* find_module_state() noexcept {
    return state_of(PyState_FindModule(&module_definition));
}

}  // namespace varnica::binding

PyMODINIT_FUNC PyInit_varnica_bnb_extension(void) {
    return varnica::binding::guarded(&varnica::binding::create_module);
}
