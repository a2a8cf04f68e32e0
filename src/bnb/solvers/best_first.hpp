// Best-first branch-and-bound: the one loop of every search in the tree, over any SearchProblem
// and, through an expander, over a problem whose states are expanded with the help of workers.
//
// The solver always expands the queued node of smallest bound, records the values the
// problem reports in a ResultCollector, and stops as soon as the smallest bound left exceeds
// the collector's threshold. Lower values are better throughout (`is_decreasing` is true in
// every collector and node it makes).
//
//   queue every root with its bound (no threshold test)
//   while a node can be popped:
//       thr = collector.threshold()
//       if node.bound > thr: stop            -- every queued bound is at least as large
//       if evaluate(node) gives v: collector.add(copy of node.state, v)
//           (evaluate(node, thr) for a problem that takes the threshold)
//       for child in branch(node), in order:     (branch(node, thr) for a problem that takes it)
//           if bound(child) <= thr: queue child with bound(child)   -- thr read before add
//   return the collector's results, best first
//
// Pruning is non-strict: a bound equal to the threshold is still expanded or queued. A bound
// that is not a number neither stops the search nor drops a child. Nodes of equal bound leave
// the queue in the order that the heap rules give (roots in order first, then each node's
// surviving children in branch order). The solver polls `stop` every few hundred expansions;
// whatever it throws unwinds the search and releases every queued state.
//
// `run` is that loop with the expansion of a state handed to an expander and the open list to a
// queue policy. On one thread over the open list (OrderedQueue) it is the loop above; the
// expander may take work that other threads did ahead of the state's turn (the engine's
// workers) and may look at the open list before each pop to hand states out. On several threads
// each runs it over its own handle on shared lanes (LanedQueue), with an expander of its own and
// one collector between them: a state popped worse than the threshold is dropped rather than
// ending the search, which ends when no thread has a state left. `search` runs it with the
// expander that calls the problem's own operations, on the calling thread alone.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bnb/open_list.hpp"
#include "bnb/result_collector.hpp"
#include "bnb/search_problem.hpp"
#include "platform/fatal.hpp"
#include "platform/search_stats.hpp"
#include "platform/shared_owner.hpp"
#include "platform/stop.hpp"

#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
#include <chrono>
#endif

namespace varnica {

// What an expander made of one popped state: nothing (the state is dropped unexpanded), or its
// value, if any, and its children with their bounds, in the order to queue them. The children
// stay the expander's until the next expansion; the loop moves from them the ones it queues.
template <class S, class V>
struct Expansion {
    bool expanded = false;
    std::optional<V> value;
    std::span<S> children;
    std::span<const V> bounds;
};

// The open list of a search on one thread as BestFirstSolver::run's queue: the states leave in
// the order of their bounds, so the first one worse than the threshold ends the search (every
// one queued is at least as bad).
template <class S, class V>
class OrderedQueue {
  public:
    using Popped = typename OpenList<S, V>::Popped;

    explicit OrderedQueue(OpenList<S, V>& list) noexcept : list_(list) {}

    OpenList<S, V>& list() noexcept { return list_; }

    std::optional<Popped> pop(const V& threshold) {
        const std::optional<V> top = list_.top_bound();
        if (!top || *top > threshold) {
            return std::nullopt;
        }
        return list_.pop_marked();
    }
    static bool drained() noexcept { return true; }
    static void wait() noexcept {}
    static void dropped() noexcept {}

    void queue_children(std::span<S> children, std::span<const V> bounds, const V& threshold) {
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (bounds[i] > threshold) {
                continue;
            }
            list_.push(Node<S, V>{std::move(children[i]), bounds[i], true});
        }
    }

    std::size_t size() const noexcept { return list_.size(); }
    std::size_t bytes() const noexcept { return list_.bytes(); }

  private:
    OpenList<S, V>& list_;
};

class BestFirstSolver {
  public:
    static constexpr std::size_t stop_poll_interval = 256;

    template <class P>
    requires SearchProblem<P, typename P::State, typename P::Value>
    static std::vector<ResultNode<typename P::State, typename P::Value>> search(
        const P& problem, std::size_t max_k, typename P::Value initial_threshold,
        const StopCheck& stop = {}) {
        using S = typename P::State;
        using V = typename P::Value;

        // Only this function ever holds the collector; the shared handle keeps the take-back
        // at the end an explicit, checked step.
        auto collector = SharedOwner<ResultCollector<S, V>>::make(max_k, initial_threshold, true);
        OpenList<S, V> queue;

        if constexpr (VisitsRoots<P, S>) {
            problem.for_each_root([&](S root) {
                const V bound = problem.bound(std::as_const(root));
                queue.push(Node<S, V>{std::move(root), bound, true});
            });
        } else {
            queue.push_all(
                problem.initial_states(), [&](const S& root) { return problem.bound(root); }, true);
        }

        ProblemExpander<P> expander(problem);
        OrderedQueue<S, V> ordered(queue);
        run(expander, ordered, *collector, stop);

        std::unique_ptr<ResultCollector<S, V>> sole = collector.take_if_sole();
        if (!sole) {
            fatal(
                "the result collector, expected to be held by the solver alone, is still "
                "shared");
        }
        return std::move(*sole).into_sorted_vec();
    }

