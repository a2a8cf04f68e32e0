// Converting Python argument values into native values.
//
// Six procedures, each turning one Python object into a native value or throwing
// PythonErrorSet with the Python exception that explains why not:
//
//   to_uint64       int, or any object with __index__; OverflowError below 0 or from 2^64
//   to_uint8        the same through a C long; OverflowError outside 0..255
//   to_double       anything PyFloat_AsDouble accepts (int included)
//   to_attributes   a sequence (not a str) of values for to_uint64
//   to_rows         a sequence (not a str) of such sequences: the transactions
//   to_pairs        a sequence (not a str) of 2-tuples of values for to_uint64
//
// `convert_argument` runs one of them for a named parameter: a failure whose type is exactly
// TypeError is re-raised as "argument '{name}': {message}" (keeping its cause); any other
// exception, such as the OverflowErrors, passes unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/boundary.hpp"
#include "binding/python.hpp"
#include "matrix/transactions.hpp"

namespace varnica::binding {

std::uint64_t to_uint64(PyObject* object);
std::uint8_t to_uint8(PyObject* object);
double to_double(PyObject* object);
std::vector<Attribute> to_attributes(PyObject* object);
Transactions to_rows(PyObject* object);
std::vector<std::pair<Attribute, Attribute>> to_pairs(PyObject* object);

// Re-raises the pending exception with the parameter's name when it is exactly a TypeError.
void name_the_argument(std::string_view parameter_name) noexcept;

template <class Convert>
auto convert_argument(std::string_view parameter_name, Convert&& convert)
    -> decltype(std::forward<Convert>(convert)()) {
    try {
        return std::forward<Convert>(convert)();
    } catch (const PythonErrorSet&) {
        name_the_argument(parameter_name);
        throw;
    }
}

// An argument that may be left out: an empty slot or None means "not given".
template <class Convert>
auto convert_optional_argument(std::string_view parameter_name, const PyRef& slot,
                               Convert&& convert)
    -> std::optional<decltype(std::forward<Convert>(convert)(slot.get()))> {
    if (!slot || slot.get() == Py_None) {
        return std::nullopt;
    }
    return convert_argument(parameter_name,
                            [&] { return std::forward<Convert>(convert)(slot.get()); });
}

// A row count given without the rows (counted searches, Tarone's correction from supports):
// at most the rows a log-factorial table is made for (a whole table of them would fill the
// largest allocation), or MemoryError names `n_rows`.
void check_row_count(std::uint64_t n_rows);

// k + 1 columns must fit in 64 bits; raises OverflowError for k = 2^64 - 1.
std::uint64_t checked_largest_attribute(std::uint64_t k);

}  // namespace varnica::binding
