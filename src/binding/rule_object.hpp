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

// Makes the class; null with the Python error set when it cannot be made. The extension makes
// it once (binding/module_state.hpp).
PyRef make_rule_class() noexcept;

// Moves the record into a new object of the extension's Rule class. Throws PythonErrorSet when
// the class or the object cannot be made.
PyRef make_rule_object(Rule&& rule);

}  // namespace varnica::binding
