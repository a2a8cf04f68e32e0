#include "correction/tarone.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "matrix/bit_matrix.hpp"
#include "measures/measures.hpp"
#include "platform/fatal.hpp"

namespace varnica {

namespace {

// Pairs of support classes evaluated (or merged) between two polls of the stop check.
constexpr std::size_t kBoundsPerPoll = 4096;

// Attributes counted into their support class between two polls.
constexpr std::size_t kSupportsPerPoll = 4096;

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

// The raw spectrum of the support classes, produced in the order in which a stable sort by
// value would put it, without ever holding it: its D (D + 1) / 2 entries would take 16 bytes
// each, and the sort as much again, where the merged spectrum is all the result keeps.
//
// Row i of the raw spectrum is the entry of the pairs within class i (when it has two or more
// attributes) followed by the entries of class i with each larger class j, in that order. In
// exact arithmetic a row ascends with j (the bound of supports s_i < s_j is
// ln C(s_j, s_i) - ln C(n, s_i), which grows with s_j); rounding may break that where
// consecutive values differ by less than an ulp, so a first pass checks each row, and a row
// that does not ascend is computed in full and sorted (stably) on its own. The same pass
// samples the values, and the sample's quantiles cut the value range into bands of about
// kBandEntries entries. Band after band, every row gives the entries of its next stretch that
// lie below the band's upper end (a sorted row's entries of a band are consecutive), rows in
// order, and the band is sorted by value. Every value of a band is below every value of the
// next, so the bands one after the other are the sorted raw spectrum, equal values aside,
// whose order the merge cannot tell. Memory: the classes, one cursor per row, the sample and
// one band; time: two bound evaluations per raw entry and sorts of cache-sized bands.
template <class Bound>
class RawSpectrum {
  public:
    RawSpectrum(std::span<const SupportClass> classes, Bound bound, const StopCheck& stop)
        : classes_(classes), bound_(std::move(bound)), rows_(classes.size()) {
        for (std::size_t i = 0; i < classes_.size(); ++i) {
            rows_[i].first = pairs_within(classes_[i].count) > 0 ? i : i + 1;
            raw_entries_ += classes_.size() - rows_[i].first;
        }
        const std::size_t raw_entries = raw_entries_;
        const std::size_t bands = raw_entries / kBandEntries + 1;
        const std::size_t stride =
            std::max<std::size_t>(1, raw_entries / (bands * kSamplesPerBand));
        std::vector<double> sample;
        sample.reserve(raw_entries / stride + 1);

        // The counts are summed in the order of the raw spectrum, so an overflow is reported
        // at the very pair of classes where summing the whole stored raw spectrum would meet it.
        std::size_t evaluated = 0;
        for (std::size_t i = 0; i < classes_.size(); ++i) {
            Row& row = rows_[i];
            bool ascending = true;
            double previous = -std::numeric_limits<double>::infinity();
            for (std::size_t j = row.first; j < classes_.size(); ++j) {
                if (++evaluated % kBoundsPerPoll == 0) {
                    stop.poll();
                }
                const SpectrumEntry entry = at(i, j);
                n_hypotheses_ = checked_sum(n_hypotheses_, entry.pair_count);
                ascending = ascending && previous <= entry.ln_min_p;
                previous = entry.ln_min_p;
                if (evaluated % stride == 0) {
                    sample.push_back(entry.ln_min_p);
                }
            }
            if (!ascending) {
                for (std::size_t j = row.first; j < classes_.size(); ++j) {
                    row.sorted.push_back(at(i, j));
                }
                std::stable_sort(row.sorted.begin(), row.sorted.end(), by_value);
                stop.poll();
            }
        }
        std::sort(sample.begin(), sample.end());
        for (std::size_t b = 1; b < bands; ++b) {
            const double cut = sample[b * sample.size() / bands];
            if (band_ends_.empty() || band_ends_.back() < cut) {
                band_ends_.push_back(cut);
            }
        }
    }

    std::uint64_t n_hypotheses() const noexcept { return n_hypotheses_; }

    // The merged spectrum (see merge_spectrum).
    std::vector<SpectrumEntry> merged(const StopCheck& stop) {
        // Reserved for every raw entry, the most it can hold, so that it never grows by
        // copying: the address space is the raw spectrum's, but only the merged entries are
        // ever written, and untouched pages take no memory.
        std::vector<SpectrumEntry> merged;
        if (raw_entries_ > merged.max_size()) {
            throw std::bad_alloc();
        }
        merged.reserve(raw_entries_);
        std::vector<SpectrumEntry> band;
        std::size_t taken = 0;
        for (std::size_t b = 0; b <= band_ends_.size(); ++b) {
            const bool last = b == band_ends_.size();
            const double end = last ? 0.0 : band_ends_[b];
            band.clear();
            for (std::size_t i = 0; i < rows_.size(); ++i) {
                Row& row = rows_[i];
                const std::size_t length = classes_.size() - row.first;
                while (row.next < length) {
                    const SpectrumEntry entry =
                        row.sorted.empty() ? at(i, row.first + row.next) : row.sorted[row.next];
                    if (!last && !(entry.ln_min_p < end)) {
                        break;
                    }
                    band.push_back(entry);
                    ++row.next;
                    if (++taken % kBoundsPerPoll == 0) {
                        stop.poll();
                    }
                }
            }
            // Equal values are interchangeable: the merge sums their counts and keeps the
            // value, and the bound never gives -0.0 beside +0.0 nor NaN, so an unstable sort
            // leaves the same spectrum.
            std::sort(band.begin(), band.end(), by_value);
            stop.poll();
            for (const SpectrumEntry& entry : band) {
                merge_into(merged, entry);
            }
        }
        return merged;
    }

