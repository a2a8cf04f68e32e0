#include "measures/measures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "platform/fatal.hpp"
#include "platform/search_stats.hpp"

namespace varnica {

// Counts index the table directly; a 64-bit count must fit the index type.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// T[i] with a check: an index past the table is a fatal failure.
template <class Table>
double checked_entry(const Table& table, std::uint64_t i) {
    if (i >= table.size()) {
        fatal("index out of range: index " + std::to_string(i) + " of " +
              std::to_string(table.size()) + " elements");
    }
    return table[i];
}

// ln C(a, b) = (T[a] - T[b]) - T[a - b] with checked lookups. A wrapped a - b (b > a) is an
// index past the table, so a count that breaks the preconditions ends in a fatal failure.
template <class Table>
double checked_ln_choose(const Table& table, std::uint64_t a, std::uint64_t b) {
    return (checked_entry(table, a) - checked_entry(table, b)) - checked_entry(table, a - b);
}

// Negated chi-square with Yates' continuity correction. Only co-occurrence above
// independence counts (X -> A claims that A is more frequent where X is), so the deviation is
// signed: a table at or below independence, like one less than half a row above it, scores
// -0.0. Every table with c - E >= 0.5 has exactly the value of the two-sided statistic.
double negated_chi_square(double c, double x, double a, double big_n) {
    if (a == big_n || x == 0.0 || a == 0.0 || x == big_n) {
        return -0.0;
    }
    const double expected = (x * a) / big_n;
    const double variance = ((1.0 - x / big_n) * expected) * (1.0 - a / big_n);
    if (variance == 0.0) {
        return -0.0;
    }
    const double d = (c - expected) - 0.5;
    if (d >= 0.0) {
        return -((d * d) / variance);
    }
    return -0.0;
}

// Negated mutual information in bits, over the four cells X&A, X&~A, ~X&A, ~X&~A in
// this order; an empty cell contributes nothing. As for chi-square only co-occurrence above
// independence counts: when c * n <= x * a (compared exactly in 128 bits) the value is -0.0.
double negated_mutual_information(std::uint64_t fr_xa, std::uint64_t fr_x, std::uint64_t fr_a,
                                  std::uint64_t n) {
    __extension__ using Wide = unsigned __int128;  // exact 64 x 64-bit products
    if (static_cast<Wide>(fr_xa) * n <= static_cast<Wide>(fr_x) * fr_a) {
        return -0.0;
    }
    const double c = static_cast<double>(fr_xa);
    const double x = static_cast<double>(fr_x);
    const double a = static_cast<double>(fr_a);
    const double big_n = static_cast<double>(n);
    double s = 0.0;
    if (c != 0.0) {
        s = s + std::log2((c * big_n) / (x * a)) * (c / big_n);
    }
    const double d1 = x - c;
    if (d1 > 0.0) {
        s = s + std::log2((d1 * big_n) / ((big_n - a) * x)) * (d1 / big_n);
    }
    const double d2 = a - c;
    if (d2 > 0.0) {
        s = s + std::log2((d2 * big_n) / ((big_n - x) * a)) * (d2 / big_n);
    }
    const double d3 = ((big_n - x) - a) + c;
    if (d3 > 0.0) {
        s = s + std::log2((d3 * big_n) / ((big_n - a) * (big_n - x))) * (d3 / big_n);
    }
    return -s;
}

// Negated leverage.
double negated_leverage(double c, double x, double a, double big_n) {
    return -(c / big_n - (x * a) / (big_n * big_n));
}

// The statistics (every type but the Fisher ones) of one table.
double statistic(MeasureType measure_type, std::uint64_t fr_xa, std::uint64_t fr_x,
                 std::uint64_t fr_a, std::uint64_t n) {
    const double c = static_cast<double>(fr_xa);
    const double x = static_cast<double>(fr_x);
    const double a = static_cast<double>(fr_a);
    const double big_n = static_cast<double>(n);
    switch (measure_type) {
        case MeasureType::chi_square:
            return negated_chi_square(c, x, a, big_n);
        case MeasureType::mutual_information:
            return negated_mutual_information(fr_xa, fr_x, fr_a, n);
        case MeasureType::leverage:
            return negated_leverage(c, x, a, big_n);
        case MeasureType::fisher:
        case MeasureType::unlisted_fisher:
            break;
    }
    fatal("a Fisher measure type reached the statistics");
}

}  // namespace

