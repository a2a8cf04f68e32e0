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

// The class, made on first use and kept for the life of the process; null with the Python
// error set when it cannot be made.
PyObject* rule_type() noexcept;

// Makes `type`, the Rule class of a module loaded earlier that embeds the very same record,
// the class of every Rule this module makes, so that all rules share one class. The type must
// live for the rest of the process; call before the first Rule is made.
void share_rule_type(PyObject* type) noexcept;

// Moves the record into a new Rule object. Throws PythonErrorSet when the object cannot be
// allocated, and reports a class that cannot be made as an internal error.
PyRef make_rule_object(Rule&& rule);

}  // namespace varnica::binding
