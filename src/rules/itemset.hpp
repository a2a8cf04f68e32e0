// The attributes of one search state, kept inside the state for the usual short itemsets, and
// the state itself (the itemset with its frequency).
//
// The search makes a state for every candidate child and drops most of them at once, and a
// large open queue is released in one go when a search ends or is interrupted. A heap array
// per state would cost an allocation and a free for each of them, so up to kInlineItems
// attributes live in the state itself and only longer itemsets use the heap.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "matrix/transactions.hpp"

namespace varnica {

class Itemset {
  public:
    static constexpr std::size_t kInlineItems = 6;

    Itemset() = default;
    Itemset(std::initializer_list<Attribute> items) { assign(items); }
    explicit Itemset(std::span<const Attribute> items) { assign(items); }

    // The items followed by one more attribute.
    static Itemset extended(std::span<const Attribute> items, Attribute last) {
        Itemset result;
        result.reserve(items.size() + 1);
        for (const Attribute item : items) {
            result.push_back(item);
        }
        result.push_back(last);
        return result;
    }

    void push_back(Attribute attribute) {
        if (size_ < kInlineItems) {
            inline_[size_] = attribute;
        } else {
            if (size_ == kInlineItems) {
                overflow_.assign(inline_.begin(), inline_.end());
            }
            overflow_.push_back(attribute);
        }
        ++size_;
    }

    void reserve(std::size_t size) {
        if (size > kInlineItems) {
            overflow_.reserve(size);
        }
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const Attribute* data() const noexcept {
        return size_ <= kInlineItems ? inline_.data() : overflow_.data();
    }
    const Attribute* begin() const noexcept { return data(); }
    const Attribute* end() const noexcept { return data() + size_; }
    Attribute operator[](std::size_t i) const noexcept { return data()[i]; }
    Attribute back() const noexcept { return data()[size_ - 1]; }

    operator std::span<const Attribute>() const noexcept { return {data(), size_}; }
    std::vector<Attribute> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const Itemset& a, const Itemset& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    template <class Items>
    void assign(const Items& items) {
        reserve(items.size());
        for (const Attribute item : items) {
            push_back(item);
        }
    }

    std::array<Attribute, kInlineItems> inline_{};
    std::vector<Attribute> overflow_;  // all the items, once there are more than kInlineItems
    std::size_t size_ = 0;
};

// A state of the rule search: an itemset with the number of rows that contain all of it.
struct VarnicaState {
    Itemset items;                // strictly ascending, never empty
    std::uint64_t frequency = 0;  // rows that contain every attribute of `items`

    bool operator==(const VarnicaState&) const = default;
};

}  // namespace varnica
