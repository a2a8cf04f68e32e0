#include "correction/tarone.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "matrix/bit_matrix.hpp"
#include "measures/measures.hpp"
#include "platform/fatal.hpp"

namespace varnica {

namespace {

// Pairs of support classes evaluated between two polls of the stop check.
constexpr std::size_t kBoundsPerPoll = 4096;

// Raw spectrum entries closer than this to the first value of their group are merged into it.
constexpr double kMergeTolerance = 1e-12;

// Pair counts are exact 64-bit integers. They exceed 64 bits only for absurd attribute counts
// (C(n_items, 2) >= 2^64 needs more than six billion attributes); checked arithmetic turns
// that case into a fatal failure instead of a wrong count.
[[noreturn]] void pair_count_overflow(std::uint64_t a, const char* operation, std::uint64_t b) {
    fatal("impossible size: " + std::to_string(a) + operation + std::to_string(b) +
          " attribute pairs overflow 64 bits");
}

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        pair_count_overflow(a, " * ", b);
    }
    return product;
}

std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        pair_count_overflow(a, " + ", b);
    }
    return sum;
}

// c (c - 1) / 2, halving whichever factor is even so that only the result must fit.
std::uint64_t pairs_within(std::uint64_t count) {
    if (count < 2) {
        return 0;
    }
    return count % 2 == 0 ? checked_product(count / 2, count - 1)
                          : checked_product(count, (count - 1) / 2);
}

void merge_into(std::vector<SpectrumEntry>& merged, const SpectrumEntry& entry) {
    if (!merged.empty() && std::fabs(merged.back().ln_min_p - entry.ln_min_p) < kMergeTolerance) {
        merged.back().pair_count = checked_sum(merged.back().pair_count, entry.pair_count);
    } else {
        merged.push_back(entry);
    }
}

}  // namespace

TaroneRecord tarone(Transactions data, std::uint64_t n_cols, std::optional<double> alpha,
                    const StopCheck& stop) {
    TaroneRecord record;
    std::vector<SpectrumEntry> raw;
    {
        const BitMatrix matrix = BitMatrix::from_rows(std::move(data), n_cols, stop);
        record.n_items = matrix.n_cols;
        record.n_transactions = matrix.n_rows;
        const Measures measures(matrix.n_rows);

        std::map<std::uint64_t, std::uint64_t> classes;
        for (const std::uint64_t support : matrix.supports) {
            ++classes[support];
        }
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> by_support(classes.begin(),
                                                                              classes.end());
        const std::uint64_t n = matrix.n_rows;
        std::uint64_t n_hypotheses = 0;
        std::size_t evaluated = 0;
        const auto append = [&](std::uint64_t s_i, std::uint64_t s_j, std::uint64_t pairs) {
            if (++evaluated % kBoundsPerPoll == 0) {
                stop.poll();
            }
            raw.push_back({measures.bound(MeasureType::fisher, s_i, s_j, n), pairs});
            n_hypotheses = checked_sum(n_hypotheses, pairs);
        };
        for (std::size_t i = 0; i < by_support.size(); ++i) {
            const auto [s_i, c_i] = by_support[i];
            const std::uint64_t within = pairs_within(c_i);
            if (within > 0) {
                append(s_i, s_i, within);
            }
            for (std::size_t j = i + 1; j < by_support.size(); ++j) {
                const auto [s_j, c_j] = by_support[j];
                append(s_i, s_j, checked_product(c_j, c_i));
            }
        }
        record.n_hypotheses = n_hypotheses;
    }

    record.spectrum = merge_spectrum(std::move(raw));

    if (alpha) {
        const std::uint64_t m_eff = m_eff_search(record.spectrum, record.n_hypotheses, *alpha);
        record.alpha = alpha;
        record.m_eff = m_eff;
        record.threshold = *alpha / static_cast<double>(m_eff);
    }
    return record;
}

std::vector<SpectrumEntry> merge_spectrum(std::vector<SpectrumEntry> raw) {
    std::stable_sort(raw.begin(), raw.end(), [](const SpectrumEntry& a, const SpectrumEntry& b) {
        return a.ln_min_p < b.ln_min_p;
    });
    std::vector<SpectrumEntry> merged;
    for (const SpectrumEntry& entry : raw) {
        merge_into(merged, entry);
    }
    return merged;
}

std::uint64_t m_eff_search(const std::vector<SpectrumEntry>& spectrum, std::uint64_t n_hypotheses,
                           double alpha) {
    if (n_hypotheses == 0) {
        return 1;
    }
    const double ln_alpha = std::log(alpha);
    if (n_hypotheses == 1 || spectrum.empty()) {
        return 1;
    }
    std::uint64_t lo = 1;
    std::uint64_t hi = n_hypotheses;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const double cutoff = (ln_alpha - std::log(static_cast<double>(mid))) + 1e-12;
        std::uint64_t reachable = 0;
        for (const SpectrumEntry& entry : spectrum) {
            // Stops at the first entry above the cutoff, or not comparable with it (NaN).
            if (!(entry.ln_min_p <= cutoff)) {
                break;
            }
            reachable += entry.pair_count;
        }
        if (reachable > mid) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace varnica
