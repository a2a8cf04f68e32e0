// The one way the binding includes the Python C API.
//
// The extension is built against the stable ABI of Python 3.10, so only the limited API may be
// used: heap types made from specs, slots read through PyType_GetSlot, no access to the fields
// of type objects. The build defines Py_LIMITED_API; this header refuses to compile without it
// so that a use of the full API cannot slip in unnoticed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef Py_LIMITED_API
#error "the binding must be compiled against the limited Python API"
#endif
