// The top-k result collector of the branch-and-bound engine and its moving threshold.
//
// The collector keeps the best `max_k` results offered to it and derives from them the
// threshold that drives the solver's pruning: while it is filling, a result needs only to
// reach the fixed initial threshold (equality enters); once it is full, a result must beat
// the worst kept value strictly, and that worst value is the threshold. So the threshold only
// ever moves toward better values.
//
// With `is_decreasing` true lower values are better (the only orientation the solver uses);
// with false every comparison is mirrored. The kept results sit in a binary heap whose top is
// the worst kept value, behind a reader-writer lock: `add` writes, `threshold` reads, and the
// three fixed fields are read without the lock, so a value that cannot enter costs no
// locking.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "bnb/binary_heap.hpp"

namespace varnica {

// Reserving room for every result up front is the point of a top-k collector, but a caller's
// `max_k` can be far larger than anything a search finds; past this many entries the heap
// grows as results arrive instead.
inline constexpr std::size_t collector_reservation_cap = 4096;

template <class S, class V>
struct HeapNode {
    S state;
    V value;
    bool is_decreasing;
};

template <class S, class V>
struct ResultNode {
    S state;
    V value;
};

template <class S, class V>
class ResultCollector {
  public:
    ResultCollector(std::size_t max_k, V initial_threshold, bool is_decreasing)
        : max_k_(max_k), initial_threshold_(initial_threshold), is_decreasing_(is_decreasing) {
        heap_.reserve(std::min(max_k, collector_reservation_cap));
    }

    ResultCollector(const ResultCollector&) = delete;
    ResultCollector& operator=(const ResultCollector&) = delete;

    // Offers a result; a rejected state is released at once. A value that is not a number
    // never enters.
    void add(S state, V value) {
        if (!reaches(value, initial_threshold_)) {
            return;
        }
        std::unique_lock hold(lock_);
        if (heap_.size() < max_k_) {
            heap_.push(HeapNode<S, V>{std::move(state), value, is_decreasing_});
            return;
        }
        if (max_k_ == 0) {
            return;
        }
        if (better(value, heap_.top().value)) {
            heap_.pop();
            heap_.push(HeapNode<S, V>{std::move(state), value, is_decreasing_});
        }
    }

    // The value a new result has to beat: the initial threshold while filling, the worst kept
    // value once full. A collector of capacity 0 keeps nothing, so it answers the most
    // demanding value there is and a solver stops at once.
    V threshold() const {
        if (max_k_ == 0) {
            return most_demanding();
        }
        std::shared_lock hold(lock_);
        if (heap_.size() < max_k_) {
            return initial_threshold_;
        }
        return heap_.top().value;
    }

    // The kept results, best first; entries of equal value come in the reverse of the order
    // in which the heap gives them up.
    std::vector<ResultNode<S, V>> into_sorted_vec() && {
        std::vector<ResultNode<S, V>> sorted;
        sorted.reserve(heap_.size());
        while (auto node = heap_.pop()) {
            sorted.push_back(ResultNode<S, V>{std::move(node->state), node->value});
        }
        std::reverse(sorted.begin(), sorted.end());
        return sorted;
    }

    std::size_t max_k() const noexcept { return max_k_; }
    V initial_threshold() const noexcept { return initial_threshold_; }
    bool is_decreasing() const noexcept { return is_decreasing_; }

  private:
    struct HigherPriority {
        // The worse value has the higher priority, so the top is the worst kept result. The
        // left-hand entry's flag decides.
        bool operator()(const HeapNode<S, V>& a, const HeapNode<S, V>& b) const {
            return a.is_decreasing ? a.value > b.value : a.value < b.value;
        }
    };

    bool reaches(V value, V limit) const {
        return is_decreasing_ ? value <= limit : value >= limit;
    }
    bool better(V value, V other) const { return is_decreasing_ ? value < other : value > other; }

    V most_demanding() const {
        if constexpr (std::numeric_limits<V>::has_infinity) {
            const V infinity = std::numeric_limits<V>::infinity();
            return is_decreasing_ ? -infinity : infinity;
        } else {
            return is_decreasing_ ? std::numeric_limits<V>::lowest()
                                  : std::numeric_limits<V>::max();
        }
    }

    mutable std::shared_mutex lock_;
    BinaryHeap<HeapNode<S, V>, HigherPriority> heap_;
    const std::size_t max_k_;
    const V initial_threshold_;
    const bool is_decreasing_;
};

}  // namespace varnica
