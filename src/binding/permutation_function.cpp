/*
 * Gives Python two functions: one searches many label permutations of a set of rows for the best
 * rule's value, the other returns a single permutation. For the long search, all Python arguments
 * are converted first; then the work runs on a thread started with std::async while the calling
 * thread supervises it in short waits. The two threads share an atomic stop flag and an atomic
 * counter that progress calls report. Signals, the time limit and the progress callable are
 * handled on the calling thread alone, and the result is built after the search thread has ended.
 */
#include "binding/permutation_function.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/engine_function.hpp"
#include "binding/rows_object.hpp"
#include "binding/rule_search_arguments.hpp"
#include "rules/permutation_search.hpp"

namespace varnica::binding {

namespace {

// The rule search's parameters, then the permutations' own, keyword-only.
constexpr std::string_view own_parameter_names[] = {
    "labels", "seed", "first", "count", "threads", "generalisations", "time_limit", "progress"};
constexpr std::size_t own_parameter_count = std::size(own_parameter_names);
constexpr auto parameter_names = rule_search_parameters_then(own_parameter_names);
constexpr std::size_t parameter_count = parameter_names.size();

const ParameterDescriptor descriptor{"permutation_minima", "", parameter_names, 2,
                                     own_parameter_count};

// The supervising loop looks at signals, the time limit and progress once per wait, so this
// interval sets how late it notices them. `progress_interval` is in seconds, as `elapsed` is.
constexpr auto supervision_interval = std::chrono::milliseconds(10);
constexpr double progress_interval = 0.1;

// Only an argument that was left out takes `otherwise`; an explicit None is a filled slot and goes
// to the conversion like any other object.
std::uint64_t uint64_or(const PyRef& slot, std::string_view name, std::uint64_t otherwise) {
    if (!slot) {
        return otherwise;
    }
    return convert_argument(name, [&] { return to_uint64(slot.get()); });
}

PyObject* permutation_minima(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        auto slots = bind_arguments<parameter_count>(descriptor, positional, keywords);
        // own[i] is slot 14 + i, in the order of `own_parameter_names`: own[0] is labels, own[3]
        // count, own[7] progress. The indices below are written out, so a change to that order has
        // to be made here too.
        const auto own = std::span<PyRef>(slots).subspan(rule_search_parameter_count);
        // Both are required although they are keyword-only, so they are checked by hand once the
        // arguments are bound.
        if (!own[0] || !own[3]) {
            PyErr_SetString(PyExc_TypeError,
                            "permutation_minima() needs the keyword arguments 'labels' and "
                            "'count'");
            throw PythonErrorSet();
        }
        // Every conversion happens before the search thread starts: it works on Python objects,
        // which that thread never touches.
        RuleSearchInput input = convert_rule_search_arguments(slots, &rows_argument);
        const std::vector<Attribute> labels =
            convert_argument("labels", [&] { return to_attributes(own[0].get()); });
        const std::uint64_t seed = uint64_or(own[1], "seed", 0);
        const std::uint64_t first = uint64_or(own[2], "first", 0);
        const std::uint64_t count = uint64_or(own[3], "count", 0);
        const std::size_t threads = convert_threads(own[4]);
        input.arguments.settings.generalisations =
            convert_generalisations(own[5], "permutation_minima");
        std::optional<double> time_limit;
        if (own[6] && own[6].get() != Py_None) {
            time_limit = convert_argument("time_limit", [&] { return to_double(own[6].get()); });
            // Written as a negated comparison so that NaN, for which every comparison is false, is
            // refused along with negative numbers.
            if (!(*time_limit >= 0.0)) {
                PyErr_SetString(PyExc_ValueError,
                                "time_limit must be None or a number of seconds >= 0");
                throw PythonErrorSet();
            }
        }

        PyRef progress;
        if (own[7] && own[7].get() != Py_None) {
            if (PyCallable_Check(own[7].get()) == 0) {
                PyErr_SetString(
                    PyExc_TypeError,
                    "permutation_minima() argument 'progress' must be None or callable");
                throw PythonErrorSet();
            }
            // The move leaves own[7] empty. `progress` stays empty when no callable was given, and
            // the loop tests for that.
            progress = std::move(own[7]);
        }

        // The search thread uses these by reference, so they are declared before the future:
        // locals are destroyed in reverse order, and the destructor of a future from std::async
        // waits for its thread first.
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> searched{0};
        // The searches run on a thread of their own (and its helpers) while this one, the
        // interpreter released, looks at pending signals every few milliseconds.
        std::future<std::vector<double>> minima;
        {
            const ReleasedInterpreter released;
            // The launch policy matters: a deferred task would start only at get(), `wait_for`
            // would never report it ready, and the loop below would not end by itself.
            minima = std::async(std::launch::async, [&] {
                return varnica::permutation_minima(input.data, labels, input.arguments, seed, first,
                                                   count, threads, stop, &searched);
            });
        }
        // The time limit counts from here, so the conversion of the arguments is not charged to
        // it.
        const auto start = std::chrono::steady_clock::now();
        double next_progress = progress_interval;
        bool time_up = false;
        for (;;) {
            bool ready = false;
            {
                const ReleasedInterpreter released;
                ready = minima.wait_for(supervision_interval) == std::future_status::ready;
            }
            // Readiness is tested before the limit, so a finished search keeps its values even if
            // the limit passed during the wait. With time_limit=0, a search that ends within the
            // first 10 ms wait is still returned whole.
            if (ready) {
                break;
            }
            // Non-zero means that a signal handler raised and the Python error is set. The
            // progress call is then skipped, because Python code must not be called with an error
            // pending.
            bool interrupted = PyErr_CheckSignals() != 0;
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            time_up = time_limit && elapsed.count() >= *time_limit;
            // The next call is timed from this one, not from when this one was due: due at 0.1 s
            // but made at 0.108 s, it is followed at 0.208 s or later. Late rounds therefore do
            // not pile up into a burst of calls.
            if (!interrupted && progress && elapsed.count() >= next_progress) {
                // A progress callable that raises stops the work as Ctrl-C does.
                next_progress = elapsed.count() + progress_interval;
                const PyRef returned = PyRef::steal(PyObject_CallFunction(
                    progress.get(), "KKd", static_cast<unsigned long long>(searched.load()),
                    static_cast<unsigned long long>(count), elapsed.count()));
                interrupted = !returned;
            }
            if (interrupted || time_up) {
                // The search thread still uses this frame's locals, so it has to end before the
                // throw below leaves the frame. The wait gives up the interpreter so that other
                // Python threads go on meanwhile.
                stop.store(true, std::memory_order_relaxed);
                {
                    const ReleasedInterpreter released;
                    minima.wait();
                }
                // An interrupt wins over a time limit reached in the same round; otherwise the
                // call could return with its Python error still set.
                if (interrupted) {
                    throw PythonErrorSet();
                }
                break;
            }
        }
        std::vector<double> values;
        try {
            // get() hands over the values or rethrows what the search threw. `time_up` is true
            // here only when the limit ended the loop, so `Interrupted` becomes None in that case
            // and stays an error in any other. A search that completed despite the stop request
            // still gives its values.
            values = minima.get();
        } catch (const Interrupted&) {
            if (!time_up) {
                throw;
            }
            return PyRef::borrow(Py_None);  // stopped by the time limit: no minima to give
        }
        PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
        for (std::size_t i = 0; i < values.size(); ++i) {
            PyRef value = checked(PyFloat_FromDouble(values[i]));
            // PyList_SetItem takes over the reference even when it fails, so the value is released
            // to it and not decremented here.
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value.release()));
        }
        return list;
    });
}

