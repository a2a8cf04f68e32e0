#include "rules/engine_search.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "bnb/binary_heap.hpp"
#include "bnb/laned_open_list.hpp"
#include "bnb/laned_queue.hpp"
#include "bnb/open_list.hpp"
#include "bnb/result_collector.hpp"
#include "bnb/solvers/best_first.hpp"
#include "measures/measures.hpp"
#include "platform/backoff.hpp"
#include "platform/fatal.hpp"
#include "platform/stop.hpp"
#include "platform/thread_team.hpp"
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

// How far down the open list's heap a search over a forecasting count source looks ahead, and
// the children of one prepared state whose own counts are asked ahead: every one where they are
// at most kForecastAllChildren or the data has at most kForecastAllChildrenWidth attributes,
// else the best kForecastBestChildren. On data that narrow nearly every state asked ahead is
// expanded, and asking a state's children a few at a time doubled the round trips. Every state
// asked ahead that the search never expands costs a count of its rows on every shard; on wide data
// most of a root's hundreds of children are never expanded, and looking further or at more of them
// saved a few round trips for several times the counting (see bench/PERF.md).
constexpr std::size_t kForecastHorizon = 1024;
constexpr std::size_t kForecastAllChildren = 64;
constexpr std::size_t kForecastAllChildrenWidth = 128;
constexpr std::size_t kForecastBestChildren = 4;

// The committer hands states out to workers only where their preparation takes longer than
// this on average over the last kCostWindow states prepared: the hand-over (a job per state,
// its table entry, the wait) costs the committer about a microsecond a state, and cheap
// states go faster on the committer alone (chess at l_max 5 takes 0.4 us a state: with
// workers, several times slower; retail at l_max 3 takes 25 us a state: with workers, 2.5 times
// faster on 4 threads; see bench/PERF.md).
constexpr double kHandOverPaysAbove = 10e-6;
constexpr std::size_t kCostWindow = 256;

// The bytes that the workers' prepared states may hold while they wait for their turn. On wide
// data a frequent root's preparation holds its pairs by the million, and a few hundred of them
// ahead would hold gigabytes; past this, the workers wait and the committer prepares its own.
constexpr std::size_t kPreparedAheadBudget = std::size_t{512} << 20;

}  // namespace

namespace {

// The progress of a search with this open list and collector, for the watching thread.
template <class Queue, class Collector>
void publish_progress(EngineControl& control, const EngineCounters& counters, const Queue& queue,
                      const VarnicaProblem& problem, const Collector& collector) {
    EngineProgress progress;
    progress.states_expanded = counters.states_expanded;
    progress.open_states = queue.size();
    progress.rules_kept = problem.rule_set()->lock()->size();
    // The one the search prunes by: where a root's pairs' rules are offered as it is expanded,
    // the collector hears no value of theirs and lags the rule set.
    progress.threshold = problem.pruning_threshold(collector.threshold());
    progress.best_open_bound = queue.top_bound().value_or(std::numeric_limits<double>::infinity());
    control.publish(progress);
}

// Whether the search goes on to expand one more state: throws Interrupted when asked to, and
// marks the result incomplete when the time is up.
bool go_on(const EngineControl& control, EngineResult& result) {
    const EngineControl::Request request = control.requested();
    if (request == EngineControl::Request::interrupt) {
        throw Interrupted();
    }
    if (request == EngineControl::Request::time_up) {
        result.completed = false;
        return false;
    }
    return true;
}

// The work of one state prepared ahead of its turn. The committer and the workers agree on who
// does the work through `status`:
//   queued -> taken (a worker prepares it) -> done, or -> dropped (it can never be expanded);
//   queued -> claimed (the committer's turn came first: it prepares the state itself).
struct Job {
    enum Status : int { queued, taken, done, dropped, claimed };

    Job(VarnicaState s, double b) : state(std::move(s)), bound(b) {}

    const VarnicaState state;  // a copy of the queued state
    const double bound;
    std::atomic<int> status{queued};
    // Written by whoever moved the status from queued, read by the committer after `done`.
    StateWork work;
    std::vector<VarnicaState> children;  // made from work.children
    std::vector<double> child_bounds;
    std::size_t held_bytes = 0;  // what the prepared work holds until its turn
    double prepare_seconds = 0.0;
};
using JobRef = std::shared_ptr<Job>;

// The jobs of the states handed out and not yet popped, found by their itemset (the open list
// holds each itemset at most once: every one has a single parent). Only the states near the
// top of the open list ever get a job, so the table stays small; keeping the jobs here rather
// than beside every queued state keeps the open list's entries small.
class JobTable {
  public:
    void add(const JobRef& job) {
        const std::span<const Attribute> items = job->state.items;
        jobs_.emplace(items, job);
    }

