// Transaction data as it arrives from the caller: sparse rows of attribute indices.
//
// Rows are stored back to back in one array (compressed sparse rows) rather than one array
// per row: converting millions of Python rows then costs no allocation per row. Order and
// repeats within a row do not matter to any consumer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace varnica {

using Attribute = std::uint64_t;

class Transactions {
  public:
    Transactions() { row_ends_.reserve(1); }
    // Takes rows already laid out back to back: row r ends at items[row_ends[r]].
    Transactions(std::vector<Attribute> items, std::vector<std::size_t> row_ends)
        : items_(std::move(items)), row_ends_(std::move(row_ends)) {}

    void reserve_rows(std::size_t rows) { row_ends_.reserve(rows); }
    void reserve_items(std::size_t items) { items_.reserve(items); }

    // Appends one item to the row being built; `end_row()` closes it.
    void push_item(Attribute attribute) { items_.push_back(attribute); }
    void end_row() { row_ends_.push_back(items_.size()); }

    // Appends a whole row.
    void add_row(std::span<const Attribute> row) {
        items_.insert(items_.end(), row.begin(), row.end());
        end_row();
    }

    std::size_t n_rows() const noexcept { return row_ends_.size(); }
    std::size_t n_items() const noexcept { return items_.size(); }

    std::span<const Attribute> row(std::size_t r) const noexcept {
        const std::size_t begin = r == 0 ? 0 : row_ends_[r - 1];
        return {items_.data() + begin, row_ends_[r] - begin};
    }

    std::span<const Attribute> items() const noexcept { return items_; }

  private:
    std::vector<Attribute> items_;
    std::vector<std::size_t> row_ends_;
};

}  // namespace varnica
