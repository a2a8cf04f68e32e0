// The searches of a permutation test: the best rule of the data with its label columns permuted
// against the other items, for many permutations at once, on every thread allowed.
//
// Permutation j of the rows is made from a generator seeded by (seed, j) alone, so a
// permutation's best value is the same whichever thread or process searches it and however the
// permutations are split between them. Each permutation is one independent single-threaded
// search with q = 1: its best value is the smallest over every rule the options allow.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "matrix/transactions.hpp"
#include "rules/search_settings.hpp"

namespace varnica {

// Permutation j of 0 .. n - 1: a Fisher-Yates shuffle driven by SplitMix64 from a state made of
// `seed` and `j`, each draw bounded without bias by rejection.
std::vector<std::size_t> seeded_permutation(std::size_t n, std::uint64_t seed, std::uint64_t j);

// Rows split once into their label items and their other items, to be joined again with the
// labels of other rows.
class LabelShuffle {
  public:
    // `labels` are attribute indices; any not below `columns` is ignored.
    LabelShuffle(const Transactions& data, std::span<const Attribute> labels,
                 std::uint64_t columns);

    std::size_t n_rows() const noexcept { return other_ends_.size(); }
    // Row r with its own other items and the label items of row permutation[r].
    Transactions permuted(std::span<const std::size_t> permutation) const;

  private:
    std::vector<Attribute> others_;
    std::vector<std::size_t> other_ends_;
    std::vector<Attribute> labels_;
    std::vector<std::size_t> label_begins_;  // n_rows + 1 entries
};

// The best rule's measure value (+inf where no rule passes the threshold) for the permutations
// first .. first + count - 1 of `data`'s rows of the `labels` columns, searched with `arguments`
// (whose q is ignored) on `threads` threads, the calling one among them. The threshold censors:
// a permutation whose best rule is above it costs only the search that shows so. Setting `stop`
// ends the work with Interrupted; the first failure of a thread is rethrown after all have ended.
// `searched`, if given, counts the permutations searched so far, for a progress report.
std::vector<double> permutation_minima(const Transactions& data, std::span<const Attribute> labels,
                                       const RuleSearchArguments& arguments, std::uint64_t seed,
                                       std::uint64_t first, std::uint64_t count,
                                       std::size_t threads, std::atomic<bool>& stop,
                                       std::atomic<std::uint64_t>* searched = nullptr);

}  // namespace varnica
