// The engine module's functions of the permutation test: `permutation_minima`, the best rule's
// value of each of many label permutations searched on every core with the interpreter left
// free, and `seeded_permutation`, the permutation those searches use, for checking them.
#pragma once

#include "binding/python.hpp"

namespace varnica::binding {

extern PyMethodDef permutation_minima_definition;
extern PyMethodDef seeded_permutation_definition;

}  // namespace varnica::binding
