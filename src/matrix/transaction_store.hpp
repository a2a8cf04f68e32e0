// The transaction data as the rule search reads it: columns stored by density, and the rows
// as attribute lists.
//
// A bit column costs n_rows / 8 bytes whatever it holds, so on wide sparse data a matrix of
// bits is almost all zeros (half a million rows over fifty thousand items: 3 GB of bits for
// 10 MB of entries). Here a column is bits only where it is dense enough that bits are the
// cheaper form for what the search does with it (AND-and-count against a row set of bits, a
// probe per row otherwise); every other column is the ascending array of its row ids. The
// rows themselves are kept as ascending attribute lists where they are small, for counting the
// children of a state from its rows. Every count is an exact number of rows, whatever the form
// of the columns, so every count equals the one a bit matrix of the same rows gives.
//
// Row ids and attributes are held in 32 bits. Data with more rows or attributes than that
// keeps every column as bits and no row lists, as a bit matrix would. The store is immutable
// once built and may be read from any number of threads; the scratch is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "matrix/transactions.hpp"
#include "platform/stop.hpp"

namespace varnica {

// How columns are laid out; every layout gives the same counts.
enum class ColumnLayout {
    by_cost,  // bits where dense enough, row ids elsewhere
    all_bits,
    all_ids,  // row ids everywhere the ids fit in 32 bits
};

// Whether the rows are kept as attribute lists as well.
enum class RowListPolicy {
    none,
    when_small,  // unless they would outweigh a bit matrix of the same data by much
    always,      // wherever the attributes fit in 32 bits
};

struct StoreOptions {
    ColumnLayout layout = ColumnLayout::by_cost;
    RowListPolicy row_lists = RowListPolicy::when_small;
};

// A set of rows: bits over every row (words_per_column words) or ascending row ids. A view;
// it points into the store or into a caller's scratch.
struct RowSet {
    bool is_bits = false;
    std::span<const std::uint64_t> bits;
    std::span<const std::uint32_t> ids;
};

// The caller's reusable buffers for intersections.
struct RowSetScratch {
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> spare_ids;

    std::size_t bytes() const noexcept {
        return words.capacity() * sizeof(std::uint64_t) +
               (ids.capacity() + spare_ids.capacity()) * sizeof(std::uint32_t);
    }
};

class TransactionStore {
  public:
    // Builds the store with `n_cols` columns; indices of `n_cols` or more are ignored, as are
    // repeats within a row. The rows are consumed; rows shared with the caller that are row
    // lists already (32-bit, ascending, in range) stay shared as the store's row lists. Polls
    // `stop` every few thousand rows.
    static TransactionStore from_rows(Transactions rows, std::uint64_t n_cols,
                                      StoreOptions options = {}, const StopCheck& stop = {});

    // Rows that contain every listed attribute (n_rows for an empty list). An index of
    // n_cols or more is a fatal failure.
    std::uint64_t frequency(std::span<const Attribute> items) const;
    std::uint64_t frequency(std::span<const Attribute> items, RowSetScratch& scratch) const;

    // The rows that contain every listed attribute (a non-empty list of checked indices): a
    // column itself, or an intersection in `scratch`, valid until the scratch is used again.
    RowSet rows_of(std::span<const Attribute> items, RowSetScratch& scratch) const;

    // The rows of `rows` that contain `attribute` (checked index).
    std::uint64_t count_in(RowSet rows, Attribute attribute) const;

    // The work, in word steps, of counting `rows` (holding `row_count` rows) against every
    // column from `first` on; comparable with the estimate of counting by rows.
    double column_count_cost(RowSet rows, std::uint64_t row_count, Attribute first) const;

    bool has_row_lists() const noexcept { return !row_starts_.empty() || shared_rows_; }
    // Average attributes per row (below n_cols), for choosing between counting by row and by
    // column.
    double mean_row_length() const noexcept { return mean_row_length_; }

    // Adds 1 to counts[a] for every attribute a > `after` of every row of `rows`, and appends
    // to `touched` each attribute whose count leaves 0, in the order met. Needs the row lists.
    void count_attributes_after(RowSet rows, Attribute after, std::span<std::uint64_t> counts,
                                std::vector<Attribute>& touched) const;
    // The same into 32-bit counts, for counts that stay below 2^32: on data of millions of
    // attributes the counts are read and written at random, and half the bytes miss the caches
    // less often.
    void count_attributes_after(RowSet rows, Attribute after, std::span<std::uint32_t> counts,
                                std::vector<Attribute>& touched) const;

    // For every row and every attribute a of it with slots[a] below `slot_count`, adds 1 to
    // counts[slots[a] * n_cols + b] for each attribute b > a of the row: the pair counts of
    // many attributes in one pass over the rows, where counting each by its rows would reach
    // every row once per attribute. Needs the row lists; `slots` has n_cols entries and
    // `counts` slot_count * n_cols. Polls `stop` every few thousand rows.
    void count_pairs_of(std::span<const std::uint32_t> slots, std::uint32_t slot_count,
                        std::span<std::uint32_t> counts, const StopCheck& stop = {}) const;

    // The column itself (checked index).
    RowSet column(Attribute attribute) const;
    bool is_dense(Attribute attribute) const noexcept;

    std::size_t words_per_column() const noexcept { return words_per_column_; }

    // Heap bytes of the columns and supports, and of the row lists; reserved room included.
    std::size_t column_bytes() const noexcept;
    std::size_t row_list_bytes() const noexcept;
    std::size_t bytes() const noexcept { return column_bytes() + row_list_bytes(); }

    // supports[a]: rows that contain attribute a.
    std::vector<std::uint64_t> supports;
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;

  private:
    template <class Count>
    void count_after(RowSet rows, Attribute after, std::span<Count> counts,
                     std::vector<Attribute>& touched) const;
    void check_attribute(Attribute attribute) const;
    std::span<const std::uint64_t> dense_words(Attribute attribute) const noexcept;
    std::span<const std::uint32_t> sparse_ids(Attribute attribute) const noexcept;
    void lay_out_columns(ColumnLayout layout);
    void build_bits_directly(const Transactions& rows, const StopCheck& stop);

    std::size_t words_per_column_ = 0;
    // Every column bits (data too large for 32-bit ids): column a is words_[a * wpc, ...).
    bool all_bits_ = false;
    // dense_rank_[a]: dense columns below a; column a is dense when dense_rank_[a + 1] is
    // larger, and its bits are words_[dense_rank_[a] * wpc, ...). Empty when all_bits_.
    std::vector<std::uint32_t> dense_rank_;
    std::vector<std::uint64_t> words_;
    // Sparse column a is ids_[id_starts_[a], id_starts_[a + 1]); dense columns hold none.
    std::vector<std::uint64_t> id_starts_;
    std::vector<std::uint32_t> ids_;
    // Row r is row_attributes_[row_starts_[r], row_starts_[r + 1]), ascending; both empty
    // when the store keeps no row lists.
    std::vector<std::uint32_t> row_attributes_;
    std::vector<std::size_t> row_starts_;
    // Or the caller's own rows, where they are these lists already (32-bit, each ascending
    // without repeats, every attribute a column): shared, not copied.
    std::shared_ptr<const CompactRows> shared_rows_;
    double mean_row_length_ = 0.0;
};

}  // namespace varnica
