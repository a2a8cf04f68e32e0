// Fisher-test arithmetic and the measure types that score a 2x2 contingency table.
//
// A table is given by four row counts, always in the order fr(XA), fr(X), fr(A), n. Measures
// keeps ln(i!) for i = 0..n as a compensated sum of logarithms (the full table, or its
// checkpoints where the rows are too many to keep a double each) and computes from it, by table
// lookups only, the log of the one-sided Fisher p-value and the value of the most extreme
// table that given margins allow (the pruning bound). Every measure value is oriented so that
// lower is better: ln p for the Fisher types, the negated statistic for the others.
//
// The measure types are listed in MeasureType. Chi-square and mutual information count only
// co-occurrence above independence: a table at or below it scores -0.0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "measures/ln_factorials.hpp"

namespace varnica {

// How rules are scored, and how the caller's threshold is read.
enum class MeasureType : std::uint8_t {
    fisher,              // Fisher's exact test, ln p; threshold ln(m)
    chi_square,          // chi-square with Yates' correction, negated; threshold -m
    mutual_information,  // mutual information in bits, negated; threshold -m
    leverage,            // leverage, negated; threshold -m
    // Fisher's exact test as well, but with the threshold -m of the statistics, and a bound
    // summed as the full tail of the most extreme table rather than its closed form.
    unlisted_fisher,
};

// The caller's code: 1 and 2 Fisher, 3 chi-square, 4 mutual information, 5 leverage, and
// every other code (0, 6 to 255) unlisted_fisher. No code is refused.
constexpr MeasureType measure_type_from_code(std::uint8_t code) noexcept {
    switch (code) {
        case 1:
        case 2:
            return MeasureType::fisher;
        case 3:
            return MeasureType::chi_square;
        case 4:
            return MeasureType::mutual_information;
        case 5:
            return MeasureType::leverage;
        default:
            return MeasureType::unlisted_fisher;
    }
}

// Whether the type scores by Fisher's exact test (listed or not).
constexpr bool is_fisher(MeasureType type) noexcept {
    return type == MeasureType::fisher || type == MeasureType::unlisted_fisher;
}

// The table as a search reads it: by index, without checks.
struct FullLnFactorials {
    const double* entries;
    std::uint64_t entry_count;

    double operator[](std::uint64_t i) const noexcept { return entries[i]; }
    std::uint64_t size() const noexcept { return entry_count; }
};

class Measures {
  public:
    // The most rows a table can be made for: n + 1 doubles in one allocation. Past it the
    // constructor is a fatal failure; callers that take n from a user check it first.
    static std::uint64_t most_rows() noexcept;

    // ln_factorials[i] = ln(i!) for i = 0..n.
    explicit Measures(std::uint64_t n);
    // Tables up to this many entries (256 MiB) are kept whole even when made from checkpoints:
    // a lookup then costs one load, where through checkpoints a search recomputes a block for
    // nearly every distinct state frequency (about a second a search of 10^4 states).
    static constexpr std::uint64_t kFullTableEntries = std::uint64_t{1} << 25;

    // The same values from checkpoints, for n = checkpoints->n(): the full table recomputed from
    // them when it has at most `full_table_entries` entries, else no table of n + 1 doubles.
    explicit Measures(std::shared_ptr<const LnFactorialCheckpoints> checkpoints,
                      std::uint64_t full_table_entries = kFullTableEntries);

    // ln of P(N >= fr_xa) for the hypergeometric count N of fr_x draws from n rows of which
    // fr_a hold A. 0.0 means p = 1. A count past the table is a fatal failure.
    double ln_fishers_p(std::uint64_t fr_xa, std::uint64_t fr_x, std::uint64_t fr_a,
                        std::uint64_t n) const;

    // The same value by the plain algorithm: every tail term into a fresh array, then the whole
    // sum. ln_fishers_p returns exactly these bits faster; this one is its reference in tests
    // and what the reference build runs.
    double ln_fishers_p_full(std::uint64_t fr_xa, std::uint64_t fr_x, std::uint64_t fr_a,
                             std::uint64_t n) const;

