// The rows of the bit matrix as ascending attribute lists, for counting the children of a
// state that holds few rows.
//
// Branching a state by column costs one AND-and-count of a whole column per candidate
// attribute, however few rows the state holds. On sparse data most states hold few rows, and
// counting the attributes of just those rows is far cheaper: the state's row set is scanned
// once, and each of its rows adds one to the count of every attribute it holds. Both ways give
// the same exact counts.
//
// The lists are built from the matrix (the caller's rows are gone by then) and only when they
// are small: attributes are stored in 32 bits, and the lists are not made for data dense
// enough that they would outweigh the matrix itself by much, where counting by column wins
// anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "matrix/bit_matrix.hpp"

namespace varnica {

class RowLists {
  public:
    // Empty lists (`available()` false) when the data are too dense or too wide for them.
    static RowLists from_matrix(const BitMatrix& matrix, bool even_if_dense = false);

    bool available() const noexcept { return available_; }

    // Average attributes per row, for choosing between counting by row and by column.
    double mean_row_length() const noexcept { return mean_row_length_; }

    // Adds 1 to counts[a] for every attribute a > `after` of every row set in `rows` (a row
    // set of the matrix's words per column), and appends to `touched` each attribute whose
    // count leaves 0, in the order met.
    void count_attributes_after(std::span<const std::uint64_t> rows, Attribute after,
                                std::span<std::uint64_t> counts,
                                std::vector<Attribute>& touched) const;

    // Heap bytes held, reserved room included.
    std::size_t bytes() const noexcept {
        return attributes_.capacity() * sizeof(std::uint32_t) +
               row_starts_.capacity() * sizeof(std::size_t);
    }

  private:
    bool available_ = false;
    double mean_row_length_ = 0.0;
    std::vector<std::uint32_t> attributes_;  // all rows back to back, each ascending
    std::vector<std::size_t>
        row_starts_;  // row r is attributes_[row_starts_[r], row_starts_[r + 1])
};

}  // namespace varnica
