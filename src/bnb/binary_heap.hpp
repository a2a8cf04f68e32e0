// The one priority queue of the system: an array binary heap with fixed rules for ties.
//
// The collector's kept results, the solver's open list and the rule set are all this heap,
// each with its own priority. Which of several entries of equal priority comes out first
// decides which states the search expands first and so which rules it reports on ties; the
// two rules below fix that order completely. The standard heap algorithms order equal
// entries differently and are not used.
//
//   push: append the entry; while it is not the root and has strictly higher priority than
//         its parent, move it up one level.
//   pop:  take out the root; move the last entry into the root position; walk it down to a
//         leaf without comparing it, at each level into the child of higher priority (the
//         right child when both are of equal priority, the left one when it is the only
//         child); then move it up while it has strictly higher priority than its parent.
//
// The root is at position 0 and the children of position i at 2i + 1 and 2i + 2.
// `HigherPriority(a, b)` answers whether a has strictly higher priority than b; entries that
// it cannot order either way (a value that is not a number, say) count as equal. The entries
// live in a vector, or in any array type with the same few members (the open list keeps its
// entries in blocks); where they live plays no part in the order.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"

namespace varnica {

template <class T, class HigherPriority, class Storage = std::vector<T>>
class BinaryHeap {
  public:
    explicit BinaryHeap(HigherPriority higher = {}) : higher_(std::move(higher)) {}

    void reserve(std::size_t entries) { entries_.reserve(entries); }

    std::size_t size() const noexcept { return entries_.size(); }
    std::size_t capacity() const noexcept { return entries_.capacity(); }
    const Storage& storage() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }

    // The entry of highest priority; the heap must not be empty (checked).
    const T& top() const { return checked_at(entries_, 0); }

    void push(T entry) {
        entries_.push_back(std::move(entry));
        sift_up(entries_.size() - 1);
    }

    // Takes out the entry of highest priority, or nothing when the heap is empty.
    std::optional<T> pop() {
        if (entries_.empty()) {
            return std::nullopt;
        }
        T last = std::move(entries_.back());
        entries_.pop_back();
        if (entries_.empty()) {
            return last;
        }
        T root = std::move(entries_[0]);
        // Walking down without comparing the moved entry costs one comparison per level
        // instead of two; most moved entries belong near a leaf anyway.
        const std::size_t end = entries_.size();
        std::size_t hole = 0;
        std::size_t child = 1;
        while (child + 1 < end) {
            prefetch_below(child, end);
            if (!higher_(entries_[child], entries_[child + 1])) {
                ++child;  // the right child on equal priority
            }
            entries_[hole] = std::move(entries_[child]);
            hole = child;
            child = 2 * hole + 1;
        }
        if (child + 1 == end) {
            entries_[hole] = std::move(entries_[child]);
            hole = child;
        }
        entries_[hole] = std::move(last);
        sift_up(hole);
        return root;
    }

    // The entries in storage order.
    std::span<const T> entries() const noexcept requires std::same_as<Storage, std::vector<T>> {
        return entries_;
    }
    // The entry at one position of the storage order, writable for fields that take no part in
    // the order (changing one that does breaks the heap); `position` must be below size().
    T& entry_unordered(std::size_t position) noexcept { return entries_[position]; }

    // Consumes the heap, giving its entries in storage order.
    std::vector<T> take_entries() && requires std::same_as<Storage, std::vector<T>> {
        return std::move(entries_);
    }

  private:
    // A large heap's lower levels lie outside the processor's caches, and the walk down would
    // wait for each level's pair of children in turn. The walk goes on into one of the two
    // entries at `child` and `child + 1`, so the pairs it can reach two levels further down
    // (positions 4 child + 3 to 4 child + 10, consecutive) are asked for now: their loads
    // overlap the comparisons of the levels between. A prefetch changes no entry and no
    // order. (Inlined by force: a prefetch has no effect the compiler sees, so a call to a
    // function that does nothing else counts as one without effects, and is dropped.)
    [[gnu::always_inline]] void prefetch_below(std::size_t child, std::size_t end) const noexcept {
        const std::size_t first = 4 * child + 3;
        if (first >= end) {
            return;
        }
        // One entry per cache line's width of entries, and the last, so no line is left out.
        constexpr std::size_t stride = sizeof(T) >= 64 ? 1 : 64 / sizeof(T);
        const std::size_t last = std::min(first + 7, end - 1);
        for (std::size_t i = first; i < last; i += stride) {
            __builtin_prefetch(&entries_[i]);
        }
        __builtin_prefetch(&entries_[last]);
    }

    void sift_up(std::size_t position) {
        if (position == 0) {
            return;
        }
        T moving = std::move(entries_[position]);
        while (position > 0) {
            const std::size_t parent = (position - 1) / 2;
            if (!higher_(moving, entries_[parent])) {
                break;
            }
            entries_[position] = std::move(entries_[parent]);
            position = parent;
        }
        entries_[position] = std::move(moving);
    }

    Storage entries_;
    [[no_unique_address]] HigherPriority higher_;
};

}  // namespace varnica
