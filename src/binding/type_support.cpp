/*
 * Holds the failure paths that the module's classes share: a construction slot that raises
 * TypeError, and a class lookup that does not return when the class cannot be made.
 */
#include "binding/type_support.hpp"

#include <string>

#include "platform/fatal.hpp"

namespace varnica::binding {

PyObject* refuse_construction(PyTypeObject* type, PyObject* /*positional*/,
                              PyObject* /*keywords*/) {
    return guarded([type]() -> PyRef {
        PyRef name =
            PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
        if (!name || !PyUnicode_Check(name.get())) {
            // A failed lookup leaves its own error set, while a name that is not a string leaves
            // none; clearing suits both.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
        } else {
            PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
        }
        return PyRef();
    });
}

PyObject* type_for_new_object(PyObject* (*make_type)() noexcept, const char* name) {
    PyObject* const made = make_type();
    if (made == nullptr) {
        // Shows the Python error first, since the fatal message carries only the class name.
        PyErr_Print();
        fatal(std::string("failed to create type object for ") + name);
    }
    return made;
}

}  // namespace varnica::binding
