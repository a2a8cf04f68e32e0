/*
 * Runs the rule search on a background thread while the calling thread supervises it, either over
 * data passed in or over counts asked from a Python callable. Both entry points bind and convert
 * their arguments first, so a bad argument raises before any thread starts. The converted values
 * then move into the task of a SearchRun, and supervise() loops until the search ends and builds
 * the result object. Python is called from the supervising thread only; the search sees the time
 * limit as a request on its EngineControl and gets outside counts through a CountExchange. That
 * exchange must outlive the run.
 */
#include "binding/engine_function.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/count_callback.hpp"
#include "binding/engine_objects.hpp"
#include "binding/ln_factorials_function.hpp"
#include "binding/rows_object.hpp"
#include "binding/rule_search_arguments.hpp"
#include "rules/count_exchange.hpp"
#include "rules/engine_search.hpp"
#include "rules/rule_set.hpp"

namespace varnica::binding {

namespace {

// Counts the set that os.sched_getaffinity returns, which may be smaller than the machine where
// the process is pinned, and falls back on os.cpu_count where that function is missing. Needs the
// interpreter lock.
std::size_t usable_cores() {
    const PyRef os = checked(PyImport_ImportModule("os"));
    // Not wrapped in checked(): a missing attribute selects the fallback below and is no error for
    // the caller.
    PyRef affinity = PyRef::steal(PyObject_GetAttrString(os.get(), "sched_getaffinity"));
    if (!affinity) {
        // Not every system tells which cores a process may use.
        PyErr_Clear();
        const PyRef count = checked(PyObject_CallMethod(os.get(), "cpu_count", nullptr));
        // cpu_count gives None where the number cannot be determined; one core is then assumed.
        return count.get() == Py_None ? 1 : static_cast<std::size_t>(to_uint64(count.get()));
    }
    // Process id 0 stands for the caller itself.
    const PyRef cores = checked(PyObject_CallFunction(affinity.get(), "i", 0));
    const Py_ssize_t size = PyObject_Size(cores.get());
    if (size < 0) {
        throw PythonErrorSet();
    }
    // At least 1, because convert_threads() returns this number as the thread count when none is
    // given.
    return size > 0 ? static_cast<std::size_t>(size) : 1;
}

// Each thread costs its stack and, with glibc, a heap of its own (some megabytes of memory and
// 64 MiB of address space), and more threads than cores only take turns: more than this many
// are refused rather than left to exhaust the machine.
constexpr std::uint64_t threads_per_core = 4;
// Sets the limit on small machines: up to 16 cores, 4 per core comes to at most 64, and from 17
// cores (68) on the limit per core is the larger.
constexpr std::uint64_t threads_allowed_anywhere = 64;

}  // namespace

// An explicit number is held to the range from 1 to the limit; the default skips that test, as one
// thread per core is always below four per core.
std::size_t convert_threads(const PyRef& slot) {
    if (!slot || slot.get() == Py_None) {
        return usable_cores();
    }
    const std::uint64_t threads =
        convert_argument("threads", [&] { return to_uint64(slot.get()); });
    if (threads == 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
        throw PythonErrorSet();
    }
    const std::uint64_t cores = usable_cores();
    // With 8 cores this is max(64, 32) = 64, with 32 cores max(64, 128) = 128.
    const std::uint64_t most = std::max(threads_allowed_anywhere, threads_per_core * cores);
    if (threads > most) {
        // For 65 threads on one core it reads "threads must be at most 64 (4 per core this process
        // may use, of which there is 1, or 64 where that is more), not 65".
        const std::string text = "threads must be at most " + std::to_string(most) + " (" +
                                 std::to_string(threads_per_core) +
                                 " per core this process may use, of which there " +
                                 (cores == 1 ? "is 1" : "are " + std::to_string(cores)) + ", or " +
                                 std::to_string(threads_allowed_anywhere) +
                                 " where that is more), not " + std::to_string(threads);
        PyErr_SetString(PyExc_ValueError, text.c_str());
        throw PythonErrorSet();
    }
    return static_cast<std::size_t>(threads);
}

// Matches the exact, case-sensitive spelling. A value that is no str raises TypeError, an unknown
// str ValueError.
Generalisations convert_generalisations(const PyRef& slot, std::string_view function) {
    if (!slot || slot.get() == Py_None) {
        return Generalisations::cached;
    }
    if (PyUnicode_Check(slot.get()) == 0) {
        const std::string text =
            std::string(function) +
            "() argument 'generalisations' must be \"cached\", \"all\" or \"none\"";
        PyErr_SetString(PyExc_TypeError, text.c_str());
        throw PythonErrorSet();
    }
    Py_ssize_t size = 0;
    // The characters belong to the str object, which the slot keeps alive through the comparisons.
    // Null means that the text has no UTF-8 form, as with a lone surrogate, and the exception is
    // already set.
    const char* text = PyUnicode_AsUTF8AndSize(slot.get(), &size);
    if (text == nullptr) {
        throw PythonErrorSet();
    }
    // Built with the size, so a string with a null character inside, such as "all\0x", does not
    // pass for "all".
    const std::string_view name(text, static_cast<std::size_t>(size));
    if (name == "cached") {
        return Generalisations::cached;
    }
    if (name == "all") {
        return Generalisations::all;
    }
    if (name == "none") {
        return Generalisations::none;
    }
    PyErr_SetString(PyExc_ValueError, "generalisations must be \"cached\", \"all\" or \"none\"");
    throw PythonErrorSet();
}

namespace {

// The rule search's parameters, then the engine's own, keyword-only.
constexpr std::string_view engine_parameter_names[] = {"threads", "progress", "time_limit",
                                                       "generalisations"};
constexpr std::size_t engine_parameter_count = std::size(engine_parameter_names);
constexpr auto parameter_names = rule_search_parameters_then(engine_parameter_names);
constexpr std::size_t parameter_count = parameter_names.size();

// The 2 is for `data` and `k`, the parameters without a default; the engine's four at the end are
// the keyword-only ones. Both numbers must follow the signature in the docstring below.
const ParameterDescriptor descriptor{"search", "", parameter_names, 2, engine_parameter_count};

// How often the supervisor looks at the interpreter's signals and the clock, and how often at
// most it calls the progress callable.
constexpr double supervision_interval = 0.01;
// In seconds, like elapsed() in supervise(), against which it is compared.
constexpr double progress_interval = 0.1;

// The search on a thread of its own, watched from the calling thread; whatever way the
// supervisor leaves, the search is stopped and waited for with the interpreter released.
class SearchRun {
  public:
    // `exchange` is null for a search that asks no counts from Python; otherwise the caller must
    // keep it alive until this object is destroyed.
    template <class Task>
    SearchRun(Task task, CountExchange* exchange) : search_(std::move(task), exchange) {}