    // A cheap floor of ln_fishers_p: the log-probability of the observed table alone, the
    // first term of the tail (0.0 when the tail is empty). ln_fishers_p is M + ln(s) with M the
    // largest computed term and s >= 1 a sum that includes exp(M - M) = 1, so it is never below
    // this value, which is computed by the very same expression as that first term.
    double ln_fishers_p_floor(std::uint64_t fr_xa, std::uint64_t fr_x, std::uint64_t fr_a,
                              std::uint64_t n) const {
        // fr(X) <= n and fr(A) <= n keep every index of the expression at most n: one check
        // instead of one per lookup. Other counts take the checked path, which reports them.
        if (n < ln_factorials_.size() && fr_x <= n && fr_a <= n) {
            const double* const t = ln_factorials_.data();
            if (fr_xa > std::min(fr_a, fr_x)) {
                return 0.0;
            }
            // The tail's term at i = fr_xa, as both tail sums write it.
            const double c = (t[n] - t[fr_x]) - t[n - fr_x];
            const std::uint64_t rows_without_a = n - fr_a;
            const std::uint64_t rest = fr_x - fr_xa;
            const double g = rows_without_a >= rest
                                 ? (t[rows_without_a] - t[rest]) - t[rows_without_a - rest]
                                 : -std::numeric_limits<double>::infinity();
            return (((t[fr_a] - t[fr_xa]) - t[fr_a - fr_xa]) + g) - c;
        }
        return checked_ln_fishers_p_floor(fr_xa, fr_x, fr_a, n);
    }

    // The value under `measure_type` of the table with co-occurrence min(fr_x, fr_a): for
    // `fisher` in closed form (the table's probability is its whole tail).
    //
    // The search asks for this closed form for every child it bounds, so it is inline, with
    // one range check: with lo <= hi and lo <= n, every index is at most hi or n.
    double bound(MeasureType measure_type, std::uint64_t fr_x, std::uint64_t fr_a,
                 std::uint64_t n) const {
        if (measure_type == MeasureType::fisher) {
            const std::uint64_t lo = std::min(fr_x, fr_a);
            const std::uint64_t hi = std::max(fr_x, fr_a);
            if (n < lo) {
                return std::numeric_limits<double>::infinity();
            }
            if (hi < ln_factorials_.size() && n < ln_factorials_.size()) {
                const double* const t = ln_factorials_.data();
                return ((t[hi] - t[lo]) - t[hi - lo]) - ((t[n] - t[lo]) - t[n - lo]);
            }
        }
        return checked_bound(measure_type, fr_x, fr_a, n);
    }

    // The full table; empty where checkpoints stand for it.
    const std::vector<double>& ln_factorials() const noexcept { return ln_factorials_; }
    // Calls `use` with the table's reader (FullLnFactorials, or a checkpoint reader that is
    // valid on this thread during the call) and returns what it returns.
    template <class Use>
    decltype(auto) with_table(Use&& use) const {
        if (checkpoints_) {
            return use(LnFactorialCheckpoints::Reader(*checkpoints_));
        }
        return use(FullLnFactorials{ln_factorials_.data(), ln_factorials_.size()});
    }
    // The number of entries, n + 1.
    std::uint64_t table_size() const noexcept {
        return checkpoints_ ? checkpoints_->n() + 1 : ln_factorials_.size();
    }

  private:
    // The same values with a checked lookup each, so a count past the table is a fatal
    // failure; the inline paths above fall back to these for every count they do not cover.
    double checked_ln_fishers_p_floor(std::uint64_t fr_xa, std::uint64_t fr_x, std::uint64_t fr_a,
                                      std::uint64_t n) const;
    double checked_bound(MeasureType measure_type, std::uint64_t fr_x, std::uint64_t fr_a,
                         std::uint64_t n) const;

    std::vector<double> ln_factorials_;  // empty where checkpoints_ stand for it
    std::shared_ptr<const LnFactorialCheckpoints> checkpoints_;
};

// The value of a rule with these counts under `measure_type` (lower is better).
double get_measure(MeasureType measure_type, const Measures& measures, std::uint64_t fr_xa,
                   std::uint64_t fr_x, std::uint64_t fr_a, std::uint64_t n);

// A value that get_measure never falls below for these counts, far cheaper to compute: the
// Fisher floor for the Fisher types, -inf (no information) for the statistics.
inline double measure_floor(MeasureType measure_type, const Measures& measures, std::uint64_t fr_xa,
                            std::uint64_t fr_x, std::uint64_t fr_a, std::uint64_t n) {
    if (is_fisher(measure_type)) {
        return measures.ln_fishers_p_floor(fr_xa, fr_x, fr_a, n);
    }
    return -std::numeric_limits<double>::infinity();
}

// The caller's threshold in the internal orientation: ln(m) for `fisher`, -m otherwise.
double internal_threshold(MeasureType measure_type, double m_threshold);

}  // namespace varnica
