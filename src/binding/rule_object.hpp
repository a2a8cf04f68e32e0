// The Python class `Rule`: a read-only view of one rule record.
//
// A heap type of the module part "builtins" with no constructor, no instance dictionary,
// no weak references and no subclasses. The record lives inside the object, right after the
// Python object header; seven getters, one per field, build a new Python value on each read.
#pragma once

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "rules/rule.hpp"

namespace varnica::binding {

// Makes the class for `module`, which keeps it in its state.
PyRef make_rule_class(PyObject* module);

// Moves the record into a new object of the module state's Rule class. Throws PythonErrorSet
// when the object cannot be allocated.
PyRef make_rule_object(Rule&& rule);

}  // namespace varnica::binding
