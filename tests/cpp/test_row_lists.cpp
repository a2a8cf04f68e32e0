/*
 * Checks the lists' counts against a plain recount of random rows, and checks which data gets
 * lists at all. Rows become a BitMatrix through matrix_of, the lists are built from that matrix,
 * and the chosen rows go in as a bit mask beside the same choice kept as plain flags for the
 * recount.
 */
#include "rules/row_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace varnica {
namespace {

using Rows = std::vector<std::vector<Attribute>>;

BitMatrix matrix_of(const Rows& rows, std::uint64_t n_cols) {
    Transactions data;
    for (const auto& row : rows) {
        data.add_row(row);
    }
    return BitMatrix::from_rows(std::move(data), n_cols);
}

// Counting through the lists equals counting the rows themselves, for every row subset size
// around a word boundary and every starting attribute.
TEST(RowLists, CountsEqualCountingTheRows) {
    // The fixed seed gives the same rows and subsets on every run, so a failure can be repeated.
    std::mt19937_64 random(11);
    for (std::size_t n_rows : {0u, 1u, 63u, 64u, 65u, 200u}) {
        Rows rows(n_rows);
        for (auto& row : rows) {
            for (Attribute a = 0; a < 12; ++a) {
                if (random() % 4 == 0) {
                    row.push_back(a);
                }
            }
            row.push_back(40);  // beyond n_cols: ignored by the matrix
        }
        const BitMatrix matrix = matrix_of(rows, 12);
        const RowLists lists = RowLists::from_matrix(matrix, true);
        ASSERT_TRUE(lists.available());

        std::vector<std::uint64_t> chosen(matrix.words_per_column(), 0);
        std::vector<bool> in_set(n_rows);
        for (std::size_t r = 0; r < n_rows; ++r) {
            in_set[r] = random() % 2 == 0;
            if (in_set[r]) {
                // One bit per row, 64 to a word: row 70 is bit 6 of word 1.
                chosen[r / 64] |= std::uint64_t{1} << (r % 64);
            }
        }
        for (Attribute after = 0; after < 12; ++after) {
            std::vector<std::uint64_t> counts(12, 0);
            std::vector<Attribute> touched;
            lists.count_attributes_after(chosen, after, counts, touched);
            for (Attribute a = 0; a < 12; ++a) {
                std::uint64_t expected = 0;
                for (std::size_t r = 0; r < n_rows; ++r) {
                    // Strictly greater, so after = 11 expects zero everywhere and no touched
                    // attribute.
                    expected += a > after && in_set[r] &&
                                std::find(rows[r].begin(), rows[r].end(), a) != rows[r].end();
                }
                EXPECT_EQ(counts[a], expected) << n_rows << " rows, after " << after;
                // An attribute with a nonzero count must be listed exactly once, the others not at
                // all; the order is left open.
                EXPECT_EQ(std::count(touched.begin(), touched.end(), a), expected > 0 ? 1 : 0);
            }
        }
    }
}

TEST(RowLists, DenseDataGetsNoLists) {
    const Rows dense(100, std::vector<Attribute>{0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_FALSE(RowLists::from_matrix(matrix_of(dense, 8)).available());
    Rows sparse(100);
    for (std::size_t r = 0; r < sparse.size(); ++r) {
        // With 100 rows, row r holds just attribute r, so one cell in 400 is set and columns 100
        // to 399 stay empty.
        sparse[r].push_back(r % 400);
    }
    EXPECT_TRUE(RowLists::from_matrix(matrix_of(sparse, 400)).available());
}

}  // namespace
}  // namespace varnica
