// The two classes of the engine module: `SearchResult`, what one search returns, and
// `SearchProgress`, the snapshot handed to a progress callable while a search runs.
//
// Heap types made from specs, without constructor, subclasses or instance dictionary, like the
// extension's classes; each embeds its record and shows every field as a read-only property.
#pragma once

#include <cstdint>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "rules/engine_search.hpp"

namespace varnica::binding {

struct SearchResultRecord {
    PyRef rules;  // a list of Rule objects, best first
    bool completed = false;
    std::uint64_t states_expanded = 0;
    std::uint64_t states_queued_max = 0;
    std::uint64_t rules_offered = 0;
    double seconds = 0.0;
    std::uint64_t states_prepared_ahead = 0;
    std::uint64_t waits = 0;
    std::uint64_t count_calls = 0;       // calls of search_counted's `count`
    std::uint64_t counts_requested = 0;  // requests sent to it
    std::uint64_t store_bytes = 0;
    std::uint64_t queue_bytes_max = 0;
    std::uint64_t memo_bytes = 0;
};

struct SearchProgressRecord {
    std::uint64_t states_expanded = 0;
    std::uint64_t open_states = 0;
    std::uint64_t rules_kept = 0;
    double threshold = 0.0;
    double best_open_bound = 0.0;
    double elapsed_seconds = 0.0;
};

// Make the classes for `module`, which keeps them in its state.
PyRef make_search_result_class(PyObject* module);
PyRef make_search_progress_class(PyObject* module);

PyRef make_search_result(SearchResultRecord&& record);
PyRef make_search_progress(const EngineProgress& progress, double elapsed_seconds);

}  // namespace varnica::binding
