// The solver's open list: queued states ordered by bound, in the binary heap's tie order.
//
// The heap moves entries at every level of every push and pop, so it holds only what the
// order needs (the bound, the orientation flag and where the state is, packed beside the bound
// in 16 bytes for a double); the states stay put in a pool whose freed slots are reused.
// Entries compare exactly as whole nodes would, so nodes leave in the same order as from a heap
// of nodes. A search may start with millions of roots (every attribute of one very long
// transaction): `push_all` takes the caller's array of them as the pool itself, instead of
// copying it into a pool grown by doubling while the array is still held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bnb/binary_heap.hpp"
#include "platform/fatal.hpp"

namespace varnica {

template <class S, class V>
struct Node {
    S state;
    V bound;
    bool is_decreasing;
};

template <class S, class V>
class OpenList {
  public:
    void push(Node<S, V> node) {
        std::size_t slot = 0;
        if (free_slots_.empty()) {
            slot = states_.size();
            check_slot(slot);
            states_.push_back(std::move(node.state));
        } else {
            slot = free_slots_.back();
            states_[slot] = std::move(node.state);
            free_slots_.pop_back();
        }
        heap_.push(Entry(node.bound, node.is_decreasing, slot));
    }

    // Queues every state in order with the bound that bound_of(state) gives, called in that
    // order: the same heap and the same slots as a push of each in turn. An empty list takes
    // `states` as its pool, with the heap reserved for exactly that many entries.
    template <class BoundOf>
    void push_all(std::vector<S> states, BoundOf&& bound_of, bool is_decreasing) {
        if (!states_.empty()) {
            for (S& state : states) {
                const V bound = bound_of(std::as_const(state));
                push(Node<S, V>{std::move(state), bound, is_decreasing});
            }
            return;
        }
        free_slots_.clear();
        if (!states.empty()) {
            check_slot(states.size() - 1);
        }
        states_ = std::move(states);
        heap_.reserve(states_.size());
        for (std::size_t slot = 0; slot < states_.size(); ++slot) {
            heap_.push(Entry(bound_of(std::as_const(states_[slot])), is_decreasing, slot));
        }
    }

    // The node of smallest bound (largest for one that is not decreasing), if any.
    std::optional<Node<S, V>> pop() {
        std::optional<Entry> entry = heap_.pop();
        if (!entry) {
            return std::nullopt;
        }
        Node<S, V> node{std::move(checked_at(states_, entry->slot())), entry->bound,
                        entry->is_decreasing()};
        free_slots_.push_back(entry->slot());
        return node;
    }

    std::size_t size() const noexcept { return heap_.size(); }

    // Calls visit(state, bound) once for each state that reaches one of the first `count`
    // positions of the heap, where the next to leave are (whatever the tie order, the n-th
    // node to leave sits at one of the first 2^n - 1 positions): a state already visited there
    // is not visited again. The visit may change the state but not its order.
    template <class Visit>
    void visit_new_at_top(std::size_t count, Visit&& visit) {
        const std::span<Entry> entries = heap_.entries_unordered();
        for (std::size_t i = 0; i < count && i < entries.size(); ++i) {
            if (!entries[i].visited()) {
                entries[i].mark_visited();
                visit(states_[entries[i].slot()], entries[i].bound);
            }
        }
    }

    // The bound of the node that pop() would give next, if any.
    std::optional<V> top_bound() const {
        if (heap_.empty()) {
            return std::nullopt;
        }
        return heap_.top().bound;
    }

    // Bytes held by the heap and the pool, reserved room included (for profiling).
    std::size_t bytes() const noexcept {
        return heap_.capacity() * sizeof(Entry) + states_.capacity() * sizeof(S) +
               free_slots_.capacity() * sizeof(std::size_t);
    }

  private:
    // The slot in the low bits of one word, the two flags in its top bits.
    static constexpr std::uint64_t kDecreasingBit = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kVisitedBit = std::uint64_t{1} << 62;
    static constexpr std::uint64_t kSlotMask = kVisitedBit - 1;

    struct Entry {
        Entry(V b, bool decreasing, std::size_t slot)
            : bound(std::move(b)),
              slot_and_flags(static_cast<std::uint64_t>(slot) | (decreasing ? kDecreasingBit : 0)) {
        }
        bool is_decreasing() const noexcept { return (slot_and_flags & kDecreasingBit) != 0; }
        // Set by visit_new_at_top; no part of the order.
        bool visited() const noexcept { return (slot_and_flags & kVisitedBit) != 0; }
        void mark_visited() noexcept { slot_and_flags |= kVisitedBit; }
        std::size_t slot() const noexcept {
            return static_cast<std::size_t>(slot_and_flags & kSlotMask);
        }

        V bound;
        std::uint64_t slot_and_flags;
    };
    // Smaller bound, higher priority (mirrored for an entry that is not decreasing); the
    // left-hand entry's flag decides.
    struct HigherPriority {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.is_decreasing() ? a.bound < b.bound : a.bound > b.bound;
        }
    };

    // A pool of 2^62 states cannot exist; the check keeps the flags out of the slot all the
    // same.
    static void check_slot(std::size_t slot) {
        if (static_cast<std::uint64_t>(slot) > kSlotMask) {
            fatal("the open list's pool has run out of slot numbers");
        }
    }

    BinaryHeap<Entry, HigherPriority> heap_;
    std::vector<S> states_;
    std::vector<std::size_t> free_slots_;
};

}  // namespace varnica
