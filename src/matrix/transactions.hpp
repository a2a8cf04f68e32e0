// Transaction data as it arrives from the caller: sparse rows of attribute indices.
//
// Rows are stored back to back in one array (compressed sparse rows) rather than one array
// per row: converting millions of Python rows then costs no allocation per row. Order and
// repeats within a row do not matter to any consumer.
//
// Rows that a reader made natively are kept as `CompactRows`, immutable and shared: their ids
// take 32 bits each wherever every id fits (half the memory of 64-bit ids), and a search takes
// them by reference to the same array the caller holds, so they are never copied on the way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace varnica {

using Attribute = std::uint64_t;

// Calls visit(r, ids of row r) for every row of ids laid out back to back, row r ending at
// ids[row_ends[r]].
template <class Id, class Visit>
void for_each_csr_row(std::span<const Id> ids, std::span<const std::size_t> row_ends,
                      Visit&& visit) {
    std::size_t begin = 0;
    for (std::size_t r = 0; r < row_ends.size(); ++r) {
        visit(r, ids.subspan(begin, row_ends[r] - begin));
        begin = row_ends[r];
    }
}

// Immutable rows of ids in 32 bits when the largest fits, in 64 otherwise.
class CompactRows {
  public:
    CompactRows() = default;
    // Takes rows laid out back to back (row r ends at ids[row_ends[r]]); narrows the ids to 32
    // bits when every one fits.
    CompactRows(std::vector<std::uint64_t> ids, std::vector<std::size_t> row_ends);
    CompactRows(std::vector<std::uint32_t> ids, std::vector<std::size_t> row_ends);

    std::size_t n_rows() const noexcept { return offsets_.size() - 1; }
    std::size_t n_ids() const noexcept { return wide_ ? wide_ids_.size() : narrow_.size(); }
    bool wide() const noexcept { return wide_; }
    std::span<const std::size_t> row_ends() const noexcept {
        return std::span<const std::size_t>(offsets_).subspan(1);
    }
    // Row r is ids [offsets[r], offsets[r + 1]): n_rows + 1 entries, the first 0.
    std::span<const std::size_t> row_offsets() const noexcept { return offsets_; }
    std::span<const std::uint32_t> narrow_ids() const noexcept { return narrow_; }
    std::span<const std::uint64_t> wide_ids() const noexcept { return wide_ids_; }

    // Row r's first id in the id array.
    std::size_t row_begin(std::size_t r) const noexcept { return offsets_[r]; }
    std::uint64_t id(std::size_t position) const noexcept {
        return wide_ ? wide_ids_[position] : narrow_[position];
    }

    // visit(ids, row_ends) with the ids in their own width.
    template <class Visit>
    decltype(auto) visit(Visit&& visit) const {
        if (wide_) {
            return std::forward<Visit>(visit)(wide_ids(), row_ends());
        }
        return std::forward<Visit>(visit)(narrow_ids(), row_ends());
    }

    template <class Visit>
    void for_each_row(Visit&& visit) const {
        this->visit([&](auto ids, std::span<const std::size_t> ends) {
            for_each_csr_row(ids, ends, visit);
        });
    }

    // Heap bytes, reserved room included.
    std::size_t bytes() const noexcept {
        return narrow_.capacity() * sizeof(std::uint32_t) +
               wide_ids_.capacity() * sizeof(std::uint64_t) +
               offsets_.capacity() * sizeof(std::size_t);
    }

    friend bool operator==(const CompactRows& a, const CompactRows& b) noexcept;

  private:
    bool wide_ = false;
    std::vector<std::uint32_t> narrow_;
    std::vector<std::uint64_t> wide_ids_;
    std::vector<std::size_t> offsets_ = {0};
};

class Transactions {
  public:
    Transactions() { row_ends_.reserve(1); }
    // Takes rows already laid out back to back: row r ends at items[row_ends[r]].
    Transactions(std::vector<Attribute> items, std::vector<std::size_t> row_ends)
        : items_(std::move(items)), row_ends_(std::move(row_ends)) {}
    // Reads rows that others hold too; such transactions are not appended to.
    explicit Transactions(std::shared_ptr<const CompactRows> shared) : shared_(std::move(shared)) {}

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

    std::size_t n_rows() const noexcept { return shared_ ? shared_->n_rows() : row_ends_.size(); }
    std::size_t n_items() const noexcept { return shared_ ? shared_->n_ids() : items_.size(); }
    // The rows shared with others, if these transactions read such rows.
    const std::shared_ptr<const CompactRows>& shared() const noexcept { return shared_; }

    // Calls visit(r, row r) for every row in order; a row is a span of 32- or 64-bit
    // attributes (the visitor takes either).
    template <class Visit>
    void for_each_row(Visit&& visit) const {
        if (shared_) {
            shared_->for_each_row(visit);
            return;
        }
        for_each_csr_row(std::span<const Attribute>(items_),
                         std::span<const std::size_t>(row_ends_), visit);
    }

  private:
    std::vector<Attribute> items_;
    std::vector<std::size_t> row_ends_;
    std::shared_ptr<const CompactRows> shared_;
};

}  // namespace varnica
