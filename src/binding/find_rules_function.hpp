// The module function `find_rules_from_data`: the rule search as Python calls it.
//
// Binds and converts the 14 arguments, runs the rule-discovery driver inside the boundary
// and returns its rules, best first, as a list of Rule objects.
#pragma once

#include "binding/python.hpp"

namespace varnica::binding {

// The method-table entry from which the module makes the function object.
extern PyMethodDef find_rules_from_data_definition;

}  // namespace varnica::binding
