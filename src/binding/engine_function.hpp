// The engine module's function `search`: the rule search of `find_rules_from_data` on every core
// the caller allows, with the interpreter left free while it runs.
//
// The calling thread converts the arguments, starts the search on a thread of its own, and
// supervises it with the interpreter lock released: about every 10 ms it takes the lock to let
// the interpreter run pending signal handlers (Ctrl-C: KeyboardInterrupt), to end the search when
// the time limit has passed, and, at most ten times a second, to call the progress callable. A
// signal handler that raises, or a progress callable that raises, stops the search; the call
// then waits for every thread of the search to end and raises that exception.
#pragma once

#include <cstddef>
#include <string_view>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "rules/search_settings.hpp"

namespace varnica::binding {

// The engine's `threads` argument: an empty slot or None is every core this process may use.
std::size_t convert_threads(const PyRef& slot);
// The engine's `generalisations` argument: "cached" (also for an empty slot or None), "all" or
// "none"; `function` names the callable in the TypeError.
Generalisations convert_generalisations(const PyRef& slot, std::string_view function);

// The method-table entry from which the module makes the function object.
extern PyMethodDef engine_search_definition;
// `search_counted`: the same search with every count from a Python callable, asked in batches
// by the supervising thread (binding/count_callback.hpp).
extern PyMethodDef engine_search_counted_definition;

}  // namespace varnica::binding
