#include "rules/row_lists.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace varnica {

namespace {

// Lists of 4 bytes per entry stay within twice the matrix's own size up to this density.
constexpr std::uint64_t kDensityLimitDivisor = 16;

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
    // entries / (n_rows * n_cols) is the density; compared without a product that may overflow.
    if (!even_if_dense && matrix.n_rows != 0 &&
        entries / matrix.n_rows > matrix.n_cols / kDensityLimitDivisor) {
        return lists;
    }

    const std::size_t n_rows = static_cast<std::size_t>(matrix.n_rows);
    lists.row_starts_.assign(n_rows + 1, 0);
    for (Attribute a = 0; a < matrix.n_cols; ++a) {
        const std::span<const std::uint64_t> column = matrix.column(a);
        for (std::size_t w = 0; w < column.size(); ++w) {
            for (std::uint64_t bits = column[w]; bits != 0; bits &= bits - 1) {
                ++lists.row_starts_[w * 64 + static_cast<std::size_t>(std::countr_zero(bits)) + 1];
            }
        }
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
        lists.row_starts_[r + 1] += lists.row_starts_[r];
    }
    lists.attributes_.resize(static_cast<std::size_t>(entries));
    std::vector<std::size_t> next(lists.row_starts_.begin(), lists.row_starts_.end() - 1);
    // Columns in ascending order leave every row's list ascending.
    for (Attribute a = 0; a < matrix.n_cols; ++a) {
        const std::span<const std::uint64_t> column = matrix.column(a);
        for (std::size_t w = 0; w < column.size(); ++w) {
            for (std::uint64_t bits = column[w]; bits != 0; bits &= bits - 1) {
                const std::size_t r = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                lists.attributes_[next[r]++] = static_cast<std::uint32_t>(a);
            }
        }
    }
    lists.mean_row_length_ =
        n_rows == 0 ? 0.0 : static_cast<double>(entries) / static_cast<double>(n_rows);
    lists.available_ = true;
    return lists;
}

void RowLists::count_attributes_after(std::span<const std::uint64_t> rows, Attribute after,
                                      std::span<std::uint64_t> counts,
                                      std::vector<Attribute>& touched) const {
    for (std::size_t w = 0; w < rows.size(); ++w) {
        for (std::uint64_t bits = rows[w]; bits != 0; bits &= bits - 1) {
            const std::size_t r = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            const auto begin = attributes_.begin() + static_cast<std::ptrdiff_t>(row_starts_[r]);
            const auto end = attributes_.begin() + static_cast<std::ptrdiff_t>(row_starts_[r + 1]);
            for (auto it = std::upper_bound(
                     begin, end, after,
                     [](Attribute value, std::uint32_t attribute) { return value < attribute; });
                 it != end; ++it) {
                if (counts[*it]++ == 0) {
                    touched.push_back(*it);
                }
            }
        }
    }
}

}  // namespace varnica
