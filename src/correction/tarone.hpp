// Tarone's effective number of tests over all attribute pairs of a dataset.
//
// If every pair of attributes were tested for dependency with Fisher's exact test, a test
// whose smallest attainable p-value exceeds the corrected level alpha / m can never reject
// and need not be counted. The smallest attainable p-value of a pair depends only on the two
// supports and the row count, so the computation groups attributes by support and never
// enumerates pairs: it evaluates the Fisher bound once per pair of support classes, merges
// the results into a spectrum (ln min_p, number of pairs) and finds the least m for which at
// most m pairs can reach alpha / m.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "matrix/transactions.hpp"
#include "measures/measures.hpp"
#include "platform/stop.hpp"

namespace varnica {

struct SpectrumEntry {
    double ln_min_p = 0.0;
    std::uint64_t pair_count = 0;
};

struct TaroneRecord {
    std::uint64_t n_items = 0;
    std::uint64_t n_transactions = 0;
    std::uint64_t n_hypotheses = 0;
    std::optional<double> alpha;
    std::optional<std::uint64_t> m_eff;
    std::optional<double> threshold;
    std::vector<SpectrumEntry> spectrum;  // strictly ascending by ln_min_p
};

// n_cols = k + 1 columns. Consumes the rows.
TaroneRecord tarone(Transactions data, std::uint64_t n_cols, std::optional<double> alpha,
                    const StopCheck& stop = {});

// The same analysis from the supports alone (supports[a] for each of the n_cols attributes)
// over n_rows rows: the spectrum depends on nothing else, so data held elsewhere (in shards)
// need only send its summed supports. tarone() is this on the data's own supports.
TaroneRecord tarone_of_supports(std::span<const std::uint64_t> supports, std::uint64_t n_rows,
                                std::optional<double> alpha, const StopCheck& stop = {});
// The same with the measures of n_rows rows given.
TaroneRecord tarone_of_supports(std::span<const std::uint64_t> supports, std::uint64_t n_rows,
                                std::optional<double> alpha, const Measures& measures,
                                const StopCheck& stop = {});

// The attributes of one support value: (s, c), c attributes have support s.
struct SupportClass {
    std::uint64_t support = 0;
    std::uint64_t count = 0;
};

// The support classes of these supports, ascending by support. Polls `stop` every few
// thousand supports.
std::vector<SupportClass> support_classes(std::span<const std::uint64_t> supports,
                                          const StopCheck& stop = {});

// The merged spectrum of all attribute pairs of these classes over n rows, exactly what
// merge_spectrum makes of the raw entries (within each class, then each class with every
// larger one), in memory for the result and O(D) more for D classes; sets `n_hypotheses`
// to the number of pairs. Polls `stop` every few thousand entries.
std::vector<SpectrumEntry> spectrum_of_classes(std::span<const SupportClass> classes,
                                               std::uint64_t n, const Measures& measures,
                                               std::uint64_t& n_hypotheses,
                                               const StopCheck& stop = {});

// The same merge with any function of two supports (s_i <= s_j) in place of the Fisher bound,
// so that tests can reach rows whose values do not ascend.
std::vector<SpectrumEntry> spectrum_of_classes(std::span<const SupportClass> classes,
                                               double (*bound)(std::uint64_t, std::uint64_t),
                                               std::uint64_t& n_hypotheses);

// Sorts raw (ln min_p, count) entries ascending with a stable sort and merges each entry that
// lies less than 1e-12 above the first value of the current group into that group.
std::vector<SpectrumEntry> merge_spectrum(std::vector<SpectrumEntry> raw);

// Tarone's criterion: the least m in 1..n_hypotheses with at most m pairs at or below
// ln(alpha) - ln(m) (with a tolerance of 1e-12); 1 when there is nothing to count.
std::uint64_t m_eff_search(const std::vector<SpectrumEntry>& spectrum, std::uint64_t n_hypotheses,
                           double alpha);

}  // namespace varnica
