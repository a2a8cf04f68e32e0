#include "matrix/transaction_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "matrix/bit_matrix.hpp"
#include "platform/fatal.hpp"

namespace varnica {
namespace {

using Rows = std::vector<std::vector<Attribute>>;

Transactions transactions_of(const Rows& rows) {
    Transactions data;
    for (const auto& row : rows) {
        data.add_row(row);
    }
    return data;
}

// Columns of every density side by side: empty, one row in a thousand, a few per cent, half,
// and every row; rows carry repeats, unsorted items and indices beyond n_cols, and one row
// holds every attribute.
Rows random_rows(std::mt19937_64& random, std::size_t n_rows, std::uint64_t n_cols) {
    const std::vector<double> densities = {0.0, 0.001, 0.02, 0.1, 0.5, 1.0};
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Rows rows(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (Attribute a = 0; a < n_cols; ++a) {
            if (uniform(random) < densities[a % densities.size()]) {
                rows[r].push_back(a);
                if (random() % 8 == 0) {
                    rows[r].push_back(a);  // a repeat
                }
            }
        }
        rows[r].push_back(n_cols + random() % 5);  // beyond n_cols: ignored
        std::shuffle(rows[r].begin(), rows[r].end(), random);
    }
    if (n_rows > 2) {
        rows[n_rows / 2].clear();
        for (Attribute a = 0; a < n_cols; ++a) {
            rows[n_rows / 2].push_back(a);
        }
    }
    return rows;
}

std::vector<Attribute> random_itemset(std::mt19937_64& random, std::uint64_t n_cols,
                                      std::size_t size) {
    std::vector<Attribute> items;
    while (items.size() < size && items.size() < n_cols) {
        const Attribute a = random() % n_cols;
        if (std::find(items.begin(), items.end(), a) == items.end()) {
            items.push_back(a);
        }
    }
    std::sort(items.begin(), items.end());
    return items;
}

struct Layout {
    StoreOptions options;
    const char* name;
};

const std::vector<Layout> kLayouts = {
    {{ColumnLayout::by_cost, RowListPolicy::always}, "by cost"},
    {{ColumnLayout::all_bits, RowListPolicy::always}, "all bits"},
    {{ColumnLayout::all_ids, RowListPolicy::always}, "all ids"},
    {{ColumnLayout::all_bits, RowListPolicy::none}, "all bits, no lists"},
};

// Every count the search takes from the store (supports, itemset frequencies, a state's rows
// counted against each later column, and the attributes of its rows) equals the bit
// matrix's, in every layout.
TEST(TransactionStore, EveryCountEqualsTheBitMatrixs) {
    std::mt19937_64 random(5);
    const std::uint64_t n_cols = 30;
    for (const std::size_t n_rows : {0u, 1u, 2u, 63u, 64u, 65u, 700u, 5000u}) {
        const Rows rows = random_rows(random, n_rows, n_cols);
        const BitMatrix matrix = BitMatrix::from_rows(transactions_of(rows), n_cols);
        for (const Layout& layout : kLayouts) {
            const std::string where = std::to_string(n_rows) + " rows, " + layout.name + " layout";
            const TransactionStore store =
                TransactionStore::from_rows(transactions_of(rows), n_cols, layout.options);
            ASSERT_EQ(store.n_rows, matrix.n_rows) << where;
            ASSERT_EQ(store.n_cols, matrix.n_cols) << where;
            ASSERT_EQ(store.supports, matrix.supports) << where;
            ASSERT_EQ(store.has_row_lists(), layout.options.row_lists != RowListPolicy::none);
            RowSetScratch scratch;
            std::vector<std::uint64_t> counts(n_cols, 0);
            for (int trial = 0; trial < 60; ++trial) {
                const std::vector<Attribute> items =
                    random_itemset(random, n_cols, static_cast<std::size_t>(trial % 5));
                const std::uint64_t expected = matrix.frequency(items);
                ASSERT_EQ(store.frequency(items), expected) << where;
                ASSERT_EQ(store.frequency(items, scratch), expected) << where;
                if (items.empty()) {
                    continue;
                }
                const RowSet state_rows = store.rows_of(items, scratch);
                ASSERT_EQ(state_rows.is_bits ? matrix.frequency(items)
                                             : static_cast<std::uint64_t>(state_rows.ids.size()),
                          expected)
                    << where;
                ASSERT_TRUE(std::is_sorted(state_rows.ids.begin(), state_rows.ids.end()));
                for (Attribute a = 0; a < n_cols; ++a) {
                    std::vector<Attribute> child = items;
                    if (std::find(child.begin(), child.end(), a) == child.end()) {
                        child.push_back(a);
                        std::sort(child.begin(), child.end());
                    }
                    ASSERT_EQ(store.count_in(state_rows, a), matrix.frequency(child))
                        << where << ", column " << a;
                }
                if (!store.has_row_lists()) {
                    continue;
                }
                const Attribute after = items.back();
                std::vector<Attribute> touched;
                store.count_attributes_after(state_rows, after, counts, touched);
                for (Attribute a = 0; a < n_cols; ++a) {
                    std::vector<Attribute> child = items;
                    child.push_back(a);
                    const std::uint64_t want = a > after ? matrix.frequency(child) : 0;
                    ASSERT_EQ(counts[a], want) << where << ", attribute " << a;
                    ASSERT_EQ(std::count(touched.begin(), touched.end(), a), want > 0 ? 1 : 0);
                    counts[a] = 0;
                }
            }
        }
    }
}

// A set given as bits and the same set given as ids count alike against every column.
TEST(TransactionStore, RowsAsBitsAndAsIdsCountAlike) {
    std::mt19937_64 random(17);
    const std::uint64_t n_cols = 24;
    const Rows rows = random_rows(random, 300, n_cols);
    const TransactionStore store = TransactionStore::from_rows(
        transactions_of(rows), n_cols, {ColumnLayout::by_cost, RowListPolicy::always});
    std::vector<std::uint64_t> words(store.words_per_column(), 0);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
        if (random() % 3 == 0) {
            words[r / 64] |= std::uint64_t{1} << (r % 64);
            ids.push_back(r);
        }
    }
    const RowSet as_bits{true, words, {}};
    const RowSet as_ids{false, {}, ids};
    std::vector<std::uint64_t> counts_bits(n_cols, 0), counts_ids(n_cols, 0);
    std::vector<Attribute> touched_bits, touched_ids;
    store.count_attributes_after(as_bits, 3, counts_bits, touched_bits);
    store.count_attributes_after(as_ids, 3, counts_ids, touched_ids);
    EXPECT_EQ(counts_bits, counts_ids);
    EXPECT_EQ(touched_bits, touched_ids);
    for (Attribute a = 0; a < n_cols; ++a) {
        EXPECT_EQ(store.count_in(as_bits, a), store.count_in(as_ids, a)) << a;
    }
}

TEST(TransactionStore, ColumnsAreBitsOnlyWhereDense) {
    Rows rows(6400);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        rows[r].push_back(0);  // every row
        if (r % 50 == 0) {
            rows[r].push_back(1);  // 128 rows: more than one per word
        }
        if (r % 200 == 0) {
            rows[r].push_back(2);  // 32 rows: fewer
        }
    }
    const TransactionStore store = TransactionStore::from_rows(transactions_of(rows), 4);
    EXPECT_TRUE(store.is_dense(0));
    EXPECT_TRUE(store.is_dense(1));
    EXPECT_FALSE(store.is_dense(2));
    EXPECT_FALSE(store.is_dense(3));  // empty
    // The store holds the ids and two columns of bits, far less than four columns of bits
    // plus the lists.
    EXPECT_LT(store.column_bytes(), 3 * 100 * 8 + 32 * 4 + 1024);
}