    // The job of the state with these items, taken out of the table, or none.
    JobRef take(std::span<const Attribute> items) {
        const auto found = jobs_.find(items);
        if (found == jobs_.end()) {
            return nullptr;
        }
        JobRef job = std::move(found->second);
        jobs_.erase(found);
        return job;
    }

  private:
    struct Hash {
        std::size_t operator()(std::span<const Attribute> items) const noexcept {
            std::uint64_t h = 0x9e3779b97f4a7c15U;
            for (const Attribute a : items) {
                h = (h ^ a) * 0xff51afd7ed558ccdU;
                h ^= h >> 32;
            }
            return static_cast<std::size_t>(h);
        }
    };
    struct Equal {
        bool operator()(std::span<const Attribute> a, std::span<const Attribute> b) const noexcept {
            return std::equal(a.begin(), a.end(), b.begin(), b.end());
        }
    };
    // The keys are the jobs' own copies of the items.
    std::unordered_map<std::span<const Attribute>, JobRef, Hash, Equal> jobs_;
};

// The state's work, with its children made and bounded, ready to queue.
void prepare_state(const VarnicaProblem& problem, const VarnicaState& state,
                   double solver_threshold, double rule_set_threshold, SearchScratch& scratch,
                   StateWork& work, std::vector<VarnicaState>& children,
                   std::vector<double>& child_bounds) {
    problem.prepare(state, solver_threshold, rule_set_threshold, scratch, work);
    children.clear();
    children.reserve(work.children.size());
    for (const ChildCount& child : work.children) {
        children.push_back(
            VarnicaState{Itemset::extended(state.items, child.attribute), child.frequency});
    }
    child_bounds.assign(work.child_bounds.begin(), work.child_bounds.end());
    // The children that the solver will queue are asked for now, with their siblings, rather
    // than one round trip each when they reach the top of the open list: all of them, or the
    // best by bound where there are many. On wide data a root queues hundreds of children, most
    // of which the search never expands; the look-ahead along the open list asks for those that
    // come near its top.
    if (problem.counter().takes_forecasts()) {
        std::vector<std::size_t> queued;
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (!(child_bounds[i] > solver_threshold)) {
                queued.push_back(i);
            }
        }
        if (queued.size() > kForecastAllChildren &&
            problem.counter().supports().size() > kForecastAllChildrenWidth) {
            const auto by_bound = [&](std::size_t a, std::size_t b) {
                return child_bounds[a] < child_bounds[b] ||
                       (child_bounds[a] == child_bounds[b] && a < b);
            };
            std::nth_element(queued.begin(), queued.begin() + kForecastBestChildren, queued.end(),
                             by_bound);
            queued.resize(kForecastBestChildren);
        }
        CountForecast forecast;
        for (const std::size_t i : queued) {
            problem.forecast(children[i], forecast);
        }
        if (!forecast.empty()) {
            problem.counter().forecast(forecast);
        }
    }
}

// The heap bytes that a prepared job holds until the committer takes its work.
std::size_t held_bytes(const Job& job) noexcept {
    const StateWork& work = job.work;
    return work.candidates.capacity() * sizeof(RuleCandidate) +
           work.children.capacity() * sizeof(ChildCount) +
           work.child_bounds.capacity() * sizeof(double) +
           work.child_rules.capacity() * sizeof(ChildRule) +
           job.children.capacity() * sizeof(VarnicaState) +
           job.child_bounds.capacity() * sizeof(double);
}

// The jobs that the committer has handed out, in the order handed out (best first, roughly),
// and the bytes that the prepared ones hold until their turn.
class JobPool {
  public:
    void push_all(std::vector<JobRef>& jobs) {
        if (jobs.empty()) {
            return;
        }
        const std::lock_guard hold(lock_);
        for (JobRef& job : jobs) {
            jobs_.push_back(std::move(job));
        }
        size_.store(jobs_.size(), std::memory_order_release);
        jobs.clear();
    }

