#include "binding/conversions.hpp"

#include <cstddef>
#include <limits>
#include <string>

#include "measures/measures.hpp"

namespace varnica::binding {

namespace {

constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();

// A lying __len__ must not make us reserve absurd amounts of memory: beyond this many
// elements the vectors grow by doubling like any other, so the result is the same.
constexpr std::size_t untrusted_reservation_limit = std::size_t{1} << 20;

[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonErrorSet();
}

// The qualified name of the object's type, as CPython's own messages write it.
PyRef type_qualified_name(PyObject* object) {
    const PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    return checked(PyObject_GetAttrString(type.get(), "__qualname__"));
}

// The str refusal and the sequence check shared by every sequence procedure; returns the
// number of elements worth reserving.
std::size_t check_sequence(PyObject* object) {
    if (PyUnicode_Check(object)) {
        raise(PyExc_TypeError, "a string cannot be converted to a sequence of integers");
    }
    if (PySequence_Check(object) == 0) {
        const PyRef name = type_qualified_name(object);
        PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'Sequence'", name.get());
        throw PythonErrorSet();
    }
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) {
        PyErr_Clear();  // only a hint
        return 0;
    }
    const auto hint = static_cast<std::size_t>(size);
    // A plain list or tuple already holds that many items, so reserving for it is safe;
    // a subclass may override __len__.
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        return hint;
    }
    return hint < untrusted_reservation_limit ? hint : untrusted_reservation_limit;
}

// Iterates a sequence that passed `check_sequence`, handing each item (borrowed for the
// duration of the visit) to `visit`.
template <class Visit>
void for_each_item(PyObject* sequence, SignalPoll& poll, Visit&& visit) {
    const PyRef iterator = checked(PyObject_GetIter(sequence));
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        visit(item.get());
        poll.tick();
    }
    if (PyErr_Occurred() != nullptr) {
        throw PythonErrorSet();
    }
}

template <class Push>
void convert_attributes(PyObject* object, SignalPoll& poll, Push&& push) {
    check_sequence(object);
    for_each_item(object, poll, [&](PyObject* item) { push(to_uint64(item)); });
}

// The number of items of a list or tuple of rows whose rows are lists or tuples (zero for
// anything else): those items already exist, so reserving for them is safe, and it keeps the
// item array from growing by doubling, which at its last step holds the old and the new array
// at once (up to three times the final size for millions of rows). Runs no Python code.
std::size_t known_item_count(PyObject* rows) {
    const bool is_list = PyList_CheckExact(rows);
    if (!is_list && !PyTuple_CheckExact(rows)) {
        return 0;
    }
    const Py_ssize_t n_rows = is_list ? PyList_Size(rows) : PyTuple_Size(rows);
    std::size_t items = 0;
    for (Py_ssize_t r = 0; r < n_rows; ++r) {
        PyObject* row = is_list ? PyList_GetItem(rows, r) : PyTuple_GetItem(rows, r);
        if (row == nullptr) {
            PyErr_Clear();
            return 0;
        }
        if (PyList_CheckExact(row)) {
            items += static_cast<std::size_t>(PyList_Size(row));
        } else if (PyTuple_CheckExact(row)) {
            items += static_cast<std::size_t>(PyTuple_Size(row));
        }
    }
    return items;
}

}  // namespace

