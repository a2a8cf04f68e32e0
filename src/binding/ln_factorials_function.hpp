// The engine module's `ln_factorial_checkpoints` and `ln_factorial_block`: the log-factorial
// table of n rows as its checkpoints (bytes, 16 per 4096 rows), made once by whoever searches
// the same rows many times and handed to each search, and any block of its entries recomputed
// from them.
//
// The bytes are the compensated sum's states as this build keeps them (two doubles each, in
// the machine's byte order); a search taking them checks only their length against its rows.
#pragma once

#include <cstdint>
#include <memory>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "measures/ln_factorials.hpp"

namespace varnica::binding {

// The checkpoints for n rows from an argument slot: its bytes, or made anew when the slot is
// empty or None. A TypeError or ValueError (named after `parameter`) for anything else.
std::shared_ptr<const LnFactorialCheckpoints> checkpoints_argument(const PyRef& slot,
                                                                   std::uint64_t n,
                                                                   const char* parameter);

extern PyMethodDef ln_factorial_checkpoints_definition;
extern PyMethodDef ln_factorial_block_definition;

}  // namespace varnica::binding