    // The loop over `queue` (its roots queued), with each popped state expanded by `expander`:
    //   expander.before_pop(queue)        -- before each pop (hand-outs, forecasts)
    //   expander.threshold(collector)     -- the threshold to prune by
    //   expander.go_on()                  -- false ends the search at once; it may throw
    //   expander.expand(popped, thr)      -- an Expansion (popped as OpenList::pop_marked gives)
    //   expander.kept(state)              -- what the collector keeps beside a value
    //   expander.after(expansion, collector, queue)  -- once the children are queued
    // and the queue a policy:
    //   queue.pop(thr)                    -- the next state not worse than thr, or none
    //   queue.drained()                   -- after none: whether the search is over
    //   queue.wait()                      -- after none, not drained: before popping again
    //   queue.dropped()                   -- the state popped last is not expanded
    //   queue.queue_children(children, bounds, thr)  -- those not worse than thr, in order
    // OrderedQueue is the open list on one thread, in the solver's order, where nothing to pop
    // ends the search; LanedQueue is one thread's handle on lanes shared by several threads,
    // each running this loop with an expander of its own over one shared collector.
    template <class Expander, class Queue, class Collector>
    static void run(Expander& expander, Queue& queue, Collector& collector, const StopCheck& stop) {
        std::size_t expansions = 0;
        for (;;) {
            expander.before_pop(queue);
            const auto thr = expander.threshold(std::as_const(collector));
            auto popped = queue.pop(thr);
            if (!popped) {
                if (queue.drained() || !expander.go_on()) {
                    break;
                }
                queue.wait();
                continue;
            }
            if (!expander.go_on()) {
                break;
            }
            if (++expansions % stop_poll_interval == 0) {
                stop.poll();
            }
            auto expansion = expander.expand(*popped, thr);
            if (!expansion.expanded) {
                queue.dropped();
                continue;
            }
            if (expansion.value) {
                collector.add(expander.kept(popped->node.state), *expansion.value);
            }
            queue.queue_children(expansion.children, expansion.bounds, thr);
            expander.after(expansion, std::as_const(collector), queue);
        }
    }

  private:
    // The expansion by the problem's own operations, on the calling thread.
    template <class P>
    class ProblemExpander {
        using S = typename P::State;
        using V = typename P::Value;

      public:
        explicit ProblemExpander(const P& problem) : problem_(problem) {}

        void before_pop(const OrderedQueue<S, V>& /*queue*/) const noexcept {}
        template <class Collector>
        V threshold(const Collector& collector) const {
            return collector.threshold();
        }
        bool go_on() const noexcept { return true; }
        S kept(const S& state) const { return S(state); }

        Expansion<S, V> expand(const typename OpenList<S, V>::Popped& popped, const V& thr) {
            const S& state = popped.node.state;
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
            using Clock = std::chrono::steady_clock;
            const auto seconds_since = [](Clock::time_point t) {
                return std::chrono::duration<double>(Clock::now() - t).count();
            };
            VARNICA_COUNT(expanded_states, 1);
            auto phase = Clock::now();
#endif
            Expansion<S, V> expansion;
            expansion.expanded = true;
            if constexpr (ThresholdAwareEvaluation<P, S, V>) {
                expansion.value = problem_.evaluate(state, thr);
            } else {
                expansion.value = problem_.evaluate(state);
            }
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
            VARNICA_COUNT(seconds_evaluate, seconds_since(phase));
            phase = Clock::now();
#endif
            if constexpr (ThresholdAwareBranching<P, S, V>) {
                children_ = problem_.branch(state, thr);
            } else {
                children_ = problem_.branch(state);
            }
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
            VARNICA_COUNT(seconds_branch, seconds_since(phase));
            VARNICA_COUNT(children_made, children_.size());
            phase_ = Clock::now();
#endif
            bounds_.clear();
            for (const S& child : children_) {
                bounds_.push_back(problem_.bound(child));
            }
            expansion.children = children_;
            expansion.bounds = bounds_;
            return expansion;
        }

        template <class Collector>
        void after(const Expansion<S, V>& /*expansion*/, const Collector& /*collector*/,
                   const OrderedQueue<S, V>& queue) const {
            VARNICA_RAISE_TO(queue_peak_nodes, queue.size());
            VARNICA_RAISE_TO(queue_bytes, queue.bytes());
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
            VARNICA_COUNT(
                seconds_bound,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - phase_).count());
#endif
            (void)queue;
        }

      private:
        const P& problem_;
        std::vector<S> children_;
        std::vector<V> bounds_;
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
        std::chrono::steady_clock::time_point phase_;
#endif
    };
};

}  // namespace varnica
