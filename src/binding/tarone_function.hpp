// The module function `tarone`: Tarone's effective number of tests as Python calls it.
//
// Binds and converts `data`, `k` and the optional `alpha`, runs the Tarone computation inside
// the boundary and returns its record as a TaroneResult object.
#pragma once

#include "binding/python.hpp"

namespace varnica::binding {

// The method-table entry from which the module makes the function object.
extern PyMethodDef tarone_definition;
// The engine module's entry: the same function, taking a native Rows as `data` too.
extern PyMethodDef engine_tarone_definition;

}  // namespace varnica::binding
