// The extension module `varnica_bnb_extension`: assembles the two functions and the two
// classes into one module object, made once per process.
//
// Members, in the order they are added, each appended to `__all__`: find_rules_from_data,
// tarone, Rule, TaroneResult. The module has an empty docstring, no per-module state and no
// method table of its own (the functions are added one by one, like the classes).

#include "binding/boundary.hpp"
#include "binding/find_rules_function.hpp"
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
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Set once the module exists; the module (like its classes) lives for the whole process.
bool module_created = false;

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

void add_class(PyObject* module, PyObject* all_names, const char* name, PyObject* type) {
    if (type == nullptr) {
        throw PythonErrorSet();  // the class could not be made; the import fails with why
    }
    add_member(module, all_names, name, type);
}

PyRef create_module() {
    if (module_created) {
        PyErr_SetString(PyExc_ImportError,
                        "varnica_bnb_extension can be initialised only once per interpreter "
                        "process");
        return PyRef();
    }
    install_terminate_handler();

    PyRef module = checked(PyModule_Create(&module_definition));
    const PyRef all_names = checked(PyList_New(0));
    check_status(PyModule_AddObjectRef(module.get(), "__all__", all_names.get()));
    add_function(module.get(), all_names.get(), find_rules_from_data_definition);
    add_function(module.get(), all_names.get(), tarone_definition);
    add_class(module.get(), all_names.get(), "Rule", rule_type());
    add_class(module.get(), all_names.get(), "TaroneResult", tarone_result_type());

    module_created = true;
    return module;
}

}  // namespace

}  // namespace varnica::binding

PyMODINIT_FUNC PyInit_varnica_bnb_extension(void) {
    return varnica::binding::guarded(&varnica::binding::create_module);
}
