/*
 * Builds the modules' heap classes from their specs and answers construction of the closed ones
 * with a TypeError naming the class.
 */
#include "binding/type_support.hpp"

namespace varnica::binding {

PyObject* refuse_construction(PyTypeObject* type, PyObject* /*positional*/,
                              PyObject* /*keywords*/) {
    return guarded([type]() -> PyRef {
        PyRef name =
            PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
        if (!name || !PyUnicode_Check(name.get())) {
            // A failed lookup leaves its own exception pending, while a name that is not a string
            // leaves none.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
        } else {
            PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
        }
        return PyRef();
    });
}

PyRef make_class(PyObject* module, PyType_Spec& spec) {
    // Null bases leave the choice to the spec's base slots, or else to `object`.
    return checked(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

}  // namespace varnica::binding