    // One object answers for stopping and joining one search, so it cannot be copied.
    SearchRun(const SearchRun&) = delete;
    SearchRun& operator=(const SearchRun&) = delete;

    // Reached with the result not taken when supervise() leaves by an exception. The search is
    // told to give up before the wait, which could otherwise last as long as the whole search. A
    // Python exception already set stays in this thread's state while the lock is released.
    ~SearchRun() {
        if (!search_.taken()) {
            search_.abandon();
            const ReleasedInterpreter released;
            search_.wait();
        }
    }

    EngineControl& control() noexcept { return search_.control(); }

    // Waits for the end (the interpreter lock released) and gives the outcome, or rethrows what
    // the search threw.
    EngineResult finish() {
        {
            // The inner scope ends before result() is called, so the lock is held again when the
            // outcome is returned or an exception travels on to code that uses Python.
            const ReleasedInterpreter released;
            search_.wait();
        }
        return search_.result();
    }

  private:
    BackgroundSearch search_;
};

// Empty and None mean no limit. Zero is allowed and asks for the end at the first look at the
// clock.
std::optional<double> convert_time_limit(const PyRef& slot) {
    if (!slot || slot.get() == Py_None) {
        return std::nullopt;
    }
    const double seconds = convert_argument("time_limit", [&] { return to_double(slot.get()); });
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too. Infinity passes and is never reached.
    if (!(seconds >= 0.0)) {
        PyErr_SetString(PyExc_ValueError, "time_limit must be None or a number of seconds >= 0");
        throw PythonErrorSet();
    }
    return seconds;
}

// A q past what any rule set can hold asks for every rule, which is what the largest rule set
// gives: no search can keep that many rules in memory.
std::uint64_t engine_q(std::uint64_t q) {
    return std::min(q, RuleSet::largest_max_k);
}

// The engine's own parameters, from `slots` (the first of them at slots[0]).
struct EngineOptions {
    std::size_t threads = 1;
    // Empty when there is nothing to call: None is never stored, so supervise() tests for
    // emptiness alone.
    PyRef progress;
    // Seconds counted from the start of supervise(), not from the call of the Python function.
    std::optional<double> time_limit;
    Generalisations generalisations = Generalisations::cached;
};

// `slots` must begin with the four of engine_parameter_names in that order; further ones are
// ignored, which search_counted() relies on. They are converted in order, so of several bad
// arguments the first is reported.
EngineOptions convert_engine_options(std::span<PyRef> slots, std::string_view function) {
    EngineOptions options;
    options.threads = convert_threads(slots[0]);
    if (slots[1] && slots[1].get() != Py_None) {
        if (PyCallable_Check(slots[1].get()) == 0) {
            const std::string text =
                std::string(function) + "() argument 'progress' must be None or callable";
            PyErr_SetString(PyExc_TypeError, text.c_str());
            throw PythonErrorSet();
        }
        // Takes the reference out of the slot; `options` then keeps the callable alive while the
        // search runs.
        options.progress = std::move(slots[1]);
    }
    options.time_limit = convert_time_limit(slots[2]);
    options.generalisations = convert_generalisations(slots[3], function);
    return options;
}

// Watches the running search from the calling thread until it ends: every 10 ms (and after
// every round trip of counts) the interpreter's signals, the time limit and the progress
// callable; with `server`, a round trip whenever the search has counts to ask. Returns the
// result object.
PyRef supervise(SearchRun& run, const EngineOptions& options, CountServer* server) {
    using Clock = std::chrono::steady_clock;
    // Taken once the run exists, so converting the arguments counts neither towards the time limit
    // nor towards the reported seconds.
    const auto start = Clock::now();
    const auto elapsed = [start] {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // The first call is due after 0.1 s, so a shorter search ends without any progress call.
    double next_progress = progress_interval;
    EngineControl& control = run.control();
    for (;;) {
        // Both flags are set while the lock is released and acted on after it is held again. If
        // the wait merely times out, both stay false and the turn goes on to the signals and the
        // clock.
        bool finished = false;
        bool batch = false;
        {
            const ReleasedInterpreter released;
            if (server != nullptr) {
                // With a server the wait is on the exchange, which reports a batch as well as the
                // end; waiting on the control alone would leave queued requests unanswered until
                // the interval ran out.
                const CountExchange::Wake wake =
                    server->exchange().wait_for_batch(supervision_interval);
                finished = wake == CountExchange::Wake::finished;
                batch = wake == CountExchange::Wake::batch;
            } else {
                finished = control.wait_finished_for(supervision_interval);
            }
        }
        // Tested before the clock, so a search that has already ended is not asked to stop for a
        // limit that passed in the meantime.
        if (finished) {
            break;
        }
        // A raising handler, callable or count leaves its exception set; the run's destructor
        // stops the search on the way out.
        if (batch) {
            // Runs with the lock held. The time limit is not looked at until the callable returns,
            // so a slow count can carry the search past it.
            server->serve();
        }
        // Python runs signal handlers on the main thread only; called from another thread, this
        // finds nothing to do and returns 0.
        if (PyErr_CheckSignals() != 0) {
            throw PythonErrorSet();
        }
        const double now = elapsed();
        if (options.time_limit && now >= *options.time_limit) {
            // Only a request: the loop keeps turning, and keeps serving counts, until the search
            // reports its end. The request may be repeated on later turns.
            control.request(EngineControl::Request::time_up);
        }
        if (options.progress && now >= next_progress) {
            // Reckoned from now rather than from the time that was due, so a delay brings no burst
            // of calls: due at 0.1 but reached at 0.35, the next is due at 0.45. It is set before
            // the call, so a callable that takes over 0.1 s is due again on the next turn.
            next_progress = now + progress_interval;
            const PyRef snapshot = make_search_progress(control.progress(), now);
            // The returned object is dropped; only a raised exception matters.
            const PyRef returned = checked(
                PyObject_CallFunctionObjArgs(options.progress.get(), snapshot.get(), nullptr));
        }
    }
    // Rethrows what the search threw, in which case no record is made.
    EngineResult result = run.finish();
    // The initialisers run in the order written, so `seconds` also covers turning the rules into
    // Python objects. The rules are moved out of `result`; its other fields are read afterwards
    // and are unaffected.
    SearchResultRecord record{
        .rules = rule_list(std::move(result.rules)),
        .completed = result.completed,
        .states_expanded = result.counters.states_expanded,
        .states_queued_max = result.counters.states_queued_max,
        .rules_offered = result.counters.rules_offered,
        .seconds = elapsed(),
        .states_prepared_ahead = result.counters.states_prepared_ahead,
        .waits = result.counters.waits,
        .count_calls = server != nullptr ? server->exchange().calls() : 0,
        .counts_requested = server != nullptr ? server->exchange().requests_sent() : 0,
        .store_bytes = result.counters.store_bytes,
        .queue_bytes_max = result.counters.queue_bytes_max,
        .memo_bytes = result.counters.memo_bytes,
    };
    return make_search_result(std::move(record));
}

// The search over data passed by the caller, with no exchange and no server: supervise() then
// waits on the control alone.
PyObject* search(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        auto slots = bind_arguments<parameter_count>(descriptor, positional, keywords);
        RuleSearchInput input = convert_rule_search_arguments(slots, &rows_argument);
        // The engine's slots follow the rule search's directly, so `threads` is the first of this
        // span.
        EngineOptions options = convert_engine_options(
            std::span<PyRef>(slots).subspan(rule_search_parameter_count), "search");
        // An engine parameter by its place in the signature, but a setting of the rule search, so
        // it is copied over before the arguments move into the task.
        input.arguments.settings.generalisations = options.generalisations;
        input.arguments.q = engine_q(input.arguments.q);
        const std::size_t threads = options.threads;
        // The task owns the data and the arguments, and is mutable so that it can move them on
        // when it runs. `options` stays behind because it holds the progress callable, which only
        // the calling thread may touch.
        SearchRun run(
            [input = std::move(input), threads](EngineControl& control) mutable {
                return run_engine_search(std::move(input.data), std::move(input.arguments), threads,
                                         control);
            },
            nullptr);
        return supervise(run, options, nullptr);
    });
}

// search_counted: the data's three parameters, then the rule search's from `k` on, then the
// engine's.
constexpr std::string_view counted_data_names[] = {"n_rows", "supports", "count"};
constexpr std::size_t counted_data_count = std::size(counted_data_names);
// The last two, keyword-only: the checkpoints of the rows' log-factorial table, and whether
// `count` returns flat answers.
constexpr std::size_t counted_parameter_count = parameter_count - 1 + counted_data_count + 2;
// Puts the names in slot order: the three of the data, then parameter_names without its first
// (`data`), then the last two.
constexpr std::array<std::string_view, counted_parameter_count> counted_parameter_names = [] {
    std::array<std::string_view, counted_parameter_count> names{};
    for (std::size_t i = 0; i < counted_data_count; ++i) {
        names[i] = counted_data_names[i];
    }
    for (std::size_t i = 1; i < parameter_count; ++i) {
        // Starting at 1 skips `data`: `k`, at index 1, lands in slot 3 + 1 - 1 = 3, right after
        // `count`.
        names[counted_data_count + i - 1] = parameter_names[i];
    }
    names[counted_parameter_count - 2] = "ln_factorials";
    names[counted_parameter_count - 1] = "flat";
    return names;
}();

// Four parameters have no default (`n_rows`, `supports`, `count`, `k`), and six are keyword-only:
// the engine's four, `ln_factorials` and `flat`.
const ParameterDescriptor counted_descriptor{"search_counted", "", counted_parameter_names,
                                             counted_data_count + 1, engine_parameter_count + 2};

// Checks the arguments against each other before the search starts, then sets up the exchange, the
// server and the run in that order. Locals are destroyed in reverse, so the search thread has
// ended before the server and the exchange it uses go away, also when an exception leaves
// supervise().
PyObject* search_counted(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        auto slots =
            bind_arguments<counted_parameter_count>(counted_descriptor, positional, keywords);
        const std::uint64_t n_rows =
            convert_argument("n_rows", [&] { return to_uint64(slots[0].get()); });
        std::vector<std::uint64_t> supports =
            convert_argument("supports", [&] { return to_attributes(slots[1].get()); });
        PyRef count = std::move(slots[2]);
        if (PyCallable_Check(count.get()) == 0) {
            PyErr_SetString(PyExc_TypeError, "search_counted() argument 'count' must be callable");
            throw PythonErrorSet();
        }
        // The rule search's own parameters in their usual slots; the data's slot stays empty.
        std::array<PyRef, rule_search_parameter_count> search_slots;
        // The reverse of the shift in counted_parameter_names: search slot 1 (`k`) comes from slot
        // 3.
        for (std::size_t i = 1; i < rule_search_parameter_count; ++i) {
            search_slots[i] = std::move(slots[counted_data_count + i - 1]);
        }
        RuleSearchArguments arguments = convert_rule_search_options(search_slots);
        // The offset is 3 data slots and the rule search's without `data`, which is where
        // `threads` stands. The span also holds `ln_factorials` and `flat`, which are read
        // separately below.
        EngineOptions options = convert_engine_options(
            std::span<PyRef>(slots).subspan(counted_data_count + rule_search_parameter_count - 1),
            "search_counted");
        arguments.settings.generalisations = options.generalisations;
        arguments.q = engine_q(arguments.q);
        check_row_count(n_rows);
        // Attributes run from 0 to k, so k = 4 needs five supports.
        if (supports.size() - 1 != arguments.k) {
            const std::string text =
                "supports must hold k + 1 = " + std::to_string(arguments.k + 1) + " counts, not " +
                std::to_string(supports.size());
            PyErr_SetString(PyExc_ValueError, text.c_str());
            throw PythonErrorSet();
        }
        // A support equal to n_rows passes: the attribute is then in every row.
        for (std::size_t a = 0; a < supports.size(); ++a) {
            if (supports[a] > n_rows) {
                const std::string text = "supports[" + std::to_string(a) +
                                         "] = " + std::to_string(supports[a]) +
                                         " is above n_rows = " + std::to_string(n_rows);
                PyErr_SetString(PyExc_ValueError, text.c_str());
                throw PythonErrorSet();
            }
        }
        // A named vector, so that the reference below binds to an object that lives as long as the
        // function's other locals, and neither list is copied.
        const std::vector<Attribute> no_attributes;
        // May refer into `arguments`, so it must be used before `arguments` is moved into the
        // task.
        const std::vector<Attribute>& excluded = arguments.settings.excluded_attributes
                                                     ? *arguments.settings.excluded_attributes
                                                     : no_attributes;
        // The client of rows held elsewhere keeps no table of n_rows entries.
        Measures measures(
            checkpoints_argument(slots[counted_parameter_count - 2], n_rows, "ln_factorials"));
        const PyRef& flat_slot = slots[counted_parameter_count - 1];
        // An omitted `flat` is false; any object is taken by its truth value. PyObject_IsTrue
        // gives -1 when that raises, which check_status must catch before the comparison with 1
        // would read it as false.
        const int flat = flat_slot ? PyObject_IsTrue(flat_slot.get()) : 0;
        check_status(flat);
        // Shared by the two threads: the search queues its requests here and the server answers
        // them. Takes over `supports`, which is checked by now.
        CountExchange exchange(std::move(supports), n_rows, arguments.settings.min_fr, excluded);
        // Holds the reference to the callable on the calling thread, where it is also released,
        // with the lock held.
        CountServer server(std::move(count), exchange, flat == 1);
        const std::size_t threads = options.threads;
        // Nor a memo of bounds by every frequency: 2^20 of them (16 MiB) at most.
        SearchTuning tuning = build_tuning;
        // Changes a local copy; build_tuning itself stays as it is.
        tuning.bound_memo_frequencies = std::uint64_t{1} << 20;
        // The exchange is captured by reference because the server works on the same one;
        // everything else the task needs is moved or copied into it.
        SearchRun run(
            [&exchange, measures = std::move(measures), arguments = std::move(arguments), threads,
             tuning](EngineControl& control) mutable {
                // Created on the search thread. In place of data, the search is given a source of
                // counts that goes through the exchange.
                return run_engine_search(std::make_unique<ExchangeCounts>(exchange),
                                         std::move(measures), std::move(arguments), threads,
                                         control, tuning);
            },
            &exchange);
        return supervise(run, options, &server);
    });
}

}  // namespace

