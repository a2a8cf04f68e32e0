#include "binding/engine_function.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/engine_objects.hpp"
#include "binding/rows_object.hpp"
#include "binding/rule_search_arguments.hpp"
#include "rules/engine_search.hpp"

namespace varnica::binding {

namespace {

// The rule search's parameters, then the engine's own, keyword-only.
constexpr std::string_view engine_parameter_names[] = {"threads", "progress", "time_limit",
                                                       "generalisations"};
constexpr std::size_t engine_parameter_count = std::size(engine_parameter_names);
constexpr std::size_t parameter_count = rule_search_parameter_count + engine_parameter_count;
constexpr std::array<std::string_view, parameter_count> parameter_names = [] {
    std::array<std::string_view, parameter_count> names{};
    for (std::size_t i = 0; i < rule_search_parameter_count; ++i) {
        names[i] = rule_search_parameter_names[i];
    }
    for (std::size_t i = 0; i < engine_parameter_count; ++i) {
        names[rule_search_parameter_count + i] = engine_parameter_names[i];
    }
    return names;
}();

const ParameterDescriptor descriptor{"search", "", parameter_names, 2, engine_parameter_count};

// How often the supervisor looks at the interpreter's signals and the clock, and how often at
// most it calls the progress callable.
constexpr double supervision_interval = 0.01;
constexpr double progress_interval = 0.1;

// Releases the interpreter lock for its lifetime; the thread's pending exception, if any, is
// kept in its thread state meanwhile.
class InterpreterReleased {
  public:
    InterpreterReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~InterpreterReleased() { PyEval_RestoreThread(state_); }
    InterpreterReleased(const InterpreterReleased&) = delete;
    InterpreterReleased& operator=(const InterpreterReleased&) = delete;

  private:
    PyThreadState* state_;
};

// The search on a thread of its own. Whatever way the supervisor leaves, the destructor asks the
// search to stop and waits for it, so no thread of the search outlives the call.
class SearchRun {
  public:
    SearchRun(RuleSearchInput input, std::size_t threads)
        : thread_([this, input = std::move(input), threads]() mutable {
              try {
                  result_ = run_engine_search(std::move(input.data), std::move(input.arguments),
                                              threads, control_);
              } catch (...) {
                  failure_ = std::current_exception();
              }
              control_.mark_finished();
          }) {}

    SearchRun(const SearchRun&) = delete;
    SearchRun& operator=(const SearchRun&) = delete;

    ~SearchRun() {
        if (thread_.joinable()) {
            control_.request(EngineControl::Request::interrupt);
            const InterpreterReleased released;
            thread_.join();
        }
    }

    EngineControl& control() noexcept { return control_; }

    // Waits for the end (the interpreter lock released) and gives the outcome, or rethrows what
    // the search threw.
    EngineResult finish() {
        {
            const InterpreterReleased released;
            thread_.join();
        }
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return std::move(*result_);
    }

