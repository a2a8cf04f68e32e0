// One thread's queue in a best-first search on several threads: its handle on the shared laned
// open list, for BestFirstSolver::run.
//
// Every thread of the search holds one, over the same lanes and the same count of pending
// states (queued anywhere, or popped and not yet expanded or dropped). A pop takes the next of
// the states that the thread popped together, or a few more from a lane, each not worse than
// the threshold it is given; a state popped earlier and worse than a later threshold is dropped.
// Nothing to pop with states still pending means another thread may yet queue some: the thread
// waits and tries again; the search is over when no state is pending. The children of one
// expansion go to one lane, picked at random.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bnb/laned_open_list.hpp"
#include "bnb/open_list.hpp"
#include "platform/backoff.hpp"

namespace varnica {

template <class S, std::floating_point V>
class LanedQueue {
  public:
    using Lanes = LanedOpenList<S, V>;
    using Popped = typename OpenList<S, V>::Popped;

    // `batch` states at most taken from a lane at once (one: the order of bounds, with one lane).
    LanedQueue(Lanes& lanes, std::atomic<std::int64_t>& pending, std::uint64_t seed,
               std::size_t batch)
        : lanes_(lanes), pending_(pending), seed_(seed), batch_(batch) {}

    std::optional<Popped> pop(const V& threshold) {
        while (next_ < popped_.size()) {
            typename Lanes::QueuedNode& node = popped_[next_++];
            if (node.bound > threshold) {
                dropped();
                continue;
            }
            idle_.reset();
            return Popped{std::move(node), false};
        }
        popped_.clear();
        next_ = 0;
        if (lanes_.pop_some(seed_, threshold, pending_, batch_, popped_) == 0) {
            return std::nullopt;
        }
        idle_.reset();
        next_ = 1;
        return Popped{std::move(popped_.front()), false};
    }

    // Whether nothing is pending on any thread: once a pop has found nothing, the search is over.
    bool drained() const noexcept { return pending_.load(std::memory_order_acquire) == 0; }
    void wait() { idle_.wait(); }

    // The state popped last is not expanded.
    void dropped() noexcept { pending_.fetch_sub(1, std::memory_order_acq_rel); }

    // The state popped last is expanded: its children not worse than `threshold` are queued, in
    // order, in one lane.
    void queue_children(std::span<S> children, std::span<const V> bounds, const V& threshold) {
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (bounds[i] > threshold) {
                continue;
            }
            made_.push_back(typename Lanes::QueuedNode{std::move(children[i]), bounds[i], true});
        }
        if (!made_.empty()) {
            // The children are counted in before another thread can pop them: were they counted
            // after, that thread could expand or drop them first, bring the count to zero while
            // this one's parent is still in it, and let an idle thread take the search as over.
            pending_.fetch_add(static_cast<std::int64_t>(made_.size()), std::memory_order_acq_rel);
            lanes_.push(next_random(seed_) % lanes_.lanes(), made_);
        }
        pending_.fetch_sub(1, std::memory_order_acq_rel);  // the parent, once its children are in
    }

    std::size_t size() const noexcept { return lanes_.size(); }
    std::size_t bytes() const { return lanes_.bytes(); }

  private:
    Lanes& lanes_;
    std::atomic<std::int64_t>& pending_;
    std::uint64_t seed_;
    const std::size_t batch_;
    // The states popped together; those before `next_` have left.
    std::vector<typename Lanes::QueuedNode> popped_;
    std::size_t next_ = 0;
    std::vector<typename Lanes::QueuedNode> made_;
    Backoff idle_{std::chrono::microseconds(20)};
};

}  // namespace varnica
