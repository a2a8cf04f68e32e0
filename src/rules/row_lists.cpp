#include "rules/row_lists.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "platform/search_stats.hpp"

namespace varnica {

namespace {

// Calls visit(r) for every set bit r of `words`, in ascending order.
template <class Visit>
void for_each_set_bit(std::span<const std::uint64_t> words, Visit&& visit) {
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            visit(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        }
    }
}

}  // namespace

RowLists RowLists::from_matrix(const BitMatrix& matrix, bool even_if_dense) {
    RowLists lists;
    if (matrix.n_cols > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
        return lists;
    }
    std::uint64_t entries = 0;
    for (const std::uint64_t support : matrix.supports) {
        entries += support;
    }
    // The lists may take up to twice the matrix's own memory: up to a density of about 1/16,
    // beyond which counting by column is the cheaper way for most states anyway. (An estimate
    // in floating point: the byte counts may not fit in 64 bits.)
    const double list_bytes =
        4.0 * static_cast<double>(entries) + 8.0 * (static_cast<double>(matrix.n_rows) + 1.0);
    const double matrix_bytes =
        8.0 * static_cast<double>(matrix.n_cols) * static_cast<double>(matrix.words_per_column());
    if (!even_if_dense && list_bytes > 2.0 * matrix_bytes) {
        return lists;
    }

    const std::size_t n_rows = static_cast<std::size_t>(matrix.n_rows);
    lists.row_starts_.assign(n_rows + 1, 0);
    for (Attribute a = 0; a < matrix.n_cols; ++a) {
        for_each_set_bit(matrix.column(a), [&](std::size_t r) { ++lists.row_starts_[r + 1]; });
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
        lists.row_starts_[r + 1] += lists.row_starts_[r];
    }
    lists.attributes_.resize(static_cast<std::size_t>(entries));
    // Each row's start serves as its fill cursor and ends at the next row's start; shifting
    // the starts by one afterwards restores them. Columns in ascending order leave every row's
    // list ascending.
    for (Attribute a = 0; a < matrix.n_cols; ++a) {
        for_each_set_bit(matrix.column(a), [&](std::size_t r) {
            lists.attributes_[lists.row_starts_[r]++] = static_cast<std::uint32_t>(a);
        });
    }
    for (std::size_t r = n_rows; r > 0; --r) {
        lists.row_starts_[r] = lists.row_starts_[r - 1];
    }
    lists.row_starts_[0] = 0;
    lists.mean_row_length_ =
        n_rows == 0 ? 0.0 : static_cast<double>(entries) / static_cast<double>(n_rows);
    lists.available_ = true;
    return lists;
}

void RowLists::count_attributes_after(std::span<const std::uint64_t> rows, Attribute after,
                                      std::span<std::uint64_t> counts,
                                      std::vector<Attribute>& touched) const {
    const auto later = [](Attribute value, std::uint32_t attribute) { return value < attribute; };
    for_each_set_bit(rows, [&](std::size_t r) {
        VARNICA_COUNT(rows_listed, 1);
        const auto begin = attributes_.begin() + static_cast<std::ptrdiff_t>(row_starts_[r]);
        const auto end = attributes_.begin() + static_cast<std::ptrdiff_t>(row_starts_[r + 1]);
        for (auto it = std::upper_bound(begin, end, after, later); it != end; ++it) {
            if (counts[*it]++ == 0) {
                touched.push_back(*it);
            }
        }
    });
}

}  // namespace varnica
