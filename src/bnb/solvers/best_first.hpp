// Best-first branch-and-bound over any SearchProblem.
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
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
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

        std::size_t expansions = 0;
        while (auto popped = queue.pop()) {
            Node<S, V> node = std::move(*popped);
            const V thr = collector->threshold();
            if (exceeds(node.bound, thr)) {
                break;
            }
            if (++expansions % stop_poll_interval == 0) {
                stop.poll();
            }
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
            using Clock = std::chrono::steady_clock;
            const auto seconds_since = [](Clock::time_point t) {
                return std::chrono::duration<double>(Clock::now() - t).count();
            };
            VARNICA_COUNT(expanded_states, 1);
            auto phase = Clock::now();
#endif
            std::optional<V> value;
            if constexpr (ThresholdAwareEvaluation<P, S, V>) {
                value = problem.evaluate(node.state, thr);
            } else {
                value = problem.evaluate(node.state);
            }
            if (value) {
                collector->add(S(node.state), *value);
            }
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
            VARNICA_COUNT(seconds_evaluate, seconds_since(phase));
            phase = Clock::now();
            auto children = branch(problem, node.state, thr);
            VARNICA_COUNT(seconds_branch, seconds_since(phase));
            VARNICA_COUNT(children_made, children.size());
            phase = Clock::now();
#else
            auto children = branch(problem, node.state, thr);
#endif
            for (S& child : children) {
                if (exceeds(problem.bound(child), thr)) {
                    continue;
                }
                // The bound is deterministic; asking again keeps the queue's contract with
                // the problem simple, and the rule search answers repeats from a memo.
                const V bound = problem.bound(child);
                queue.push(Node<S, V>{std::move(child), bound, true});
            }
            VARNICA_RAISE_TO(queue_peak_nodes, queue.size());
            VARNICA_RAISE_TO(queue_bytes, queue.bytes());
            VARNICA_COUNT(seconds_bound, seconds_since(phase));
        }

        std::unique_ptr<ResultCollector<S, V>> sole = collector.take_if_sole();
        if (!sole) {
            fatal(
                "the result collector, expected to be held by the solver alone, is still "
                "shared");
        }
        return std::move(*sole).into_sorted_vec();
    }

  private:
    template <class P, class S, class V>
    static std::vector<S> branch(const P& problem, const S& state, const V& threshold) {
        if constexpr (ThresholdAwareBranching<P, S, V>) {
            return problem.branch(state, threshold);
        } else {
            return problem.branch(state);
        }
    }

    template <class V>
    static bool exceeds(const V& bound, const V& threshold) {
        return bound > threshold;
    }
};

}  // namespace varnica