  private:
    // Raw entries per band, and samples taken per band to place the cuts between bands.
    static constexpr std::size_t kBandEntries = std::size_t{1} << 16;
    static constexpr std::size_t kSamplesPerBand = 64;

    struct Row {
        std::size_t first = 0;              // the class j of the row's first entry
        std::size_t next = 0;               // entries already handed to a band
        std::vector<SpectrumEntry> sorted;  // the row, sorted, when it does not ascend by itself
    };

    static constexpr auto by_value = [](const SpectrumEntry& a, const SpectrumEntry& b) {
        return a.ln_min_p < b.ln_min_p;
    };

    // The raw entry of classes i <= j.
    SpectrumEntry at(std::size_t i, std::size_t j) const {
        const auto [s_i, c_i] = classes_[i];
        const auto [s_j, c_j] = classes_[j];
        const std::uint64_t pairs = i == j ? pairs_within(c_i) : checked_product(c_j, c_i);
        return {bound_(s_i, s_j), pairs};
    }

    std::span<const SupportClass> classes_;
    Bound bound_;
    std::vector<Row> rows_;
    std::vector<double> band_ends_;  // ascending; band b holds the values below band_ends_[b]
    std::size_t raw_entries_ = 0;
    std::uint64_t n_hypotheses_ = 0;
};

}  // namespace

TaroneRecord tarone(Transactions data, std::uint64_t n_cols, std::optional<double> alpha,
                    const StopCheck& stop) {
    std::vector<std::uint64_t> supports;
    std::uint64_t n_rows = 0;
    {
        const BitMatrix matrix = BitMatrix::from_rows(std::move(data), n_cols, stop);
        supports = matrix.supports;
        n_rows = matrix.n_rows;
    }
    return tarone_of_supports(supports, n_rows, alpha, stop);
}

TaroneRecord tarone_of_supports(std::span<const std::uint64_t> supports, std::uint64_t n_rows,
                                std::optional<double> alpha, const StopCheck& stop) {
    return tarone_of_supports(supports, n_rows, alpha, Measures(n_rows), stop);
}

TaroneRecord tarone_of_supports(std::span<const std::uint64_t> supports, std::uint64_t n_rows,
                                std::optional<double> alpha, const Measures& measures,
                                const StopCheck& stop) {
    TaroneRecord record;
    record.n_items = supports.size();
    record.n_transactions = n_rows;
    {
        const std::vector<SupportClass> classes = support_classes(supports, stop);
        record.spectrum = spectrum_of_classes(classes, n_rows, measures, record.n_hypotheses, stop);
    }

    if (alpha) {
        const std::uint64_t m_eff = m_eff_search(record.spectrum, record.n_hypotheses, *alpha);
        record.alpha = alpha;
        record.m_eff = m_eff;
        record.threshold = *alpha / static_cast<double>(m_eff);
    }
    return record;
}

std::vector<SupportClass> support_classes(std::span<const std::uint64_t> supports,
                                          const StopCheck& stop) {
    std::map<std::uint64_t, std::uint64_t> classes;
    std::size_t counted = 0;
    for (const std::uint64_t support : supports) {
        if (++counted % kSupportsPerPoll == 0) {
            stop.poll();
        }
        ++classes[support];
    }
    std::vector<SupportClass> by_support;
    by_support.reserve(classes.size());
    for (const auto& [support, count] : classes) {
        by_support.push_back({support, count});
    }
    return by_support;
}

std::vector<SpectrumEntry> spectrum_of_classes(std::span<const SupportClass> classes,
                                               std::uint64_t n, const Measures& measures,
                                               std::uint64_t& n_hypotheses, const StopCheck& stop) {
    // Measures::bound(MeasureType::fisher, s_i, s_j, n) for s_i <= s_j <= n, the same expression
    // without its range checks, which hold once the largest support is checked against the table.
    if (!classes.empty() && (classes.back().support > n || measures.table_size() <= n)) {
        fatal("index out of range: a support of " + std::to_string(classes.back().support) +
              " for a table of " + std::to_string(measures.table_size()) + " entries");
    }
    return measures.with_table([&](const auto& table) {
        const auto fisher = [&table, n](std::uint64_t s_i, std::uint64_t s_j) {
            const double ln_choose_hi_lo = (table[s_j] - table[s_i]) - table[s_j - s_i];
            const double ln_choose_n_lo = (table[n] - table[s_i]) - table[n - s_i];
            return ln_choose_hi_lo - ln_choose_n_lo;
        };
        RawSpectrum raw(classes, fisher, stop);
        n_hypotheses = raw.n_hypotheses();
        return raw.merged(stop);
    });
}

std::vector<SpectrumEntry> spectrum_of_classes(std::span<const SupportClass> classes,
                                               double (*bound)(std::uint64_t, std::uint64_t),
                                               std::uint64_t& n_hypotheses) {
    RawSpectrum raw(classes, bound, StopCheck());
    n_hypotheses = raw.n_hypotheses();
    return raw.merged(StopCheck());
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
