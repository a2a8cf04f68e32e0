// The rule search of the package's own engine: the driver's search, told how many threads it may
// use, observable while it runs, and stoppable from another thread.
//
// The search runs on the thread that calls `run_engine_search` and on helper threads it starts;
// it never blocks on its caller. Where every generalisation is tested, or none, every thread
// pops, expands and offers; under the cached test the calling thread commits every state in the
// solver's order and the helpers prepare states ahead of it. Another thread (the binding's
// supervisor, which holds the interpreter) watches `EngineControl`: it reads the progress that the
// search publishes, and asks for an interruption (the call then throws Interrupted) or for the end
// of the time allowed (the call then returns the rules found so far, marked incomplete). The rules
// of a completed search are those of one thread (under the cached test, those of
// `find_rules_from_data`) for the same arguments, whatever the number of threads; only the
// counters may differ where the test is not the cached one (see docs/architecture.md for why).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "matrix/transactions.hpp"
#include "measures/measures.hpp"
#include "platform/thread_team.hpp"
#include "rules/child_counter.hpp"
#include "rules/count_exchange.hpp"
#include "rules/driver.hpp"
#include "rules/rule.hpp"
#include "rules/varnica_problem.hpp"

namespace varnica {

// What the search has done so far, published every few states.
struct EngineProgress {
    std::uint64_t states_expanded = 0;
    std::uint64_t open_states = 0;
    std::uint64_t rules_kept = 0;
    // The threshold the search prunes by (the solver's, or where every generalisation is tested
    // the tighter of it and the rule set's), internal scale.
    double threshold = std::numeric_limits<double>::infinity();
    double best_open_bound = std::numeric_limits<double>::infinity();  // +inf: nothing queued
};

// The meeting point of a running search and the thread that watches it.
class EngineControl {
  public:
    enum class Request : int { none = 0, interrupt = 1, time_up = 2 };

    void request(Request request) noexcept {
        int expected = static_cast<int>(Request::none);
        request_.compare_exchange_strong(expected, static_cast<int>(request),
                                         std::memory_order_acq_rel);
    }
    Request requested() const noexcept {
        return static_cast<Request>(request_.load(std::memory_order_acquire));
    }

    void publish(const EngineProgress& progress) noexcept;
    EngineProgress progress() const;

    // Called once by the thread that ran the search, when it has returned or thrown.
    void mark_finished();
    // Waits until the search has finished or `seconds` have passed; whether it has finished.
    bool wait_finished_for(double seconds);

  private:
    std::atomic<int> request_{static_cast<int>(Request::none)};
    mutable std::mutex lock_;
    std::condition_variable finished_signal_;
    bool finished_ = false;
    EngineProgress progress_;
};

struct EngineCounters {
    std::uint64_t states_expanded = 0;
    std::uint64_t states_queued_max = 0;  // the open list at its largest
    std::uint64_t rules_offered = 0;      // rules that passed every test and reached the rule set
    // Where a parallel search's time goes: states whose work a worker had done by their turn,
    // and turns at which the committer waited for a worker still at it (the committer did the
    // work of the other expanded states itself).
    std::uint64_t states_prepared_ahead = 0;
    std::uint64_t waits = 0;
    // Heap bytes, reserved room included: the transaction store; the open list (its heap and
    // state pool) at its largest; the memos and caches at the end.
    std::uint64_t store_bytes = 0;
    std::uint64_t queue_bytes_max = 0;
    std::uint64_t memo_bytes = 0;
};

struct EngineResult {
    std::vector<Rule> rules;  // best first
    bool completed = false;   // false: ended by the time limit, the rules found so far
    EngineCounters counters;
};

// A search on a thread of its own, for a caller that watches it through `control()` (the
// binding's supervisor): `task(control)` gives the result, and `result()`, once `wait()` has
// returned, gives it or rethrows what the search threw. A search whose result is never taken is
// asked to stop and waited for when its owner goes, so no thread of it outlives the owner. One
// that takes its counts from `exchange` tells it when it has ended, and closes it first when
// abandoned, so that no search thread waits for counts that will never come.
class BackgroundSearch {
  public:
    template <class Task>
    BackgroundSearch(Task task, CountExchange* exchange) : exchange_(exchange) {
        team_.start([this, task = std::move(task)]() mutable {
            const Finished finished(*this);
            result_ = task(control_);
        });
    }
    BackgroundSearch(const BackgroundSearch&) = delete;
    BackgroundSearch& operator=(const BackgroundSearch&) = delete;
    ~BackgroundSearch() {
        abandon();
        wait();
    }

    EngineControl& control() noexcept { return control_; }
    // Unless the result was taken: closes the exchange and asks the search to stop.
    void abandon() noexcept {
        if (taken_) {
            return;
        }
        if (exchange_ != nullptr) {
            exchange_->close();
        }
        control_.request(EngineControl::Request::interrupt);
    }
    void wait() noexcept { team_.wait(); }
    bool taken() const noexcept { return taken_; }
    // After wait(): the result, or what the search threw.
    EngineResult result() {
        taken_ = true;
        team_.join();
        return std::move(*result_);
    }

  private:
    // Tells the watcher, and the exchange, that the search has returned or thrown.
    struct Finished {
        explicit Finished(BackgroundSearch& of) noexcept : search(of) {}
        Finished(const Finished&) = delete;
        Finished& operator=(const Finished&) = delete;
        ~Finished() {
            search.control_.mark_finished();
            if (search.exchange_ != nullptr) {
                search.exchange_->finish();
            }
        }
        BackgroundSearch& search;
    };

    EngineControl control_;
    CountExchange* exchange_ = nullptr;
    std::optional<EngineResult> result_;
    bool taken_ = false;
    ThreadTeam team_;  // last: starts once everything it uses exists
};

// The whole search with `threads` threads in all (at least 1; the caller's thread counts as
// one). Throws what `find_rules_from_data` throws, and Interrupted when interruption is asked.
EngineResult run_engine_search(Transactions data, RuleSearchArguments arguments,
                               std::size_t threads, EngineControl& control,
                               SearchTuning tuning = build_tuning);
// The same search with every count from `source` (of `source->n_rows()` rows and its supports);
// a source that takes forecasts is told, every few states, what the states near the top of the
// open list will ask. Its rules are those of the data the source counts from.
EngineResult run_engine_search(std::unique_ptr<CountSource> source, RuleSearchArguments arguments,
                               std::size_t threads, EngineControl& control,
                               SearchTuning tuning = build_tuning);
// The same with the measures of the source's rows given (for example over checkpoints of the
// log-factorial table, where the rows are too many for the full one).
EngineResult run_engine_search(std::unique_ptr<CountSource> source, Measures measures,
                               RuleSearchArguments arguments, std::size_t threads,
                               EngineControl& control, SearchTuning tuning = build_tuning);

}  // namespace varnica