constexpr std::string_view permutation_parameter_names[] = {"n", "seed", "j"};
const ParameterDescriptor permutation_descriptor{"seeded_permutation", "",
                                                 permutation_parameter_names, 3, 0};

// Runs on the calling thread and keeps the interpreter throughout, unlike the search above.
PyObject* seeded_permutation(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        auto slots = bind_arguments<3>(permutation_descriptor, positional, keywords);
        const std::uint64_t n = convert_argument("n", [&] { return to_uint64(slots[0].get()); });
        const std::uint64_t seed =
            convert_argument("seed", [&] { return to_uint64(slots[1].get()); });
        const std::uint64_t j = convert_argument("j", [&] { return to_uint64(slots[2].get()); });
        const std::vector<std::size_t> permutation =
            varnica::seeded_permutation(static_cast<std::size_t>(n), seed, j);
        PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(permutation.size())));
        for (std::size_t i = 0; i < permutation.size(); ++i) {
            PyRef value = checked(PyLong_FromSize_t(permutation[i]));
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value.release()));
        }
        return list;
    });
}

}  // namespace

// Python reads the text before `--` as the signature that help() and inspect show. The defaults in
// it are text only: seed=0 and first=0 really come from the `uint64_or` calls, so both places have
// to change together.
PyMethodDef permutation_minima_definition = {
    "permutation_minima",
    method_function(&permutation_minima),
    METH_VARARGS | METH_KEYWORDS,
    "permutation_minima(data, k, q=100, l_max=3, t_type=1, m_threshold=0.05, min_fr=1, "
    "min_cf=0.0, measure_type=1, required_consequents=None, excluded_consequents=None, "
    "excluded_attributes=None, constraints=None, consequent_only=None, *, labels, seed=0, "
    "first=0, count, threads=None, generalisations=\"cached\", time_limit=None, "
    "progress=None)\n--\n\n"
    "For each permutation j in first .. first + count - 1 of the rows of the `labels` columns "
    "(jointly, against the other items; permutation j is seeded_permutation(len(data), seed, "
    "j)), the measure value of the best rule that search() with q=1 and the other arguments "
    "finds on the permuted rows, or inf when no rule passes m_threshold. The permutations are "
    "searched on `threads` threads (default: the cores this process may use), one search per "
    "thread at a time, while other Python threads run; the values are the same for every "
    "number of threads. When `time_limit` (seconds) passes first, the searches stop and the "
    "call returns None. `progress`, if given, is called as progress(searched, count, seconds) "
    "at most about ten times a second.",
};

PyMethodDef seeded_permutation_definition = {
    "seeded_permutation",
    method_function(&seeded_permutation),
    METH_VARARGS | METH_KEYWORDS,
    "seeded_permutation(n, seed, j)\n--\n\n"
    "Permutation j of range(n) for `seed`, as permutation_minima() makes it: row r of the "
    "permuted data takes the labels of row seeded_permutation(n, seed, j)[r].",
};

}  // namespace varnica::binding