std::uint64_t to_uint64(PyObject* object) {
    std::uint64_t value = 0;
    if (PyLong_Check(object)) {
        value = PyLong_AsUnsignedLongLong(object);
    } else {
        const PyRef index = checked(PyNumber_Index(object));
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    if (value == all_ones && PyErr_Occurred() != nullptr) {
        throw PythonErrorSet();
    }
    return value;
}

std::uint8_t to_uint8(PyObject* object) {
    long value = 0;
    if (PyLong_Check(object)) {
        value = PyLong_AsLong(object);
    } else {
        const PyRef index = checked(PyNumber_Index(object));
        value = PyLong_AsLong(index.get());
    }
    if (value == -1 && PyErr_Occurred() != nullptr) {
        throw PythonErrorSet();
    }
    if (value < 0 || value > std::numeric_limits<std::uint8_t>::max()) {
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    return static_cast<std::uint8_t>(value);
}

double to_double(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
        throw PythonErrorSet();
    }
    return value;
}

std::vector<Attribute> to_attributes(PyObject* object) {
    SignalPoll poll;
    std::vector<Attribute> attributes;
    attributes.reserve(check_sequence(object));
    for_each_item(object, poll, [&](PyObject* item) { attributes.push_back(to_uint64(item)); });
    return attributes;
}

Transactions to_rows(PyObject* object) {
    // One poll for every item of every row: Ctrl-C must work during a huge conversion even
    // when the rows are long.
    SignalPoll poll;
    Transactions rows;
    rows.reserve_rows(check_sequence(object));
    rows.reserve_items(known_item_count(object));
    for_each_item(object, poll, [&](PyObject* row) {
        convert_attributes(row, poll, [&](Attribute attribute) { rows.push_item(attribute); });
        rows.end_row();
    });
    return rows;
}

std::vector<std::pair<Attribute, Attribute>> to_pairs(PyObject* object) {
    SignalPoll poll;
    std::vector<std::pair<Attribute, Attribute>> pairs;
    pairs.reserve(check_sequence(object));
    for_each_item(object, poll, [&](PyObject* item) {
        if (!PyTuple_Check(item)) {
            const PyRef name = type_qualified_name(item);
            PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'PyTuple'",
                         name.get());
            throw PythonErrorSet();
        }
        const Py_ssize_t length = PyTuple_Size(item);
        if (length != 2) {
            const std::string message =
                "expected tuple of length 2, but got tuple of length " + std::to_string(length);
            raise(PyExc_TypeError, message.c_str());
        }
        // Borrowed items of a tuple that the iteration keeps alive.
        const Attribute first = to_uint64(PyTuple_GetItem(item, 0));
        const Attribute second = to_uint64(PyTuple_GetItem(item, 1));
        pairs.emplace_back(first, second);
    });
    return pairs;
}

void name_the_argument(std::string_view parameter_name) noexcept {
    PyObject* raw_type = nullptr;
    PyObject* raw_value = nullptr;
    PyObject* raw_traceback = nullptr;
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    PyRef type = PyRef::steal(raw_type);
    PyRef value = PyRef::steal(raw_value);
    PyRef traceback = PyRef::steal(raw_traceback);
    if (type.get() != PyExc_TypeError) {
        PyErr_Restore(type.release(), value.release(), traceback.release());
        return;
    }
    raw_type = type.release();
    raw_value = value.release();
    raw_traceback = traceback.release();
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    type = PyRef::steal(raw_type);
    value = PyRef::steal(raw_value);
    traceback = PyRef::steal(raw_traceback);

    const std::string name(parameter_name);
    const PyRef message =
        PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", name.c_str(), value.get()));
    if (!message) {
        return;  // the failure to format is the error raised
    }
    PyRef renamed =
        PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (!renamed) {
        return;
    }
    if (PyRef cause = PyRef::steal(PyException_GetCause(value.get()))) {
        PyException_SetCause(renamed.get(), cause.release());  // steals the cause
    }
    PyErr_Restore(PyRef::borrow(PyExc_TypeError).release(), renamed.release(), nullptr);
}

std::uint64_t checked_largest_attribute(std::uint64_t k) {
    if (k == all_ones) {
        raise(PyExc_OverflowError,
              "k = 18446744073709551615 is too large: k + 1 columns do not fit in 64 bits");
    }
    return k;
}

void check_row_count(std::uint64_t n_rows) {
    if (n_rows > Measures::most_rows()) {
        const std::string text = "n_rows = " + std::to_string(n_rows) +
                                 " is more rows than a table of log-factorials is made for (" +
                                 std::to_string(Measures::most_rows()) + " at most)";
        PyErr_SetString(PyExc_MemoryError, text.c_str());
        throw PythonErrorSet();
    }
}

}  // namespace varnica::binding