std::uint64_t Measures::most_rows() noexcept {
    return std::vector<double>().max_size() - 1;
}

Measures::Measures(std::uint64_t n) {
    if (n > most_rows()) {
        fatal("impossible size: a log-factorial table for " + std::to_string(n) + " rows");
    }
    ln_factorials_.reserve(static_cast<std::size_t>(n) + 1);
    ln_factorials_.push_back(0.0);
    // A plain running sum accumulates a rounding error per row: some 150 units in the last
    // place of ln(n!) at a million rows. The compensated sum stays within about one unit.
    CompensatedSum sum;
    for (std::uint64_t i = 1; i <= n; ++i) {
        sum.add(std::log(static_cast<double>(i)));
        ln_factorials_.push_back(sum.value());
    }
}

Measures::Measures(std::shared_ptr<const LnFactorialCheckpoints> checkpoints,
                   std::uint64_t full_table_entries)
    : checkpoints_(std::move(checkpoints)) {
    if (!checkpoints_) {
        fatal("a log-factorial table without checkpoints");
    }
    const std::uint64_t entries = checkpoints_->n() + 1;
    if (entries <= full_table_entries) {
        constexpr std::uint64_t kBlock = LnFactorialCheckpoints::kBlock;
        ln_factorials_.resize(static_cast<std::size_t>((entries + kBlock - 1) / kBlock * kBlock));
        for (std::uint64_t block = 0; block * kBlock < entries; ++block) {
            checkpoints_->fill_block(block, std::span<double>(ln_factorials_)
                                                .subspan(static_cast<std::size_t>(block * kBlock),
                                                         static_cast<std::size_t>(kBlock)));
        }
        ln_factorials_.resize(static_cast<std::size_t>(entries));
        checkpoints_.reset();
    }
}

namespace {

template <class Table>
double full_tail(const Table& table, std::uint64_t fr_xa, std::uint64_t fr_x, std::uint64_t fr_a,
                 std::uint64_t n) {
    const double c = checked_ln_choose(table, n, fr_x);
    const std::uint64_t m = std::min(fr_a, fr_x);
    if (fr_xa > m) {
        return 0.0;
    }
    std::vector<double> terms;
    terms.reserve(static_cast<std::size_t>(m - fr_xa) + 1);
    double largest = -kInfinity;
    for (std::uint64_t i = fr_xa; i <= m; ++i) {
        const double g =
            n - fr_a >= fr_x - i ? checked_ln_choose(table, n - fr_a, fr_x - i) : -kInfinity;
        const double t = (checked_ln_choose(table, fr_a, i) + g) - c;
        terms.push_back(t);
        if (t > largest) {
            largest = t;
        }
    }
    if (largest == -kInfinity) {
        return -kInfinity;
    }
    double s = 0.0;
    for (const double t : terms) {
        s = s + std::exp(t - largest);
    }
    return largest + std::log(s);
}

}  // namespace

double Measures::ln_fishers_p_full(std::uint64_t fr_xa, std::uint64_t fr_x, std::uint64_t fr_a,
                                   std::uint64_t n) const {
    return with_table([&](const auto& table) { return full_tail(table, fr_xa, fr_x, fr_a, n); });
}