    std::size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }

    // The oldest job, if any. Workers poll: waking a sleeping thread would be a system call on
    // the committer's path.
    JobRef take() {
        if (size_.load(std::memory_order_acquire) == 0) {
            return nullptr;
        }
        const std::lock_guard hold(lock_);
        if (jobs_.empty()) {
            return nullptr;
        }
        JobRef job = std::move(jobs_.front());
        jobs_.pop_front();
        size_.store(jobs_.size(), std::memory_order_release);
        return job;
    }

    // Whether the prepared jobs waiting for their turn hold more than the workers may add to.
    bool over_budget() const noexcept {
        return held_.load(std::memory_order_relaxed) > kPreparedAheadBudget;
    }
    void hold(std::size_t bytes) noexcept { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void release(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  private:
    std::mutex lock_;
    std::deque<JobRef> jobs_;
    std::atomic<std::size_t> size_{0};
    std::atomic<std::size_t> held_{0};
};

// What the committer tells the workers: the thresholds after its last commit. Both only
// tighten, so a worker that reads them is never stricter than the committer at a later turn.
struct PublishedThresholds {
    explicit PublishedThresholds(double initial) : solver(initial), rule_set(initial) {}
    std::atomic<double> solver;
    std::atomic<double> rule_set;
};

double seconds_since(std::chrono::steady_clock::time_point start) noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The workers of one parallel search. Leaving scope, by return or exception, stops them and
// waits for every one.
class WorkerTeam {
  public:
    WorkerTeam(const VarnicaProblem& problem, JobPool& pool, const PublishedThresholds& published,
               std::size_t workers)
        : problem_(problem), pool_(pool), published_(published) {
        try {
            for (std::size_t i = 0; i < workers; ++i) {
                team_.start([this] { work(); });
            }
        } catch (...) {
            stopping_.store(true, std::memory_order_release);
            throw;  // the team waits for the workers started
        }
    }
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;
    ~WorkerTeam() { stopping_.store(true, std::memory_order_release); }

    // Rethrows the first failure of a worker, if any, once every worker has stopped.
    void check() {
        if (team_.failed()) {
            stopping_.store(true, std::memory_order_release);
            team_.join();
        }
    }

  private:
    void work() {
        // Owned here, not only by the loop's `job`: a failure unwinds the loop's scope before
        // the handler below marks the job dropped, and the committer may hold no other owner.
        JobRef current;
        try {
            SearchScratch scratch = problem_.make_scratch();
            // The committer may hand nothing out for long stretches (see kHandOverPaysAbove).
            Backoff idle(std::chrono::milliseconds(1));
            while (!stopping_.load(std::memory_order_acquire)) {
                if (pool_.over_budget()) {
                    idle.wait();
                    continue;
                }
                const JobRef job = pool_.take();
                if (!job) {
                    idle.wait();
                    continue;
                }
                idle.reset();
                int expected = Job::queued;
                if (!job->status.compare_exchange_strong(expected, Job::taken,
                                                         std::memory_order_acq_rel)) {
                    continue;  // the committer came first
                }
                current = job;
                const double solver = published_.solver.load(std::memory_order_acquire);
                const double rule_set = published_.rule_set.load(std::memory_order_acquire);
                if (job->bound > solver) {
                    // Thresholds only tighten: the committer stops before this state.
                    job->status.store(Job::dropped, std::memory_order_release);
                } else {
                    const auto start = std::chrono::steady_clock::now();
                    prepare_state(problem_, job->state, solver, rule_set, scratch, job->work,
                                  job->children, job->child_bounds);
                    job->prepare_seconds = seconds_since(start);
                    // The committer reads the children made from these, not these.
                    std::vector<ChildCount>().swap(job->work.children);
                    std::vector<double>().swap(job->work.child_bounds);
                    job->held_bytes = held_bytes(*job);
                    pool_.hold(job->held_bytes);
                    job->status.store(Job::done, std::memory_order_release);
                }
                current.reset();
            }
        } catch (const std::bad_alloc&) {
            // A worker short of memory (its thread's heap may be all that is short) stops and
            // leaves its states to the committer, which prepares a dropped job itself: the
            // search goes on with fewer threads, its rules the same.
            if (current) {
                current->status.store(Job::dropped, std::memory_order_release);
            }
        } catch (...) {
            if (current) {
                current->status.store(Job::dropped, std::memory_order_release);
            }
            throw;  // kept by the team
        }
    }

    const VarnicaProblem& problem_;
    JobPool& pool_;
    const PublishedThresholds& published_;
    std::atomic<bool> stopping_{false};
    ThreadTeam team_;  // last: started once everything its threads use exists
};

// The expansion of the states of the solver's loop (BestFirstSolver::run), with the pure work of
// the states near the top of the open list done ahead by the workers. Every decision (threshold
// reads, the stop test, the rule tests against the thresholds and the cache, offers, the
// collector, which children are queued and in what order) is made by the loop, on one thread, in
// the solver's order; see docs/architecture.md.
class PreparedAhead {
    using Queue = OrderedQueue<VarnicaState, double>;

  public:
    PreparedAhead(const VarnicaProblem& problem, std::size_t workers, double initial_threshold,
                  EngineControl& control, EngineResult& result)
        : problem_(problem),
          workers_(workers),
          control_(control),
          result_(result),
          published_(initial_threshold),
          scratch_(problem.make_scratch()),
          forecasting_(problem.counter().takes_forecasts()),
          window_states_(problem.tuning().hand_over_by_cost ? 0 : kCostWindow),
          window_start_(std::chrono::steady_clock::now()) {}

    SearchScratch& scratch() noexcept { return scratch_; }

    // How far down the open list's heap states are handed out, and how few jobs left in the
    // pool make the committer look again: the next states to leave the list lie at its top. A
    // source whose counts take a round trip hears what those states will ask, every few pops
    // (and without workers from further down), so that each round trip carries the questions of
    // many states. The workers start, and states are handed out, only while the states'
    // preparations cost enough for the hand-over to pay (see kHandOverPaysAbove): alone, the
    // committer takes the time of its turns (the preparation is most of it); with workers, the
    // preparations' own.
    void before_pop(Queue& queue) {
        if (window_states_ == kCostWindow) {
            const double spent = helping_ > 0 ? window_seconds_ : seconds_since(window_start_);
            const bool pays =
                !problem_.tuning().hand_over_by_cost || spent > kHandOverPaysAbove * kCostWindow;
            if (pays && workers_ > 0 && !team_) {
                team_.emplace(problem_, pool_, published_, workers_);
            }
            helping_ = pays && team_ ? workers_ : 0;
            window_states_ = 0;
            window_seconds_ = 0.0;
            window_start_ = std::chrono::steady_clock::now();
        }
        if (pool_.size() < 4 * helping_ ||
            (forecasting_ && pops_since_visit_ >= kForecastInterval)) {
            pops_since_visit_ = 0;
            const std::size_t horizon =
                forecasting_ && helping_ == 0 ? kForecastHorizon : 64 * helping_;
            queue.list().visit_new_at_top(horizon, [&](const VarnicaState& queued, double bound) {
                if (forecasting_) {
                    problem_.forecast(queued, forecast_);
                }
                if (helping_ > 0) {
                    handed_out_.push_back(std::make_shared<Job>(queued, bound));
                    jobs_.add(handed_out_.back());
                }
            });
            if (!forecast_.empty()) {
                problem_.counter().forecast(forecast_);
                forecast_.clear();
            }
            pool_.push_all(handed_out_);
        }
        ++pops_since_visit_;
    }

    double threshold(const ResultCollector<bool, double>& collector) const {
        return problem_.pruning_threshold(collector.threshold());
    }

    bool go_on() {
        if (!varnica::go_on(control_, result_)) {
            return false;
        }
        if (team_) {
            team_->check();
        }
        return true;
    }

    static bool kept(const VarnicaState& /*state*/) noexcept { return true; }

    Expansion<VarnicaState, double> expand(const Queue::Popped& popped, double thr) {
        const VarnicaState& state = popped.node.state;
        job_ = popped.visited ? jobs_.take(state.items) : nullptr;
        int status = Job::claimed;
        if (job_) {
            status = Job::queued;
            if (!job_->status.compare_exchange_strong(status, Job::claimed,
                                                      std::memory_order_acq_rel)) {
                result_.counters.waits += status == Job::taken ? 1 : 0;
                // The committer is the search's critical path: it spins rather than give its
                // core away, yielding only when a worker takes unusually long.
                for (unsigned spins = 0; status == Job::taken; ++spins) {
                    if (spins % 4096 == 4095) {
                        team_->check();
                        std::this_thread::yield();
                    }
                    status = job_->status.load(std::memory_order_acquire);
                }
            }
        }
        const bool prepared = status == Job::done;
        if (prepared) {
            window_seconds_ += job_->prepare_seconds;
        } else {
            const auto start = helping_ > 0 ? std::chrono::steady_clock::now()
                                            : std::chrono::steady_clock::time_point{};
            prepare_state(problem_, state, thr, published_.rule_set.load(std::memory_order_relaxed),
                          scratch_, work_, children_, child_bounds_);
            if (helping_ > 0) {
                window_seconds_ += seconds_since(start);
            }
        }
        ++window_states_;
        const StateWork& done_work = prepared ? job_->work : work_;
        // Freed with the job once this turn is over; the workers may prepare more meanwhile.
        if (prepared) {
            pool_.release(job_->held_bytes);
        }
        Expansion<VarnicaState, double> expansion;
        // A state that its own counts drop is not expanded.
        if (done_work.turn_bound > thr) {
            return expansion;
        }
        EngineCounters& counters = result_.counters;
        ++counters.states_expanded;
        counters.states_prepared_ahead += prepared ? 1 : 0;
        if (counters.states_expanded % publish_interval == 0) {
            publish_progress(control_, counters, *queue_seen_, problem_, *collector_seen_);
        }
        expansion.expanded = true;
        expansion.value = problem_.commit(state, done_work, thr);
        // Child rules tighten the rule set's threshold with no value of the state's own.
        offered_ = expansion.value || !done_work.child_rules.empty();
        std::vector<VarnicaState>& made = prepared ? job_->children : children_;
        expansion.children = made;
        expansion.bounds = prepared ? job_->child_bounds : child_bounds_;
        return expansion;
    }

    void after(const Expansion<VarnicaState, double>& /*expansion*/,
               const ResultCollector<bool, double>& collector, const Queue& queue) {
        if (offered_) {
            published_.solver.store(problem_.pruning_threshold(collector.threshold()),
                                    std::memory_order_release);
            published_.rule_set.store(problem_.rule_set()->lock()->threshold(),
                                      std::memory_order_release);
        }
        EngineCounters& counters = result_.counters;
        if (queue.size() > counters.states_queued_max) {
            counters.states_queued_max = queue.size();
            counters.queue_bytes_max =
                std::max<std::uint64_t>(counters.queue_bytes_max, queue.bytes());
        }
        job_.reset();
    }

    // The open list and collector that the progress reports on.
    void watch(const OpenList<VarnicaState, double>& queue,
               const ResultCollector<bool, double>& collector) noexcept {
        queue_seen_ = &queue;
        collector_seen_ = &collector;
    }

  private:
    static constexpr std::size_t kForecastInterval = 32;

    const VarnicaProblem& problem_;
    const std::size_t workers_;
    EngineControl& control_;
    EngineResult& result_;
    const OpenList<VarnicaState, double>* queue_seen_ = nullptr;
    const ResultCollector<bool, double>* collector_seen_ = nullptr;
    JobTable jobs_;
    JobPool pool_;
    PublishedThresholds published_;
    SearchScratch scratch_;
    // The committer's own preparations, reused.
    StateWork work_;
    std::vector<VarnicaState> children_;
    std::vector<double> child_bounds_;
    std::vector<JobRef> handed_out_;
    JobRef job_;  // the job of the state being expanded, until its children are queued
    bool offered_ = false;
    const bool forecasting_;
    std::size_t helping_ = 0;
    std::size_t window_states_;
    double window_seconds_ = 0.0;
    std::chrono::steady_clock::time_point window_start_;
    std::size_t pops_since_visit_ = kForecastInterval;
    CountForecast forecast_;
    std::optional<WorkerTeam> team_;  // last: stopped and joined before what its threads use
};

// The solver's loop with the states prepared ahead by `workers` workers.
EngineResult search_in_parallel(VarnicaProblem& problem, std::size_t q, double initial_threshold,
                                std::size_t workers, EngineControl& control) {
    EngineResult result;
    // The collector's states are never read: only its threshold drives the search.
    ResultCollector<bool, double> collector(q, initial_threshold, true);
    OpenList<VarnicaState, double> queue;
    PreparedAhead expander(problem, workers, collector.threshold(), control, result);
    expander.watch(queue, collector);

    // Each root queued as it is made, so that the roots are never held whole beside the queue.
    problem.for_each_root([&](VarnicaState root) {
        const double bound = problem.bound(root.items, root.frequency, expander.scratch());
        queue.push(Node<VarnicaState, double>{std::move(root), bound, true});
    });

    result.completed = true;
    result.counters.states_queued_max = queue.size();
    result.counters.queue_bytes_max = queue.bytes();
    publish_progress(control, result.counters, queue, problem, collector);
    OrderedQueue<VarnicaState, double> ordered(queue);
    BestFirstSolver::run(expander, ordered, collector, StopCheck{});
    publish_progress(control, result.counters, queue, problem, collector);
    return result;
}

// A threshold that every thread of a search reads without a lock and that only ever tightens.
// A value replaces the one kept when it is lower, or when the one kept is not a number and it
// is: values computed from thresholds that only tighten can arrive out of order, and the
// tightest of them stands.
class FallingThreshold {
  public:
    explicit FallingThreshold(double initial) noexcept : value_(initial) {}
    double get() const noexcept { return value_.load(std::memory_order_acquire); }
    void lower_to(double candidate) noexcept {
        double kept = value_.load(std::memory_order_relaxed);
        while (replaces(candidate, kept) &&
               !value_.compare_exchange_weak(kept, candidate, std::memory_order_acq_rel)) {
        }
    }

  private:
    static bool replaces(double candidate, double kept) noexcept {
        return candidate < kept || (std::isnan(kept) && !std::isnan(candidate));
    }
    std::atomic<double> value_;
};

// The best-first search where the generalisation test reads nothing that the order of
// expansion decides: every thread pops, expands and offers, with no turn to wait for. A rule
// enters the rule set by its own place in the entry order (value, sign, antecedent,
// consequent), so the rule set ends with the best rules offered whatever the order of the
// offers; and a state or rule is passed over only when its bound or floor is strictly worse
// than a threshold read at some moment of the search, which is never stricter than the
// threshold at the end (thresholds only tighten). No rule of the final list is passed over,
// so the list is that of the search on one thread; the states expanded may differ. Each thread
// runs the solver's loop (BestFirstSolver::run) over its handle on the shared lanes, with an
// expander of its own and the one collector.
class OrderFreeSearch {
    using Lanes = LanedOpenList<VarnicaState, double>;

  public:
    OrderFreeSearch(const VarnicaProblem& problem, std::size_t q, double initial_threshold,
                    std::size_t threads, EngineControl& control)
        : problem_(problem),
          control_(control),
          collector_(q, initial_threshold, true),
          open_(threads == 1 ? 1 : 2 * threads),
          batch_(threads == 1 ? 1 : kBatch),
          solver_(problem.pruning_threshold(collector_.threshold())),
          rule_set_(problem.rule_set()->lock()->threshold()) {
        // The roots in turn over the lanes, so that every lane starts with work.
        SearchScratch scratch = problem.make_scratch();
        std::vector<Lanes::QueuedNode> one;
        std::size_t lane = 0;
        problem.for_each_root([&](VarnicaState root) {
            const double bound = problem.bound(root.items, root.frequency, scratch);
            one.push_back(Lanes::QueuedNode{std::move(root), bound, true});
            open_.push(lane, one);
            lane = (lane + 1) % open_.lanes();
            ++pending_;
        });
        states_queued_max_.store(static_cast<std::uint64_t>(pending_.load()));
        queue_bytes_max_.store(open_.bytes());
    }

    // The search on `threads` threads, the calling thread one of them.
    EngineResult run(std::size_t threads) {
        publish();
        {
            ThreadTeam team;
            try {
                for (std::size_t t = 1; t < threads; ++t) {
                    team.start([this, t, &team] { work(t, team); });
                }
            } catch (...) {
                stopping_.store(true, std::memory_order_release);
                throw;  // the team waits for the threads started
            }
            try {
                work(0, team);
            } catch (...) {
                team.keep(std::current_exception());
            }
            team.join();
        }
        publish();
        EngineResult result;
        result.completed = !time_up_.load(std::memory_order_acquire);
        result.counters.states_expanded = states_expanded_.load();
        result.counters.states_queued_max = states_queued_max_.load();
        result.counters.queue_bytes_max = queue_bytes_max_.load();
        return result;
    }

  private:
    static constexpr std::uint64_t kBytesInterval = 16 * publish_interval;
    // States a thread pops from a lane at once (one thread: one, the order of bounds exactly).
    static constexpr std::size_t kBatch = 4;

    // One thread's expansion of the states it pops: it prepares and commits each itself, with
    // the thresholds of the moment, and publishes the thresholds its offers tightened.
    class OnEveryThread {
      public:
        OnEveryThread(OrderFreeSearch& search, const ThreadTeam& team)
            : search_(search), team_(team), scratch_(search.problem_.make_scratch()) {}

        static void before_pop(const LanedQueue<VarnicaState, double>& /*queue*/) noexcept {}
        double threshold(const ResultCollector<bool, double>& /*collector*/) const noexcept {
            return search_.solver_.get();
        }
        static bool kept(const VarnicaState& /*state*/) noexcept { return true; }

        bool go_on() {
            if (search_.stopping_.load(std::memory_order_acquire) || team_.failed()) {
                return false;
            }
            const EngineControl::Request request = search_.control_.requested();
            if (request == EngineControl::Request::interrupt) {
                search_.stopping_.store(true, std::memory_order_release);
                throw Interrupted();
            }
            if (request == EngineControl::Request::time_up) {
                search_.time_up_.store(true, std::memory_order_release);
                search_.stopping_.store(true, std::memory_order_release);
                return false;
            }
            return true;
        }

        Expansion<VarnicaState, double> expand(
            const LanedQueue<VarnicaState, double>::Popped& popped, double thr) {
            const VarnicaState& state = popped.node.state;
            const VarnicaProblem& problem = search_.problem_;
            Expansion<VarnicaState, double> expansion;
            problem.prepare(state, thr, search_.rule_set_.get(), scratch_, work_);
            // A state that its own counts drop is not expanded.
            if (work_.turn_bound > thr) {
                return expansion;
            }
            expansion.expanded = true;
            expansion.value = problem.commit(state, work_, thr);
            // The rule set's threshold as the offers left it; the collector's, once the loop has
            // added the state's value (`after`).
            if (expansion.value || !work_.child_rules.empty()) {
                const double rule_set = problem.rule_set()->lock()->threshold();
                search_.rule_set_.lower_to(rule_set);
                search_.solver_.lower_to(
                    problem.pruning_threshold(search_.solver_.get(), rule_set));
            }
            // The children that pass the thresholds as this state's offers tightened them.
            const double push_thr = search_.solver_.get();
            children_.clear();
            bounds_.clear();
            for (std::size_t i = 0; i < work_.children.size(); ++i) {
                if (work_.child_bounds[i] > push_thr) {
                    continue;
                }
                const ChildCount& child = work_.children[i];
                children_.push_back(
                    VarnicaState{Itemset::extended(state.items, child.attribute), child.frequency});
                bounds_.push_back(work_.child_bounds[i]);
            }
            expansion.children = children_;
            expansion.bounds = bounds_;
            return expansion;
        }

        void after(const Expansion<VarnicaState, double>& expansion,
                   const ResultCollector<bool, double>& collector,
                   const LanedQueue<VarnicaState, double>& /*queue*/) {
            if (expansion.value) {
                search_.solver_.lower_to(search_.problem_.pruning_threshold(
                    collector.threshold(), search_.rule_set_.get()));
            }
            ++expanded_;
            if (expanded_ % publish_interval == 0) {
                search_.count(publish_interval, expanded_ % kBytesInterval == 0);
            }
        }

        // The expansions not yet counted, once the thread's loop has ended.
        void count_rest() { search_.count(expanded_ % publish_interval, false); }

      private:
        OrderFreeSearch& search_;
        const ThreadTeam& team_;
        SearchScratch scratch_;
        StateWork work_;
        std::vector<VarnicaState> children_;
        std::vector<double> bounds_;
        std::uint64_t expanded_ = 0;
    };

    void work(std::size_t index, const ThreadTeam& team) {
        OnEveryThread expander(*this, team);
        LanedQueue<VarnicaState, double> queue(open_, pending_, 0x5eed0000U + index, batch_);
        BestFirstSolver::run(expander, queue, collector_, StopCheck{});
        expander.count_rest();
    }

    // Adds a thread's expansions to the counters and publishes the progress.
    void count(std::uint64_t expanded, bool with_bytes) {
        states_expanded_.fetch_add(expanded, std::memory_order_relaxed);
        const auto pending = static_cast<std::uint64_t>(
            std::max<std::int64_t>(pending_.load(std::memory_order_relaxed), 0));
        raise_to(states_queued_max_, pending);
        if (with_bytes) {
            raise_to(queue_bytes_max_, open_.bytes());
        }
        publish();
    }

    static void raise_to(std::atomic<std::uint64_t>& most, std::uint64_t value) noexcept {
        std::uint64_t kept = most.load(std::memory_order_relaxed);
        while (value > kept && !most.compare_exchange_weak(kept, value)) {
        }
    }

    void publish() {
        EngineProgress progress;
        progress.states_expanded = states_expanded_.load(std::memory_order_relaxed);
        progress.open_states = open_.size();
        progress.rules_kept = problem_.rule_set()->lock()->size();
        progress.threshold = solver_.get();
        progress.best_open_bound = open_.best_bound();
        control_.publish(progress);
    }

    const VarnicaProblem& problem_;
    EngineControl& control_;
    // Its states are never read: only its threshold drives the search.
    ResultCollector<bool, double> collector_;
    Lanes open_;
    const std::size_t batch_;
    FallingThreshold solver_;
    FallingThreshold rule_set_;
    std::atomic<std::int64_t> pending_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> time_up_{false};
    std::atomic<std::uint64_t> states_expanded_{0};
    std::atomic<std::uint64_t> states_queued_max_{0};
    std::atomic<std::uint64_t> queue_bytes_max_{0};
};

// The search over the problem that `make_problem` builds, with the stop check that the
// problem's construction polls.
template <class MakeProblem>
EngineResult run_problem(MakeProblem&& make_problem, double initial_threshold, std::size_t q,
                         std::size_t threads, EngineControl& control) {
    if (threads == 0) {
        fatal("a search needs at least one thread");
    }
    const StopCheck stop(&stop_on_any_request, &control);
    try {
        VarnicaProblem problem = std::forward<MakeProblem>(make_problem)(stop);
        try {
            problem.offer_pair_rules_ahead(initial_threshold, stop, threads);
        } catch (const Interrupted&) {
            // Out of time: the search ends at once with what was offered.
            if (control.requested() != EngineControl::Request::time_up) {
                throw;
            }
        }
        // A source that forecasts gains from the committer's look-ahead even alone.
        const bool forecasts = problem.counter().takes_forecasts();
        EngineResult result;
        // Under "all" and "none" no rule's test reads what the order of expansion decides.
        if (!forecasts && problem.settings().generalisations != Generalisations::cached) {
            result = OrderFreeSearch(problem, q, initial_threshold, threads, control).run(threads);
        } else {
            result = search_in_parallel(problem, q, initial_threshold, threads - 1, control);
        }
        result.counters.store_bytes = problem.data_bytes();
        result.counters.memo_bytes = problem.memo_bytes();
        RuleSet rules = take_back(problem.release_rule_set());
        result.counters.rules_offered = rules.offered();
        result.rules = std::move(rules).into_sorted_rules();
        return result;
    } catch (const Interrupted&) {
        if (control.requested() != EngineControl::Request::time_up) {
            throw;
        }
        return EngineResult{};  // out of time before the search began: nothing, incomplete
    }
}

}  // namespace