  private:
    EngineControl control_;
    std::optional<EngineResult> result_;
    std::exception_ptr failure_;
    std::thread thread_;  // last: starts once everything it uses exists
};

std::size_t usable_cores() {
    const PyRef os = checked(PyImport_ImportModule("os"));
    PyRef affinity = PyRef::steal(PyObject_GetAttrString(os.get(), "sched_getaffinity"));
    if (!affinity) {
        // Not every system tells which cores a process may use.
        PyErr_Clear();
        const PyRef count = checked(PyObject_CallMethod(os.get(), "cpu_count", nullptr));
        return count.get() == Py_None ? 1 : static_cast<std::size_t>(to_uint64(count.get()));
    }
    const PyRef cores = checked(PyObject_CallFunction(affinity.get(), "i", 0));
    const Py_ssize_t size = PyObject_Size(cores.get());
    if (size < 0) {
        throw PythonErrorSet();
    }
    return size > 0 ? static_cast<std::size_t>(size) : 1;
}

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
    return static_cast<std::size_t>(threads);
}

std::optional<double> convert_time_limit(const PyRef& slot) {
    if (!slot || slot.get() == Py_None) {
        return std::nullopt;
    }
    const double seconds = convert_argument("time_limit", [&] { return to_double(slot.get()); });
    if (!(seconds >= 0.0)) {
        PyErr_SetString(PyExc_ValueError, "time_limit must be None or a number of seconds >= 0");
        throw PythonErrorSet();
    }
    return seconds;
}

Generalisations convert_generalisations(const PyRef& slot) {
    if (!slot || slot.get() == Py_None) {
        return Generalisations::cached;
    }
    if (PyUnicode_Check(slot.get()) == 0) {
        PyErr_SetString(PyExc_TypeError,
                        "search() argument 'generalisations' must be \"cached\" or \"all\"");
        throw PythonErrorSet();
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(slot.get(), &size);
    if (text == nullptr) {
        throw PythonErrorSet();
    }
    const std::string_view name(text, static_cast<std::size_t>(size));
    if (name == "cached") {
        return Generalisations::cached;
    }
    if (name == "all") {
        return Generalisations::all;
    }
    PyErr_SetString(PyExc_ValueError, "generalisations must be \"cached\" or \"all\"");
    throw PythonErrorSet();
}

PyObject* search(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        auto slots = bind_arguments<parameter_count>(descriptor, positional, keywords);
        RuleSearchInput input = convert_rule_search_arguments(slots, &rows_argument);
        const std::size_t threads = convert_threads(slots[rule_search_parameter_count]);
        PyRef progress;
        if (slots[rule_search_parameter_count + 1] &&
            slots[rule_search_parameter_count + 1].get() != Py_None) {
            if (PyCallable_Check(slots[rule_search_parameter_count + 1].get()) == 0) {
                PyErr_SetString(PyExc_TypeError,
                                "search() argument 'progress' must be None or callable");
                throw PythonErrorSet();
            }
            progress = std::move(slots[rule_search_parameter_count + 1]);
        }
        const std::optional<double> time_limit =
            convert_time_limit(slots[rule_search_parameter_count + 2]);
        input.arguments.settings.generalisations =
            convert_generalisations(slots[rule_search_parameter_count + 3]);

        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const auto elapsed = [start] {
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        double next_progress = progress_interval;

        SearchRun run(std::move(input), threads);
        EngineControl& control = run.control();
        for (;;) {
            bool finished = false;
            {
                const InterpreterReleased released;
                finished = control.wait_finished_for(supervision_interval);
            }
            if (finished) {
                break;
            }
            // A raising handler or callable leaves its exception set; the run's destructor
            // stops the search on the way out.
            if (PyErr_CheckSignals() != 0) {
                throw PythonErrorSet();
            }
            const double now = elapsed();
            if (time_limit && now >= *time_limit) {
                control.request(EngineControl::Request::time_up);
            }
            if (progress && now >= next_progress) {
                next_progress = now + progress_interval;
                const PyRef snapshot = make_search_progress(control.progress(), now);
                const PyRef returned =
                    checked(PyObject_CallFunctionObjArgs(progress.get(), snapshot.get(), nullptr));
            }
        }
        EngineResult result = run.finish();
        SearchResultRecord record{
            .rules = rule_list(std::move(result.rules)),
            .completed = result.completed,
            .states_expanded = result.counters.states_expanded,
            .states_queued_max = result.counters.states_queued_max,
            .rules_offered = result.counters.rules_offered,
            .seconds = elapsed(),
            .states_prepared_ahead = result.counters.states_prepared_ahead,
            .waits = result.counters.waits,
            .store_bytes = result.counters.store_bytes,
            .queue_bytes_max = result.counters.queue_bytes_max,
            .memo_bytes = result.counters.memo_bytes,
        };
        return make_search_result(std::move(record));
    });
}

}  // namespace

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
    "subset of its antecedent, whatever the search reached). Returns a SearchResult; its "
    "`completed` is False when the time limit ended the search, and its rules are then not the "
    "answer.",
};

}  // namespace varnica::binding