// The fast path returns the bits of ln_fishers_p_full, without its heap array and mostly
// without the far end of the tail.
//
// Terms kept on the stack: a first pass finds the largest term M and keeps the first terms in
// a fixed buffer; a second sums exp(t_i - M) in the same ascending order, reading the kept
// terms and recomputing any beyond the buffer (the same expression on the same inputs gives
// the same bits).
//
// Early stop: the first pass ends at the first term t_j with t_j - M < -37, M being the
// largest term so far, and the second pass sums only the terms before j. The full sum has the
// same bits, because:
//  1. t_j < M, so the term that gave M lies before j and is already in the full sum when it
//     reaches j; its exp(M - M) = 1 keeps the partial sum s >= 1 from there on.
//  2. Later terms stay below M - 36.9. The exact log-probabilities ln P(N = i) are concave in
//     i (the ratio of consecutive hypergeometric probabilities,
//     (a - i)(x - i) / ((i + 1)(n - a - x + i + 1)), falls as i grows): the pmf is unimodal
//     and keeps falling, ever faster, past its maximum. The computed terms are these plus
//     rounding. With u = ulp(T[n]) + 2^-45, each entry of the compensated table is within
//     2 u of the exact sum of the computed logarithms, each of which errs by less than
//     2^-45, and a term adds a handful of roundings of magnitude <= 3 T[n], so t_k - t_j is
//     the exact difference within 4 (k - j) u + 32 u. As t_j lies 37 below the term d <= n steps
//     earlier that gave M, concavity makes the exact slope from j on steeper than (32 u - 37) / d +
//     4 u. While 8 n u <= 37 - 32 u that slope is below -4 u, the rounding cannot undo it, and
//     every later term is at most t_j + 32 u. For n <= 2^25, T[n] < 2^30, so ulp(T[n]) <= 2^-23 and
//     n u < 4.0001. Larger tables skip the early stop and sum every term.
//  3. exp(-36.9) < 1e-16 < 2^-53, below half an ulp of any s >= 1, so each later addition
//     rounds back to s: the sum never changes, and by induction stays >= 1 and unchanged to
//     the end. M is final too, as no later term exceeds it.
// Terms of impossible tables (-inf) come only at the low end of the range, before any finite
// term, so they never trigger the stop. M + ln(s) is then formed from the same M and s.
//
// Underflow: a term more than 800 below M (or -inf) has exp(t - M) = +0 exactly, as the true
// value is far below half the smallest subnormal; adding +0 leaves s as it is, so the second
// pass skips the call. Such terms occur at the low end of tails that start far below the mode.
//
// T[fr_a] and T[n - fr_a] are read once: the same entries give the same bits, and a table read
// through checkpoints then has fewer blocks to hold at a time.
namespace {

template <class Table>
double fast_tail(const Table& table, std::uint64_t fr_xa, std::uint64_t fr_x, std::uint64_t fr_a,
                 std::uint64_t n) {
    constexpr std::uint64_t kEarlyStopMaxRows = std::uint64_t{1} << 25;
    constexpr double kNegligibleBelowMax = -37.0;
    constexpr double kUnderflowBelowMax = -800.0;
    constexpr std::size_t kKeptTerms = 2048;  // 16 KiB of stack

    if (n >= table.size() || fr_x > n || fr_a > n) {
        // A count past the table or a broken precondition: the checked algorithm reports it
        // (or, for an empty tail, returns its value).
        return full_tail(table, fr_xa, fr_x, fr_a, n);
    }
    // From here every index is at most n, which is within the table.
    const double c = (table[n] - table[fr_x]) - table[n - fr_x];
    const std::uint64_t m = std::min(fr_a, fr_x);
    if (fr_xa > m) {
        return 0.0;
    }
    const std::uint64_t rows_without_a = n - fr_a;
    const double t_fr_a = table[fr_a];
    const double t_rows_without_a = table[rows_without_a];
    const auto term = [&table, fr_a, fr_x, c, rows_without_a, t_fr_a,
                       t_rows_without_a](std::uint64_t i) {
        const std::uint64_t rest = fr_x - i;
        const double g = rows_without_a >= rest
                             ? (t_rows_without_a - table[rest]) - table[rows_without_a - rest]
                             : -kInfinity;
        return (((t_fr_a - table[i]) - table[fr_a - i]) + g) - c;
    };

    // Left uninitialised on purpose: only the slots the first pass writes are read, and
    // clearing 16 KiB for every value would cost more than most tails.
    std::array<double, kKeptTerms> kept;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    const bool may_stop_early = n <= kEarlyStopMaxRows;
    double largest = -kInfinity;
    std::uint64_t end = m + 1;
    VARNICA_COUNT(measures, 1);
    for (std::uint64_t i = fr_xa; i <= m; ++i) {
        const double t = term(i);
        VARNICA_COUNT(fisher_terms, 1);
        if (i - fr_xa < kKeptTerms) {
            kept[static_cast<std::size_t>(i - fr_xa)] = t;
        }
        if (t > largest) {
            largest = t;
        } else if (may_stop_early && t - largest < kNegligibleBelowMax) {
            end = i;
            break;
        }
    }
    if (largest == -kInfinity) {
        return -kInfinity;
    }
    double s = 0.0;
    for (std::uint64_t i = fr_xa; i < end; ++i) {
        const double t =
            i - fr_xa < kKeptTerms ? kept[static_cast<std::size_t>(i - fr_xa)] : term(i);
        const double shifted = t - largest;
        if (shifted < kUnderflowBelowMax) {
            continue;
        }
        VARNICA_COUNT(fisher_exps, 1);
        s = s + std::exp(shifted);
    }
    return largest + std::log(s);
}

}  // namespace

