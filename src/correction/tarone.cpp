#include "correction/tarone.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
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

template <class Integer>
void append_decimal(std::string& out, Integer value) {
    out += std::to_string(value);
}

template <class Value>
void append_optional(std::string& out, const std::optional<Value>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    if constexpr (std::is_floating_point_v<Value>) {
        out += format_double(*value);
    } else {
        append_decimal(out, *value);
    }
    out += ')';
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

std::string repr_text(const TaroneRecord& record) {
    std::string out = "TaroneResult(n_items=";
    append_decimal(out, record.n_items);
    out += ", n_hypotheses=";
    append_decimal(out, record.n_hypotheses);
    out += ", alpha=";
    append_optional(out, record.alpha);
    out += ", m_eff=";
    append_optional(out, record.m_eff);
    out += ", threshold=";
    append_optional(out, record.threshold);
    out += ')';
    return out;
}

// The shortest round-trip digits come from std::to_chars in scientific form ("d.ddde[+-]xx");
// the layout is then rebuilt from the digit string and the decimal exponent.
std::string format_double(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (written.ec != std::errc()) {
        fatal("impossible size: a double does not fit 64 characters");
    }
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));

    const bool negative = text.front() == '-';
    const std::size_t e_at = text.find('e');
    std::string digits;
    for (const char ch : text.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
        if (ch != '.') {
            digits += ch;
        }
    }
    int exponent = 0;
    std::string_view exponent_text = text.substr(e_at + 1);
    if (exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    std::string out = negative ? "-" : "";
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= integer_digits) {
                out += digits;
                out.append(integer_digits - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, integer_digits);
                out += '.';
                out += digits.substr(integer_digits);
            }
        }
        return out;
    }
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
}

}  // namespace varnica