// Python reads the docstring up to the "--" line as the signature that help() and inspect show, so
// names, order and defaults there must be kept in step with parameter_names and the conversions
// above.
PyMethodDef engine_search_definition = {
    "search",
    method_function(&search),
    METH_VARARGS | METH_KEYWORDS,
    "search(data, k, q=100, l_max=3, t_type=1, m_threshold=0.05, min_fr=1, min_cf=0.0, "
    "measure_type=1, required_consequents=None, excluded_consequents=None, "
    "excluded_attributes=None, constraints=None, consequent_only=None, *, threads=None, "
    "progress=None, time_limit=None, generalisations=\"cached\")\n--\n\n"
    "The rules of find_rules_from_data(), searched with `threads` threads (default: the cores "
    "this process may use) while other Python threads run. `progress`, if given, is called "
    "with a SearchProgress snapshot at most about ten times a second; `time_limit` (seconds) "
    "ends the search with the rules found so far. `generalisations` is \"cached\" (a rule "
    "beats its immediate generalisations found before it, as in find_rules_from_data()) or "
    "\"all\" (a rule beats every rule of the same consequent and sign on a non-empty proper "
    "subset of its antecedent, whatever the search reached) or \"none\" (no such test: the q "
    "best rules by value). Returns a SearchResult; its "
    "`completed` is False when the time limit ended the search, and its rules are then not the "
    "answer. The rules are the same for every thread count; under \"all\" and \"none\" every "
    "thread expands states as it finds them, so the counters may differ from run to run.",
};

