// The extension module `varnica_bnb_extension`: assembles the two functions and the two
// classes into one module object, made once per process.
//
// Members, in the order they are added, each appended to `__all__`: find_rules_from_data,
// tarone, Rule, TaroneResult. The module has an empty docstring, no per-module state and no
// method table of its own (the functions are added one by one, like the classes). The module
// object, the two classes and the internal-error exception class are made once per process and
// never released (binding/module_state.hpp).

#include "binding/boundary.hpp"
#include "binding/find_rules_function.hpp"
#include "binding/module_state.hpp"
#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "binding/tarone_function.hpp"

namespace varnica::binding {

namespace {

ExtensionDefinition extension_definition = {
    .module =
        {
            PyModuleDef_HEAD_INIT,
            "varnica_bnb_extension",
            "",
            0,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
        },
    .mark = extension_definition_mark,
    .classes = &once_made_extension_class,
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
    if (extension_module_made()) {
        PyErr_SetString(PyExc_ImportError,
                        "varnica_bnb_extension can be initialised only once per interpreter "
                        "process");
        return PyRef();
    }
    install_terminate_handler();

    PyRef module = checked(PyModule_Create(&extension_definition.module));

    const PyRef all_names = checked(PyList_New(0));
    check_status(PyModule_AddObjectRef(module.get(), "__all__", all_names.get()));
    add_function(module.get(), all_names.get(), find_rules_from_data_definition);
    add_function(module.get(), all_names.get(), tarone_definition);
    add_member(module.get(), all_names.get(), "Rule", extension_class(ExtensionClass::rule));
    add_member(module.get(), all_names.get(), "TaroneResult",
               extension_class(ExtensionClass::tarone_result));

    keep_extension_module(PyRef::borrow(module.get()));
    return module;
}

}  // namespace

PyObject* find_extension_class(ExtensionClass which) noexcept {
    return once_made_extension_class(which);
}

EngineState* find_engine_state() noexcept {
    return nullptr;
}

}  // namespace varnica::binding

PyMODINIT_FUNC PyInit_varnica_bnb_extension(void) {
    return varnica::binding::guarded(&varnica::binding::create_module);
}
