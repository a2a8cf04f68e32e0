// Counters of the search's work, for the profiling program in bench/ only.
//
// A build that defines VARNICA_SEARCH_STATS=1 counts expanded states, words ANDed and
// popcounted, Fisher tail terms and measure calls into one process-wide record; every other
// build (the extension, the tests) compiles the counting macro to nothing, so the counters
// cost nothing there. The record is not synchronised: profiling runs one search at a time.
#pragma once

#include <cstdint>

namespace varnica {

struct SearchStats {
    std::uint64_t expanded_states = 0;    // states evaluated and branched
    std::uint64_t children_made = 0;      // states that `branch` returned
    std::uint64_t bounds_computed = 0;    // bound evaluations not answered from the memo
    std::uint64_t words_anded = 0;        // 64-bit words read pairwise by AND kernels
    std::uint64_t words_popcounted = 0;   // words counted by the popcount kernel alone
    std::uint64_t rows_listed = 0;        // rows counted through the row lists
    std::uint64_t measures = 0;           // get_measure calls
    std::uint64_t fisher_terms = 0;       // tail terms computed
    std::uint64_t rules_offered = 0;      // rules that beat their generalisations
    std::uint64_t fisher_exps = 0;        // exponentials summed
    std::uint64_t antecedent_counts = 0;  // antecedent frequencies counted from columns
    // Memory, in bytes, at the end of the search (queue: at its largest).
    std::uint64_t queue_peak_nodes = 0;
    std::uint64_t queue_bytes = 0;  // heap and state pool, at the queue's largest
    std::uint64_t matrix_bytes = 0;
    std::uint64_t row_list_bytes = 0;
    std::uint64_t cache_bytes = 0;
    std::uint64_t antecedent_memo_bytes = 0;
    std::uint64_t other_memo_bytes = 0;  // bound and Fisher memos, scratch
    double seconds_evaluate = 0.0;
    double seconds_branch = 0.0;
    double seconds_bound = 0.0;
};

#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
inline SearchStats search_stats;
#define VARNICA_COUNT(field, amount) (::varnica::search_stats.field += (amount))
#define VARNICA_RAISE_TO(field, value)                                       \
    (::varnica::search_stats.field = ::varnica::search_stats.field < (value) \
                                         ? static_cast<std::uint64_t>(value) \
                                         : ::varnica::search_stats.field)
inline void search_stats_reset() {
    search_stats = SearchStats{};
}
#else
#define VARNICA_COUNT(field, amount) ((void)0)
#define VARNICA_RAISE_TO(field, value) ((void)0)
inline void search_stats_reset() {}
#endif

}  // namespace varnica
