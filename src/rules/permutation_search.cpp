/*
 * Permutes a data set's label items across its rows many times over and searches each permuted
 * copy for its best rule. The rows are split once into label items and other items, which the
 * threads then only read. Each thread repeatedly claims a permutation number, derives the row
 * order from the seed and that number, joins the rows accordingly, runs the search and stores the
 * best value in that number's own slot. Failures and stop requests travel as exceptions through
 * the thread team.
 */
#include "rules/permutation_search.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>
#include <utility>

#include "platform/stop.hpp"
#include "platform/thread_team.hpp"
#include "rules/driver.hpp"

namespace varnica {

namespace {

std::uint64_t split_mix(std::uint64_t& state) noexcept {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

// A draw from 0 .. bound - 1, each equally likely: draws below 2^64 mod bound are rejected, so
// that the rest divide evenly into `bound` classes.
std::uint64_t bounded(std::uint64_t& state, std::uint64_t bound) noexcept {
    // Unsigned 0 - bound wraps to 2^64 - bound, which has the same remainder as 2^64. For bound 3
    // that remainder is 1, so only the draw 0 is rejected; for a power of two nothing is. A bound
    // of 0 would divide by zero.
    const std::uint64_t rejected_below = (0 - bound) % bound;
    for (;;) {
        const std::uint64_t draw = split_mix(state);
        if (draw >= rejected_below) {
            return draw % bound;
        }
    }
}

void stop_if_asked(void* context) {
    if (static_cast<const std::atomic<bool>*>(context)->load(std::memory_order_relaxed)) {
        throw Interrupted();
    }
}

}  // namespace

std::vector<std::size_t> seeded_permutation(std::size_t n, std::uint64_t seed, std::uint64_t j) {
    // The seed and the permutation's number each pass through the mixer, so that neighbouring
    // seeds and numbers start far apart.
    std::uint64_t seed_state = seed;
    std::uint64_t state = split_mix(seed_state);
    // Altering j first keeps an equal seed and number from mixing to the same value, which the
    // exclusive or would cancel to 0 for every such pair.
    std::uint64_t number_state = j ^ 0x5851F42D4C957F2DULL;
    state ^= split_mix(number_state);
    std::vector<std::size_t> permutation(n);
    std::iota(permutation.begin(), permutation.end(), std::size_t{0});
    // Positions i and above are settled. The draw may pick i - 1 itself, so an element can stay in
    // place; n of 0 or 1 takes no draw.
    for (std::size_t i = n; i > 1; --i) {
        const auto other = static_cast<std::size_t>(bounded(state, i));
        std::swap(permutation[i - 1], permutation[other]);
    }
    return permutation;
}

LabelShuffle::LabelShuffle(const Transactions& data, std::span<const Attribute> labels,
                           std::uint64_t columns) {
    std::vector<bool> is_label(static_cast<std::size_t>(columns), false);
    for (const Attribute label : labels) {
        if (label < columns) {
            is_label[static_cast<std::size_t>(label)] = true;
        }
    }
    other_ends_.reserve(data.n_rows());
    label_begins_.reserve(data.n_rows() + 1);
    label_begins_.push_back(0);
    data.for_each_row([&](std::size_t /*row*/, auto items) {
        for (const auto item : items) {
            const auto attribute = static_cast<Attribute>(item);
            // The range test must come first, since it guards the index into is_label; items at or
            // beyond `columns` stay with their row.
            if (attribute < columns && is_label[static_cast<std::size_t>(attribute)]) {
                labels_.push_back(attribute);
            } else {
                others_.push_back(attribute);
            }
        }
        other_ends_.push_back(others_.size());
        // Rows holding 2, 0 and 1 labels give the begins 0, 2, 2, 3, so an empty row is an empty
        // range.
        label_begins_.push_back(labels_.size());
    });
}

// Needs n_rows() entries, each a valid row, which is not checked. Labels follow the other items,
// so a joined row need not be ascending.
Transactions LabelShuffle::permuted(std::span<const std::size_t> permutation) const {
    Transactions rows;
    rows.reserve_rows(n_rows());
    rows.reserve_items(others_.size() + labels_.size());
    std::size_t other_begin = 0;
    for (std::size_t r = 0; r < n_rows(); ++r) {
        for (std::size_t i = other_begin; i < other_ends_[r]; ++i) {
            rows.push_item(others_[i]);
        }
        other_begin = other_ends_[r];
        const std::size_t source = permutation[r];
        for (std::size_t i = label_begins_[source]; i < label_begins_[source + 1]; ++i) {
            rows.push_item(labels_[i]);
        }
        rows.end_row();
    }
    return rows;
}

std::vector<double> permutation_minima(const Transactions& data, std::span<const Attribute> labels,
                                       const RuleSearchArguments& arguments, std::uint64_t seed,
                                       std::uint64_t first, std::uint64_t count,
                                       std::size_t threads, std::atomic<bool>& stop,
                                       std::atomic<std::uint64_t>* searched) {
    const LabelShuffle shuffle(data, labels, arguments.k + 1);
    RuleSearchArguments best_only = arguments;
    best_only.q = 1;
    std::vector<double> minima(static_cast<std::size_t>(count),
                               std::numeric_limits<double>::infinity());
    const StopCheck stop_check(&stop_if_asked, &stop);

    std::atomic<std::uint64_t> next{0};
    ThreadTeam team;
    // Each thread takes the next permutation not yet taken; which thread searches which does
    // not change any permutation's value.
    const auto work = [&] {
        for (;;) {
            // Each number is handed out once, so threads write different elements of `minima` and
            // need no lock.
            const std::uint64_t taken = next.fetch_add(1, std::memory_order_relaxed);
            if (taken >= count || team.failed()) {
                return;
            }
            stop_check.poll();
            const std::vector<std::size_t> permutation =
                seeded_permutation(shuffle.n_rows(), seed, first + taken);
            const std::vector<Rule> best =
                run_rule_search(shuffle.permuted(permutation), best_only, build_tuning, stop_check);
            if (!best.empty()) {
                minima[static_cast<std::size_t>(taken)] = best.front().measure_value;
            }
            if (searched != nullptr) {
                searched->fetch_add(1, std::memory_order_relaxed);
            }
        }
    };
    // A thread that cannot be started is the call's failure: the threads started end after
    // their current search.
    const std::size_t wanted = std::min<std::uint64_t>(threads, count);
    try {
        // Starts at 1 because the calling thread works too: 4 threads for 2 permutations start one
        // more.
        for (std::size_t i = 1; i < wanted; ++i) {
            team.start(work);
        }
    } catch (...) {
        team.keep(std::current_exception());
        team.join();
    }
    // An exception must not leave here directly, as started threads still use this call's locals
    // by reference until joined.
    try {
        work();
    } catch (...) {
        team.keep(std::current_exception());
    }
    team.join();
    return minima;
}

}  // namespace varnica
