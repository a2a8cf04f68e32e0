/*
 * Checks a matrix that stores transactions as one bit column per attribute, and the word kernels
 * for counting and intersecting such columns. Small cases state their counts outright, while
 * random ones are compared with brute_frequency, which scans the sparse rows directly. Rows go
 * through to_transactions into from_rows, and the resulting matrix is then queried with or without
 * a scratch buffer from the caller. The kernels are also run alone, against word-by-word loops and
 * against the portable version. A last test covers interrupting a build.
 */
#include "matrix/bit_matrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "matrix/bit_ops.hpp"
#include "platform/fatal.hpp"

namespace varnica {
namespace {

using Rows = std::vector<std::vector<Attribute>>;

Transactions to_transactions(const Rows& rows) {
    Transactions data;
    for (const auto& row : rows) {
        data.add_row(row);
    }
    return data;
}

BitMatrix build(const Rows& rows, std::uint64_t n_cols) {
    return BitMatrix::from_rows(to_transactions(rows), n_cols);
}

// Oracle: rows that hold every listed attribute, counted on the sparse rows themselves.
std::uint64_t brute_frequency(const Rows& rows, const std::vector<Attribute>& items) {
    std::uint64_t count = 0;
    for (const auto& row : rows) {
        // An empty item list is held by each row, so the oracle gives the row count for it, as
        // frequency does for the empty set. Repeats in a row or in the query change nothing, since
        // the search just asks whether the attribute is present.
        const bool holds_all = std::all_of(items.begin(), items.end(), [&](Attribute a) {
            return std::find(row.begin(), row.end(), a) != row.end();
        });
        count += holds_all ? 1 : 0;
    }
    return count;
}

TEST(BitMatrix, NoRowsGivesEmptyColumnsAndZeroCounts) {
    const BitMatrix matrix = build({}, 3);
    EXPECT_EQ(matrix.n_rows, 0u);
    EXPECT_EQ(matrix.n_cols, 3u);
    // Without rows a column has no words at all, so the queries below have to cope with empty
    // columns.
    EXPECT_EQ(matrix.words_per_column(), 0u);
    EXPECT_EQ(matrix.supports, (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(matrix.frequency({}), 0u);
    EXPECT_EQ(matrix.frequency(std::vector<Attribute>{0, 2}), 0u);
    EXPECT_EQ(matrix.frequency(std::vector<Attribute>{0, 1, 2}), 0u);
}

TEST(BitMatrix, EmptySetFrequencyIsRowCountEmptyRowsIncluded) {
    // An empty row still takes up a row position: four rows are counted although two of them set
    // no bit.
    const BitMatrix matrix = build({{0}, {}, {1, 0}, {}}, 2);
    EXPECT_EQ(matrix.n_rows, 4u);
    EXPECT_EQ(matrix.frequency({}), 4u);
    EXPECT_EQ(matrix.supports, (std::vector<std::uint64_t>{2, 1}));
}

TEST(BitMatrix, RepeatsCountOnceAndIndicesPastTheColumnsAreIgnored) {
    // Attribute 1 appears three times in the first row and once in the second, which gives a
    // support of 2. The row {7} sets no bit but still counts towards the four rows.
    const Rows rows = {{1, 1, 1, 0}, {5, 1}, {2, 99, 2}, {7}};
    const BitMatrix matrix = build(rows, 3);
    EXPECT_EQ(matrix.n_rows, 4u);
    EXPECT_EQ(matrix.n_cols, 3u);
    EXPECT_EQ(matrix.supports, (std::vector<std::uint64_t>{1, 2, 1}));
    EXPECT_EQ(matrix.frequency(std::vector<Attribute>{0, 1}), 1u);
    EXPECT_EQ(matrix.frequency(std::vector<Attribute>{1, 1}), 2u);
    EXPECT_EQ(matrix.frequency(std::vector<Attribute>{2}), 1u);
}

TEST(BitMatrix, IndexPastTheColumnsIsFatal) {
    const BitMatrix matrix = build({{0, 1}}, 2);
    // Building drops indices past the columns, but asking for one is an error. With two columns, 2
    // is the first index that is out of range.
    EXPECT_THROW(matrix.frequency(std::vector<Attribute>{2}), FatalError);
    EXPECT_THROW(matrix.frequency(std::vector<Attribute>{0, 1, 2}), FatalError);
    EXPECT_THROW(matrix.column(2), FatalError);
    std::vector<std::uint64_t> scratch(matrix.words_per_column());
    EXPECT_THROW(matrix.frequency(std::vector<Attribute>{1, 5}, scratch), FatalError);
    // Checked even when an earlier AND has already emptied the intersection.
    const BitMatrix disjoint = build({{0}, {1}}, 3);
    EXPECT_THROW(disjoint.frequency(std::vector<Attribute>{0, 1, 2, 3}), FatalError);
}

TEST(BitMatrix, ScratchShorterThanAColumnIsFatal) {
    // 65 rows need two words per column, one more than the scratch below holds.
    const BitMatrix matrix = build(Rows(65, {0, 1, 2}), 3);
    std::vector<std::uint64_t> scratch(1);
    EXPECT_THROW(matrix.frequency(std::vector<Attribute>{0, 1, 2}, scratch), FatalError);
}

// 63, 64 and 65 rows leave the last word partly used, exactly full, or holding a single row.
class BitMatrixWordBoundary : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BitMatrixWordBoundary, CountsStayExactAndBitsPastTheRowsStayZero) {
    const std::size_t n_rows = GetParam();
    Rows rows;
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::vector<Attribute> row = {0};  // attribute 0 in every row
        if (r % 2 == 0) {
            row.push_back(1);
        }
        if (r + 1 == n_rows) {
            row.push_back(2);  // attribute 2 only in the last row
        }
        rows.push_back(row);
    }
    const BitMatrix matrix = build(rows, 3);
    EXPECT_EQ(matrix.words_per_column(), (n_rows + 63) / 64);
    // Attribute 1 is in the rows with an even index, which is (n + 1) / 2 of them: 32 for 63 or 64
    // rows and 33 for 65.
    EXPECT_EQ(matrix.supports, (std::vector<std::uint64_t>{n_rows, (n_rows + 1) / 2, 1}));
    EXPECT_EQ(matrix.frequency(std::vector<Attribute>{0, 1}), (n_rows + 1) / 2);
    // The last row has index n - 1, which is even when n is odd. So it holds attribute 1 as well,
    // and therefore all three, for 63 and 65 rows but not for 64.
    EXPECT_EQ(matrix.frequency(std::vector<Attribute>{0, 1, 2}), n_rows % 2 == 1 ? 1u : 0u);
    EXPECT_EQ(matrix.frequency(std::vector<Attribute>{2, 0}), 1u);
    // Gives 63, 64 and 1 for the three sizes. A remainder of zero means a full word, and without
    // that case the shift below would get a count far out of range.
    const std::size_t used_in_last = n_rows % 64 == 0 ? 64 : n_rows % 64;
    const std::uint64_t last_word = matrix.column(0).back();
    // Attribute 0 is in each row, so a set bit past the last row would make this count too high.
    EXPECT_EQ(std::popcount(last_word), static_cast<int>(used_in_last));
    // Rows fill a word from its lowest bit: the last of 63 rows is bit 62 of the first word, and
    // the last of 65 is bit 0 of the second.
    EXPECT_EQ(matrix.column(2).back(), std::uint64_t{1} << (used_in_last - 1));
}

INSTANTIATE_TEST_SUITE_P(RowCounts, BitMatrixWordBoundary, ::testing::Values(63, 64, 65));

TEST(BitMatrix, RandomDataMatchesBruteForceCounting) {
    std::mt19937_64 rng(20240611);
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n_rows = rng() % 300;
        const std::uint64_t n_cols = 1 + rng() % 8;
        Rows rows(n_rows);
        for (auto& row : rows) {
            const std::size_t length = rng() % 7;
            for (std::size_t i = 0; i < length; ++i) {
                // Reaches up to n_cols + 1, two indices past the columns, and may repeat an
                // attribute within a row. The queries below stay within the columns, as others are
                // fatal.
                row.push_back(rng() % (n_cols + 2));  // some indices past the columns
            }
        }
        const BitMatrix matrix = build(rows, n_cols);
        std::vector<std::uint64_t> scratch(matrix.words_per_column());
        for (std::uint64_t a = 0; a < n_cols; ++a) {
            ASSERT_EQ(matrix.supports[a], brute_frequency(rows, {a})) << "trial " << trial;
        }
        for (int query = 0; query < 30; ++query) {
            std::vector<Attribute> items(rng() % 5);
            for (auto& item : items) {
                item = rng() % n_cols;
            }
            const std::uint64_t expected = brute_frequency(rows, items);
            ASSERT_EQ(matrix.frequency(items), expected) << "trial " << trial;
            ASSERT_EQ(matrix.frequency(items, scratch), expected) << "trial " << trial;
            // The count must not depend on the order in which the columns are intersected.
            std::reverse(items.begin(), items.end());
            ASSERT_EQ(matrix.frequency(items), expected) << "trial " << trial;
        }
    }
}

TEST(BitOps, KernelsMatchWordByWordCounting) {
    std::mt19937_64 rng(7);
    // Short lengths, and lengths around the vector kernel's blocks of 31 four-word vectors.
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length < 12; ++length) {
        lengths.push_back(length);
    }
    // The word appended below makes each case one longer, so 123 becomes 124 words, exactly one
    // block of 31 vectors of four.
    for (const std::size_t length : {123, 124, 125, 127, 128, 129, 251, 500, 1056, 4099}) {
        lengths.push_back(length);
    }
    for (const std::size_t length : lengths) {
        std::vector<std::uint64_t> a(length), b(length);
        for (std::size_t i = 0; i < length; ++i) {
            a[i] = rng();
            b[i] = rng() & rng();
        }
        a.push_back(~std::uint64_t{0});  // an all-ones word in every case past length 0
        b.push_back(~std::uint64_t{0});
        std::uint64_t ones = 0, both = 0;
        std::vector<std::uint64_t> anded(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            ones += static_cast<std::uint64_t>(std::popcount(a[i]));
            both += static_cast<std::uint64_t>(std::popcount(a[i] & b[i]));
            anded[i] = a[i] & b[i];
        }
        EXPECT_EQ(bits::popcount(a), ones);
        EXPECT_EQ(bits::and_popcount(a, b), both);
        std::vector<std::uint64_t> out(a.size());
        EXPECT_EQ(bits::and_into(out, a, b), both);
        EXPECT_EQ(out, anded);
        // Starts as all ones, so a word the kernel skipped would differ from the expected one
        // unless both inputs are all ones there.
        std::vector<std::uint64_t> words(a.size(), ~std::uint64_t{0});
        bits::and_words(words, a, b);
        EXPECT_EQ(words, anded);
        std::vector<std::uint64_t> same = a;
        bits::and_words(same, same, b);  // destination aliasing the first operand
        EXPECT_EQ(same, anded);
        // Overwrites a, the first operand, so it has to come after the checks that still need the
        // original words.
        EXPECT_EQ(bits::and_into(a, a, b), both);
        EXPECT_EQ(a, anded);
    }
}