// The signature must list the parameters in the order of counted_parameter_names, with the star
// before `threads`, where the six keyword-only ones begin.
PyMethodDef engine_search_counted_definition = {
    "search_counted",
    method_function(&search_counted),
    METH_VARARGS | METH_KEYWORDS,
    "search_counted(n_rows, supports, count, k, q=100, l_max=3, t_type=1, m_threshold=0.05, "
    "min_fr=1, min_cf=0.0, measure_type=1, required_consequents=None, "
    "excluded_consequents=None, excluded_attributes=None, constraints=None, "
    "consequent_only=None, *, threads=None, progress=None, time_limit=None, "
    "generalisations=\"cached\", ln_factorials=None, flat=False)\n--\n\n"
    "The rules of search() over data that only `count` sees: `n_rows` rows, `supports[a]` of "
    "them holding attribute a (k + 1 counts). `count(requests)` takes a list of (itemset, "
    "candidates) pairs of ascending int tuples and returns, per pair, [fr(itemset), "
    "fr(itemset + (c,)) for c in candidates], fr being the number of rows holding every "
    "attribute of the set. It is called from the calling thread only, with many requests at "
    "a time; what it raises propagates, and an answer that cannot be right raises ValueError. "
    "The SearchResult's count_calls and counts_requested tell how many calls and requests the "
    "search made. `ln_factorials`: ln_factorial_checkpoints(n_rows), if made already (they are "
    "made otherwise); the search keeps no table of n_rows entries. With `flat`, `count` returns "
    "instead a list of flat answers (bytes, as ShardStore.count_flat gives them), one per holder "
    "of some of the rows, which the search sums.",
};

}  // namespace varnica::binding
