#include "rules/engine_search.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "bnb/open_list.hpp"
#include "bnb/result_collector.hpp"
#include "platform/fatal.hpp"
#include "platform/stop.hpp"
#include "rules/rule_set.hpp"

namespace varnica {

void EngineControl::publish(const EngineProgress& progress) noexcept {
    const std::lock_guard hold(lock_);
    progress_ = progress;
}

EngineProgress EngineControl::progress() const {
    const std::lock_guard hold(lock_);
    return progress_;
}

void EngineControl::mark_finished() {
    {
        const std::lock_guard hold(lock_);
        finished_ = true;
    }
    finished_signal_.notify_all();
}

bool EngineControl::wait_finished_for(double seconds) {
    std::unique_lock hold(lock_);
    return finished_signal_.wait_for(hold, std::chrono::duration<double>(seconds),
                                     [this] { return finished_; });
}

namespace {

// Conversions and long loops outside the solver stop on either request; the solver tells the
// two apart.
void stop_on_any_request(void* context) {
    if (static_cast<const EngineControl*>(context)->requested() != EngineControl::Request::none) {
        throw Interrupted();
    }
}

// States between two publications of the progress: a publication takes a lock that the
// watching thread holds only to copy the record.
constexpr std::uint64_t publish_interval = 64;

}  // namespace

namespace {

// The loop of BestFirstSolver::search, step for step (the same pops, threshold reads,
// evaluations, branchings and pushes in the same order), with the control's requests and the
// progress between steps.
EngineResult search_problem(VarnicaProblem& problem, std::size_t q, double initial_threshold,
                            EngineControl& control) {
    using S = VarnicaState;
    EngineResult result;
    ResultCollector<S, double> collector(q, initial_threshold, true);
    OpenList<S, double> queue;
    for (S& root : problem.initial_states()) {
        const double bound = problem.bound(root);
        queue.push(Node<S, double>{std::move(root), bound, true});
    }
    result.completed = true;
    EngineCounters& counters = result.counters;
    counters.states_queued_max = queue.size();
    const auto publish = [&] {
        EngineProgress progress;
        progress.states_expanded = counters.states_expanded;
        progress.open_states = queue.size();
        progress.rules_kept = problem.rule_set()->lock()->size();
        progress.threshold = collector.threshold();
        progress.best_open_bound =
            queue.top_bound().value_or(std::numeric_limits<double>::infinity());
        control.publish(progress);
    };
    publish();
    while (auto popped = queue.pop()) {
        Node<S, double> node = std::move(*popped);
        const double thr = collector.threshold();
        if (node.bound > thr) {
            break;
        }
        const EngineControl::Request request = control.requested();
        if (request == EngineControl::Request::interrupt) {
            throw Interrupted();
        }
        if (request == EngineControl::Request::time_up) {
            result.completed = false;
            break;
        }
        ++counters.states_expanded;
        if (counters.states_expanded % publish_interval == 0) {
            publish();
        }
        if (const std::optional<double> value = problem.evaluate(node.state, thr)) {
            collector.add(S(node.state), *value);
        }
        for (S& child : problem.branch(node.state, thr)) {
            const double bound = problem.bound(child);
            if (bound > thr) {
                continue;
            }
            queue.push(Node<S, double>{std::move(child), bound, true});
        }
        if (queue.size() > counters.states_queued_max) {
            counters.states_queued_max = queue.size();
        }
    }
    publish();

    RuleSet rules = take_back(problem.release_rule_set());
    counters.rules_offered = rules.offered();
    result.rules = std::move(rules).into_sorted_rules();
    return result;
}

}  // namespace

EngineResult run_engine_search(Transactions data, RuleSearchArguments arguments,
                               std::size_t threads, EngineControl& control, SearchTuning tuning) {
    if (threads == 0) {
        fatal("a search needs at least one thread");
    }
    const StopCheck stop(&stop_on_any_request, &control);
    const double initial_threshold = rule_search_threshold(arguments);
    const auto q = static_cast<std::size_t>(arguments.q);
    try {
        VarnicaProblem problem =
            make_rule_search_problem(std::move(data), std::move(arguments), tuning, stop);
        return search_problem(problem, q, initial_threshold, control);
    } catch (const Interrupted&) {
        if (control.requested() != EngineControl::Request::time_up) {
            throw;
        }
        return EngineResult{};  // out of time before the search began: nothing, incomplete
    }
}

}  // namespace varnica