TEST(BitOps, AndPopcountAgreesWithThePortableKernelAtEveryOffset) {
    // Dense words (the byte counters of a vector kernel at their fullest), sparse words and
    // unaligned starts.
    std::mt19937_64 rng(11);
    const std::vector<std::uint64_t> ones(5000, ~std::uint64_t{0});
    // Each of the 5000 words contributes 64, for 320,000 in all, so a byte counter that is not
    // emptied in time would overflow and lower the sum.
    EXPECT_EQ(bits::and_popcount(ones, ones), 64u * 5000u);
    std::vector<std::uint64_t> a(5000), b(5000);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = i % 3 == 0 ? ~std::uint64_t{0} : rng();
        b[i] = i % 5 == 0 ? rng() & rng() & rng() : ~std::uint64_t{0};
    }
    // Offsets 0 to 3 start the spans at each position within a four-word vector. The longest case
    // ends at word 3 + 4996 = 4999, inside the 5000.
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (const std::size_t length : {0, 1, 3, 4, 5, 123, 124, 125, 1000, 4996}) {
            const std::span<const std::uint64_t> x(a.data() + offset, length);
            const std::span<const std::uint64_t> y(b.data() + offset, length);
            EXPECT_EQ(bits::and_popcount(x, y), bits::and_popcount_portable(x, y))
                << "offset " << offset << ", length " << length;
        }
    }
}

TEST(BitMatrix, PollsTheStopCheckWhileBuilding) {
    int polls = 0;
    // The callback captures nothing, and its counter travels through the context pointer, which
    // must stay valid during the build.
    const StopCheck counting([](void* context) { ++*static_cast<int*>(context); }, &polls);
    BitMatrix::from_rows(to_transactions(Rows(10000, {0})), 1, counting);
    EXPECT_GE(polls, 2);

    const StopCheck stopping([](void*) { throw Interrupted(); }, nullptr);
    // Ten rows are enough to be interrupted, so even a short build has to poll at least once.
    EXPECT_THROW(BitMatrix::from_rows(to_transactions(Rows(10, {0})), 1, stopping), Interrupted);
}

}  // namespace
}  // namespace varnica
