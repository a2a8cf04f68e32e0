// Binding the positional and keyword arguments of a call to named parameters.
//
// Every function and method of the module takes a positional tuple and a keyword dictionary.
// A `ParameterDescriptor` names the callable and its parameters (all positional-or-keyword,
// the first `required_count` without default); `bind_arguments` fills one slot per parameter
// or raises the TypeError that CPython users know from Python functions:
//
//   1. positional arguments fill the slots in order ("takes from 2 to 14 positional arguments
//      but 15 were given" when there are too many; keyword-only parameters take none);
//   2. keywords, in dictionary order, fill the slot of the same name ("got an unexpected
//      keyword argument", "got multiple values for argument");
//   3. required slots still empty are reported together ("missing 2 required positional
//      arguments: 'data' and 'k'").
//
// Binding converts nothing: an unknown keyword is reported before any value is looked at.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"

namespace varnica::binding {

struct ParameterDescriptor {
    std::string_view function_name;
    std::string_view class_name;  // empty for a module function
    std::span<const std::string_view> parameter_names;
    std::size_t required_count = 0;
    std::size_t keyword_only_count = 0;  // the last parameters, never filled by position

    // "find_rules_from_data()" or "TaroneResult.m_eff_at()", as messages name the callable.
    std::string full_name() const;
};

// One slot per parameter; an empty slot means the argument was not passed.
template <std::size_t N>
using BoundArguments = std::array<PyRef, N>;

// Fills `slots` (one per parameter of `descriptor`) from the call's positional tuple and
// keyword dictionary (null when there are no keywords). Throws PythonErrorSet with a
// TypeError set when the arguments do not fit the descriptor.
void bind_arguments(const ParameterDescriptor& descriptor, PyObject* positional, PyObject* keywords,
                    std::span<PyRef> slots);

template <std::size_t N>
BoundArguments<N> bind_arguments(const ParameterDescriptor& descriptor, PyObject* positional,
                                 PyObject* keywords) {
    BoundArguments<N> slots;
    bind_arguments(descriptor, positional, keywords, std::span<PyRef>(slots));
    return slots;
}

// A function taking (self, positional tuple, keyword dictionary), as a method table stores it.
using KeywordsFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*);
inline PyCFunction method_function(KeywordsFunction function) noexcept {
    // The table's type is the two-argument form; METH_KEYWORDS tells CPython the real one.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The message texts of the binding, without the Python exception around them.
std::string too_many_positional_message(const ParameterDescriptor& descriptor, std::size_t given);
std::string missing_arguments_message(const ParameterDescriptor& descriptor,
                                      std::span<const std::string_view> missing);

}  // namespace varnica::binding
