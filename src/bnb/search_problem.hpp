// The interface between a branch-and-bound solver and the problem it searches.
//
// A problem over states S with values V offers the roots of its search tree, an optimistic
// bound for a state and everything below it, the children of a state, and the value of a
// state itself (or none). The solver holds the problem read-only and calls these directly:
// the problem type is a template parameter, so nothing dispatches at run time. Orientation is
// fixed by the solver; with lower-is-better a bound is a lower bound on every value below.
#pragma once

#include <concepts>
#include <optional>
#include <vector>

namespace varnica {

// `bound` must be deterministic: the solver may compute it more than once for one state.
// `evaluate` is called once for every state that the solver expands, before `branch`; it may
// change what the problem reaches through its own lock-guarded handles, nothing else.
template <class P, class S, class V>
concept SearchProblem = requires(const P& problem, const S& state) {
    { problem.initial_states() } -> std::same_as<std::vector<S>>;
    { problem.bound(state) } -> std::same_as<V>;
    { problem.branch(state) } -> std::same_as<std::vector<S>>;
    { problem.evaluate(state) } -> std::same_as<std::optional<V>>;
};

// A problem may also take the solver's threshold at the time of the call:
// `evaluate(state, threshold)` must give what `evaluate(state)` gives whenever that is a value
// at least as good as the threshold; otherwise it may give nothing or any value worse than the
// threshold, since the collector ignores both alike. A problem can then skip work that only
// tells apart values the solver would throw away.
template <class P, class S, class V>
concept ThresholdAwareEvaluation = requires(const P& problem, const S& state, const V& threshold) {
    { problem.evaluate(state, threshold) } -> std::same_as<std::optional<V>>;
};

// Likewise `branch(state, threshold)` may leave out children whose bound is worse than the
// threshold, which the solver would drop unqueued; the others come in `branch(state)`'s order.
template <class P, class S, class V>
concept ThresholdAwareBranching = requires(const P& problem, const S& state, const V& threshold) {
    { problem.branch(state, threshold) } -> std::same_as<std::vector<S>>;
};

// A problem may also hand out its roots one at a time, `for_each_root(visit)` calling
// visit(root) for the roots of `initial_states()` in its order: the solver then queues each as
// it comes instead of holding every root in an array beside the queue.
template <class P, class S>
concept VisitsRoots = requires(const P& problem, void (*visit)(S)) {
    problem.for_each_root(visit);
};

}  // namespace varnica