EngineResult run_engine_search(Transactions data, RuleSearchArguments arguments,
                               std::size_t threads, EngineControl& control, SearchTuning tuning) {
    const double initial_threshold = rule_search_threshold(arguments);
    const auto q = static_cast<std::size_t>(arguments.q);
    return run_problem(
        [&](const StopCheck& stop) {
            return make_rule_search_problem(std::move(data), std::move(arguments), tuning, stop);
        },
        initial_threshold, q, threads, control);
}

EngineResult run_engine_search(std::unique_ptr<CountSource> source, RuleSearchArguments arguments,
                               std::size_t threads, EngineControl& control, SearchTuning tuning) {
    Measures measures(source->n_rows());
    return run_engine_search(std::move(source), std::move(measures), std::move(arguments), threads,
                             control, tuning);
}

EngineResult run_engine_search(std::unique_ptr<CountSource> source, Measures measures,
                               RuleSearchArguments arguments, std::size_t threads,
                               EngineControl& control, SearchTuning tuning) {
    const double initial_threshold = rule_search_threshold(arguments);
    const auto q = static_cast<std::size_t>(arguments.q);
    return run_problem(
        [&](const StopCheck& /*stop*/) {
            return VarnicaProblem(std::move(source), std::move(measures),
                                  SharedRuleSet::make(arguments.q, initial_threshold, true),
                                  std::move(arguments.settings), tuning);
        },
        initial_threshold, q, threads, control);
}

}  // namespace varnica
