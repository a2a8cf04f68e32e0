// The open list of a parallel best-first search: lanes of open lists, each behind its own lock.
//
// A relaxed priority queue for many threads. A pop takes the better top of two lanes picked at
// random (each lane's size and best bound are copied into atomics under its lock and read
// without it), and falls back to every lane in turn, so that the states leave close to the order
// of their bounds while the threads seldom meet at one lock; a caller pushes the children of one
// expansion into one lane together, where they share their parent's family record. With one lane
// and one thread it is the open list itself. The ties between lanes are broken by chance, so it
// serves only a search whose answer does not depend on the order of expansion.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bnb/open_list.hpp"

namespace varnica {

// The next number of a thread's sequence for picking lanes (splitmix64).
inline std::uint64_t next_random(std::uint64_t& seed) noexcept {
    std::uint64_t z = (seed += 0x9e3779b97f4a7c15U);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9U;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebU;
    return z ^ (z >> 31);
}

// The caller's `pending` counts the states queued in every lane and those popped whose expansion
// has not ended; a pop that empties a lane takes its states off the count.
template <class S, std::floating_point V>
class LanedOpenList {
  public:
    using Queue = OpenList<S, V>;
    using QueuedNode = Node<S, V>;

    explicit LanedOpenList(std::size_t lanes) {
        lanes_.reserve(lanes);
        for (std::size_t i = 0; i < lanes; ++i) {
            lanes_.push_back(std::make_unique<Lane>());
        }
    }

    std::size_t lanes() const noexcept { return lanes_.size(); }

    // Queues the nodes in `lane`, in order, and empties `nodes`.
    void push(std::size_t lane, std::vector<QueuedNode>& nodes) {
        Lane& at = *lanes_[lane];
        const std::lock_guard hold(at.lock);
        for (QueuedNode& node : nodes) {
            at.queue.push(std::move(node));
        }
        at.publish();
        nodes.clear();
    }

    // A node whose bound is not worse than `threshold`, or none when no lane holds one. A lane
    // whose best bound is worse than the threshold holds nothing that any later threshold
    // could take (thresholds only tighten), and is emptied.
    std::optional<QueuedNode> pop(std::uint64_t& seed, const V& threshold,
                                  std::atomic<std::int64_t>& pending) {
        std::vector<QueuedNode> one;
        if (pop_some(seed, threshold, pending, 1, one) == 0) {
            return std::nullopt;
        }
        return std::move(one.front());
    }

    // Up to `most` nodes of one lane, as pop() takes them, appended to `out`; how many.
    std::size_t pop_some(std::uint64_t& seed, const V& threshold,
                         std::atomic<std::int64_t>& pending, std::size_t most,
                         std::vector<QueuedNode>& out) {
        const std::size_t n = lanes_.size();
        for (std::size_t attempt = 0; attempt < 2 * n; ++attempt) {
            Lane& a = *lanes_[next_random(seed) % n];
            Lane& b = *lanes_[next_random(seed) % n];
            const bool a_empty = a.size.load(std::memory_order_relaxed) == 0;
            const bool b_empty = b.size.load(std::memory_order_relaxed) == 0;
            if (a_empty && b_empty) {
                continue;
            }
            Lane& chosen = a_empty ? b
                                   : (b_empty ? a
                                              : (b.top.load(std::memory_order_relaxed) <
                                                         a.top.load(std::memory_order_relaxed)
                                                     ? b
                                                     : a));
            std::unique_lock hold(chosen.lock, std::try_to_lock);
            if (!hold.owns_lock()) {
                continue;
            }
            if (const std::size_t taken = take(chosen, threshold, pending, most, out)) {
                return taken;
            }
        }
        // Every lane in turn, waiting for its lock: a state queued anywhere is found.
        for (const std::unique_ptr<Lane>& lane : lanes_) {
            if (lane->size.load(std::memory_order_relaxed) == 0) {
                continue;
            }
            const std::lock_guard hold(lane->lock);
            if (const std::size_t taken = take(*lane, threshold, pending, most, out)) {
                return taken;
            }
        }
        return 0;
    }

    // For the progress: states queued, and the best bound among them (+inf: none).
    std::size_t size() const noexcept {
        std::size_t total = 0;
        for (const std::unique_ptr<Lane>& lane : lanes_) {
            total += lane->size.load(std::memory_order_relaxed);
        }
        return total;
    }
    V best_bound() const noexcept {
        V best = std::numeric_limits<V>::infinity();
        for (const std::unique_ptr<Lane>& lane : lanes_) {
            if (lane->size.load(std::memory_order_relaxed) != 0) {
                best = std::min(best, lane->top.load(std::memory_order_relaxed));
            }
        }
        return best;
    }
    // Bytes held by every lane's queue (each read under its lock).
    std::size_t bytes() const {
        std::size_t total = 0;
        for (const std::unique_ptr<Lane>& lane : lanes_) {
            const std::lock_guard hold(lane->lock);
            total += lane->queue.bytes();
        }
        return total;
    }

  private:
    struct alignas(64) Lane {
        mutable std::mutex lock;
        Queue queue;
        // Copies of the queue's size and best bound, written under the lock, read without it.
        std::atomic<std::size_t> size{0};
        std::atomic<V> top{std::numeric_limits<V>::infinity()};

        void publish() noexcept {
            size.store(queue.size(), std::memory_order_relaxed);
            top.store(queue.top_bound().value_or(std::numeric_limits<V>::infinity()),
                      std::memory_order_relaxed);
        }
    };

    // Under the lane's lock.
    static std::size_t take(Lane& lane, const V& threshold, std::atomic<std::int64_t>& pending,
                            std::size_t most, std::vector<QueuedNode>& out) {
        std::size_t taken = 0;
        while (taken < most) {
            const std::optional<V> top = lane.queue.top_bound();
            if (!top) {
                break;
            }
            if (*top > threshold) {
                pending.fetch_sub(static_cast<std::int64_t>(lane.queue.size()),
                                  std::memory_order_acq_rel);
                lane.queue = Queue();
                break;
            }
            out.push_back(std::move(*lane.queue.pop()));
            ++taken;
        }
        lane.publish();
        return taken;
    }

    std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace varnica
