// Column-wise bit matrix of the transaction data.
//
// Every statistic the rule search and the Tarone correction need is a count of rows: the
// support of one attribute, or the frequency of a set of attributes. The matrix keeps one bit
// column per attribute (bit r of a column is set when row r holds the attribute), so the
// frequency of a set is the population count of the AND of its columns. Columns are
// ceil(n_rows / 64) words long, row r is bit (r mod 64) of word r / 64, and the bits past
// n_rows in the last word are always zero, so columns combine word by word. The matrix is
// immutable once built and may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "matrix/transactions.hpp"
#include "platform/stop.hpp"

namespace varnica {

class BitMatrix {
  public:
    // Builds the matrix with `n_cols` columns; indices of `n_cols` or more are ignored, as are
    // repeats within a row. The rows are consumed. Polls `stop` every few thousand indices
    // and every million words zeroed or counted.
    static BitMatrix from_rows(Transactions rows, std::uint64_t n_cols, const StopCheck& stop = {});

    // Rows that contain every listed attribute (n_rows for an empty list). An index of
    // n_cols or more is a fatal failure.
    std::uint64_t frequency(std::span<const Attribute> items) const;

    // The same count, using caller-owned scratch of words_per_column() words so that hot
    // loops allocate nothing.
    std::uint64_t frequency(std::span<const Attribute> items,
                            std::span<std::uint64_t> scratch) const;

    // The words of one column (checked index).
    std::span<const std::uint64_t> column(Attribute attribute) const;

    std::size_t words_per_column() const noexcept { return words_per_column_; }

    // Heap bytes of the columns and supports.
    std::size_t bytes() const noexcept {
        return words_.capacity() * sizeof(std::uint64_t) +
               supports.capacity() * sizeof(std::uint64_t);
    }

    // supports[a]: rows that contain attribute a.
    std::vector<std::uint64_t> supports;
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;

  private:
    std::size_t words_per_column_ = 0;
    // All columns back to back: column a is words_[a * words_per_column_, ...).
    std::vector<std::uint64_t> words_;
};

}  // namespace varnica