TEST(TransactionStore, DenseDataGetsNoRowListsWhenSmallIsAsked) {
    const Rows dense(100, std::vector<Attribute>{0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_FALSE(TransactionStore::from_rows(transactions_of(dense), 8).has_row_lists());
    Rows sparse(100);
    for (std::size_t r = 0; r < sparse.size(); ++r) {
        sparse[r].push_back(r % 400);
    }
    EXPECT_TRUE(TransactionStore::from_rows(transactions_of(sparse), 400).has_row_lists());
}

TEST(TransactionStore, AnIndexBeyondTheColumnsIsFatal) {
    const TransactionStore store =
        TransactionStore::from_rows(transactions_of(Rows{{0, 1}, {1}}), 2);
    const std::vector<Attribute> beyond = {0, 2};
    EXPECT_THROW(store.frequency(beyond), FatalError);
    EXPECT_THROW(store.column(2), FatalError);
}

}  // namespace
}  // namespace varnica

namespace varnica {
namespace {

// The rows of `rows` as a reader holds them: back to back, narrowed to 32 bits when they fit.
std::shared_ptr<const CompactRows> compact_of(const Rows& rows) {
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> ends;
    for (const auto& row : rows) {
        ids.insert(ids.end(), row.begin(), row.end());
        ends.push_back(ids.size());
    }
    return std::make_shared<const CompactRows>(std::move(ids), std::move(ends));
}

// The same columns, and where there are row lists the same counts of each column's rows'
// later attributes.
void expect_same_store(const TransactionStore& a, const TransactionStore& b) {
    ASSERT_EQ(a.n_rows, b.n_rows);
    ASSERT_EQ(a.supports, b.supports);
    ASSERT_EQ(a.has_row_lists(), b.has_row_lists());
    std::vector<std::uint64_t> counts_a(a.n_cols, 0);
    std::vector<std::uint64_t> counts_b(a.n_cols, 0);
    for (Attribute column = 0; column < a.n_cols; ++column) {
        const RowSet x = a.column(column);
        const RowSet y = b.column(column);
        ASSERT_EQ(x.is_bits, y.is_bits);
        ASSERT_TRUE(std::equal(x.bits.begin(), x.bits.end(), y.bits.begin(), y.bits.end()));
        ASSERT_TRUE(std::equal(x.ids.begin(), x.ids.end(), y.ids.begin(), y.ids.end()));
        if (a.has_row_lists()) {
            std::vector<Attribute> touched_a;
            std::vector<Attribute> touched_b;
            a.count_attributes_after(x, column, counts_a, touched_a);
            b.count_attributes_after(y, column, counts_b, touched_b);
            ASSERT_EQ(counts_a, counts_b);
            ASSERT_EQ(touched_a, touched_b);
            std::fill(counts_a.begin(), counts_a.end(), 0);
            std::fill(counts_b.begin(), counts_b.end(), 0);
        }
    }
}

// The rows as readers give them: ascending, without repeats, every attribute a column.
Rows canonical(Rows rows, std::uint64_t n_cols) {
    for (auto& row : rows) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        std::erase_if(row, [n_cols](Attribute a) { return a >= n_cols; });
    }
    return rows;
}

// Rows shared from a reader's compact array, of either width, as readers give them or not,
// build the store and the bit matrix that the same rows built one by one give (the store
// reading the shared rows as its row lists where they are such lists already).
TEST(TransactionStore, SharedCompactRowsBuildTheSameStore) {
    std::mt19937_64 random(11);
    const std::uint64_t n_cols = 24;
    for (const bool wide : {false, true}) {
        for (const std::size_t n_rows : {0u, 1u, 65u, 3000u, 3001u}) {
            Rows rows = random_rows(random, n_rows, n_cols);
            if (n_rows % 2 == 1) {
                rows = canonical(std::move(rows), n_cols);
            }
            if (wide && n_rows > 0) {
                rows[0].push_back((std::uint64_t{1} << 32) + 7);  // beyond n_cols, 64 bits
            }
            const auto compact = compact_of(rows);
            ASSERT_EQ(compact->wide(), wide && n_rows > 0);
            ASSERT_EQ(Transactions(compact).n_rows(), n_rows);
            for (const Layout& layout : kLayouts) {
                expect_same_store(
                    TransactionStore::from_rows(Transactions(compact), n_cols, layout.options),
                    TransactionStore::from_rows(transactions_of(rows), n_cols, layout.options));
            }
            const BitMatrix shared = BitMatrix::from_rows(Transactions(compact), n_cols);
            const BitMatrix owned = BitMatrix::from_rows(transactions_of(rows), n_cols);
            ASSERT_EQ(shared.supports, owned.supports);
            for (Attribute column = 0; column < n_cols; ++column) {
                const auto x = shared.column(column);
                const auto y = owned.column(column);
                ASSERT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end()));
            }
            ASSERT_EQ(compact.use_count(), 1);  // the builders kept no reference
        }
    }
}

}  // namespace
}  // namespace varnica
