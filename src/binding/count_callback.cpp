#include "binding/count_callback.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "binding/boundary.hpp"

namespace varnica::binding {

namespace {

PyRef int_tuple(std::span<const Attribute> values) {
    PyRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyRef value = checked(PyLong_FromUnsignedLongLong(values[i]));
        check_status(PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), value.release()));
    }
    return tuple;
}

[[noreturn]] void bad_answer(const std::string& text) {
    PyErr_SetString(PyExc_ValueError, ("count() " + text).c_str());
    throw PythonErrorSet();
}

std::string set_text(std::span<const Attribute> itemset, const Attribute* extra = nullptr) {
    std::string text = "fr((";
    for (std::size_t i = 0; i < itemset.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(itemset[i]);
    }
    if (extra != nullptr) {
        text += ", " + std::to_string(*extra);
    }
    return text + (itemset.size() + (extra != nullptr ? 1 : 0) == 1 ? ",))" : "))");
}

// The entry as a count in 0..n_rows, or a ValueError naming the answer and the entry.
std::uint64_t count_value(PyObject* entry, std::size_t answer, std::size_t position,
                          std::uint64_t n_rows) {
    const std::string where =
        "answer " + std::to_string(answer) + ", entry " + std::to_string(position);
    const PyRef index = PyRef::steal(PyNumber_Index(entry));
    if (!index) {
        PyErr_Clear();
        bad_answer(where + " is not an integer");
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr) {
        throw PythonErrorSet();
    }
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        bad_answer(where + " is negative");
    }
    if (overflow > 0 || static_cast<unsigned long long>(value) > n_rows) {
        bad_answer(where + " is above the number of rows, " + std::to_string(n_rows));
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

PyObject* CountServer::joinable_after(Attribute last) {
    const auto at = static_cast<std::size_t>(last);
    if (joinable_tails_.empty()) {
        joinable_tails_.resize(exchange_.supports().size());
    }
    PyRef& tail = joinable_tails_.at(at);
    if (!tail) {
        std::vector<Attribute> joinable;
        for (Attribute a = last + 1; a < exchange_.supports().size(); ++a) {
            if (exchange_.joinable(a)) {
                joinable.push_back(a);
            }
        }
        tail = int_tuple(joinable);
    }
    return tail.get();
}

PyRef CountServer::request_object(const CountRequest& request) {
    PyRef itemset = int_tuple(request.itemset);
    PyRef candidates = request.every_joinable
                           ? PyRef::borrow(joinable_after(request.itemset.back()))
                           : int_tuple(request.candidates);
    PyRef pair = checked(PyTuple_New(2));
    check_status(PyTuple_SetItem(pair.get(), 0, itemset.release()));
    check_status(PyTuple_SetItem(pair.get(), 1, candidates.release()));
    return pair;
}

std::vector<std::uint64_t> CountServer::checked_answers(const std::vector<CountRequest>& batch,
                                                        PyObject* answers) const {
    const Py_ssize_t size = PySequence_Size(answers);
    if (size < 0) {
        PyErr_Clear();
        bad_answer("must return a sequence with one answer per request");
    }
    if (static_cast<std::size_t>(size) != batch.size()) {
        bad_answer("returned " + std::to_string(size) + " answers for " +
                   std::to_string(batch.size()) + " requests");
    }
    const std::uint64_t n_rows = exchange_.n_rows();
    const std::vector<std::uint64_t>& supports = exchange_.supports();
    std::vector<std::uint64_t> counts;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const CountRequest& request = batch[i];
        const PyRef answer = checked(PySequence_GetItem(answers, static_cast<Py_ssize_t>(i)));
        const Py_ssize_t length = PySequence_Size(answer.get());
        if (length < 0) {
            PyErr_Clear();
            bad_answer("answer " + std::to_string(i) + " is not a sequence of counts");
        }
        const std::size_t expected = 1 + request.candidates.size();
        if (static_cast<std::size_t>(length) != expected) {
            bad_answer("answer " + std::to_string(i) + " has " + std::to_string(length) +
                       " counts, not 1 + len(candidates) = " + std::to_string(expected));
        }
        for (std::size_t j = 0; j < expected; ++j) {
            const PyRef entry =
                checked(PySequence_GetItem(answer.get(), static_cast<Py_ssize_t>(j)));
            counts.push_back(count_value(entry.get(), i, j, n_rows));
        }
        // Counts that no rows could give: a set above a support or above a subset of it.
        const std::span<const std::uint64_t> got(counts.data() + counts.size() - expected,
                                                 expected);
        const std::span<const Attribute> itemset = request.itemset;
        const std::string at = "answer " + std::to_string(i) + ": ";
        for (const Attribute a : itemset) {
            if (got[0] > supports[a]) {
                bad_answer(at + set_text(itemset) + " = " + std::to_string(got[0]) +
                           " is above the support of " + std::to_string(a) + ", " +
                           std::to_string(supports[a]));
            }
        }
        if (itemset.size() == 1 && got[0] != supports[itemset[0]]) {
            bad_answer(at + set_text(itemset) + " = " + std::to_string(got[0]) +
                       " differs from supports[" + std::to_string(itemset[0]) +
                       "] = " + std::to_string(supports[itemset[0]]));
        }
        for (std::size_t j = 0; j < request.candidates.size(); ++j) {
            const Attribute c = request.candidates[j];
            const std::uint64_t count = got[j + 1];
            if (count > got[0]) {
                bad_answer(at + set_text(itemset, &c) + " = " + std::to_string(count) +
                           " is above " + set_text(itemset) + " = " + std::to_string(got[0]));
            }
            if (count > supports[c]) {
                bad_answer(at + set_text(itemset, &c) + " = " + std::to_string(count) +
                           " is above the support of " + std::to_string(c) + ", " +
                           std::to_string(supports[c]));
            }
        }
    }
    return counts;
}

void CountServer::serve() {
    const std::vector<CountRequest> batch = exchange_.take();
    if (batch.empty()) {
        return;
    }
    const PyRef requests = checked(PyList_New(static_cast<Py_ssize_t>(batch.size())));
    for (std::size_t i = 0; i < batch.size(); ++i) {
        PyRef request = request_object(batch[i]);
        check_status(PyList_SetItem(requests.get(), static_cast<Py_ssize_t>(i), request.release()));
    }
    const PyRef answers =
        checked(PyObject_CallFunctionObjArgs(count_.get(), requests.get(), nullptr));
    const std::vector<std::uint64_t> counts = checked_answers(batch, answers.get());
    exchange_.answer(batch, counts);
}

}  // namespace varnica::binding
