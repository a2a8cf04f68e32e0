// The solver's open list: queued states ordered by bound, in the binary heap's tie order.
//
// The heap moves entries at every level of every push and pop, so it holds only what the
// order needs (the bound, the orientation flag and where the state is); the states stay put
// in a pool whose freed slots are reused. Entries compare exactly as whole nodes would, so
// nodes leave in the same order as from a heap of nodes.
#pragma once

#include <cstddef>
#include <optional>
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
        heap_.push(Entry{node.bound, node.is_decreasing, slot});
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