double Measures::ln_fishers_p(std::uint64_t fr_xa, std::uint64_t fr_x, std::uint64_t fr_a,
                              std::uint64_t n) const {
#if defined(VARNICA_REFERENCE) && VARNICA_REFERENCE
    return ln_fishers_p_full(fr_xa, fr_x, fr_a, n);
#else
    return with_table([&](const auto& table) { return fast_tail(table, fr_xa, fr_x, fr_a, n); });
#endif
}

double Measures::checked_ln_fishers_p_floor(std::uint64_t fr_xa, std::uint64_t fr_x,
                                            std::uint64_t fr_a, std::uint64_t n) const {
    return with_table([&](const auto& table) {
        const double c = checked_ln_choose(table, n, fr_x);
        if (fr_xa > std::min(fr_a, fr_x)) {
            return 0.0;
        }
        // The expression of the tail's term at i = fr_xa, as both tail sums write it.
        const double g = n - fr_a >= fr_x - fr_xa ? checked_ln_choose(table, n - fr_a, fr_x - fr_xa)
                                                  : -kInfinity;
        return (checked_ln_choose(table, fr_a, fr_xa) + g) - c;
    });
}

double Measures::checked_bound(MeasureType measure_type, std::uint64_t fr_x, std::uint64_t fr_a,
                               std::uint64_t n) const {
    const std::uint64_t lo = std::min(fr_x, fr_a);
    const std::uint64_t hi = std::max(fr_x, fr_a);
    if (measure_type == MeasureType::fisher) {
        if (n < lo) {
            return kInfinity;
        }
        // The probability of the table with co-occurrence lo is its whole upper tail.
        return with_table([&](const auto& table) {
            return checked_ln_choose(table, hi, lo) - checked_ln_choose(table, n, lo);
        });
    }
    if (measure_type == MeasureType::unlisted_fisher) {
        return ln_fishers_p(lo, fr_x, fr_a, n);
    }
    return statistic(measure_type, lo, fr_x, fr_a, n);
}

double get_measure(MeasureType measure_type, const Measures& measures, std::uint64_t fr_xa,
                   std::uint64_t fr_x, std::uint64_t fr_a, std::uint64_t n) {
    if (is_fisher(measure_type)) {
        return measures.ln_fishers_p(fr_xa, fr_x, fr_a, n);
    }
    return statistic(measure_type, fr_xa, fr_x, fr_a, n);
}

double internal_threshold(MeasureType measure_type, double m_threshold) {
    if (measure_type == MeasureType::fisher) {
        return std::log(m_threshold);
    }
    return -m_threshold;
}

}  // namespace varnica
