// The solver's open list: queued states ordered by bound, in the binary heap's tie order.
//
// The heap moves entries at every level of every push and pop, so it holds only what the
// order needs (the bound, the orientation flag and where the state is); the states stay put
// in a pool whose freed slots are reused. Entries compare exactly as whole nodes would, so
// nodes leave in the same order as from a heap of nodes.
#pragma once

#include <cstddef>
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
            states_.push_back(std::move(node.state));
        } else {
            slot = free_slots_.back();
            states_[slot] = std::move(node.state);
            free_slots_.pop_back();
        }
        heap_.push(Entry{node.bound, node.is_decreasing, false, slot});
    }

    // The node of smallest bound (largest for one that is not decreasing), if any.
    std::optional<Node<S, V>> pop() {
        std::optional<Entry> entry = heap_.pop();
        if (!entry) {
            return std::nullopt;
        }
        Node<S, V> node{std::move(checked_at(states_, entry->slot)), entry->bound,
                        entry->is_decreasing};
        free_slots_.push_back(entry->slot);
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
            if (!entries[i].visited) {
                entries[i].visited = true;
                visit(states_[entries[i].slot], entries[i].bound);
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
    struct Entry {
        V bound;
        bool is_decreasing;
        bool visited;  // by visit_new_at_top; no part of the order
        std::size_t slot;
    };
    // Smaller bound, higher priority (mirrored for an entry that is not decreasing); the
    // left-hand entry's flag decides.
    struct HigherPriority {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.is_decreasing ? a.bound < b.bound : a.bound > b.bound;
        }
    };

    BinaryHeap<Entry, HigherPriority> heap_;
    std::vector<S> states_;
    std::vector<std::size_t> free_slots_;
};

}  // namespace varnica
