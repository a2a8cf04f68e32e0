/*
 * Matches a Python call's tuple and dictionary against a descriptor's parameter names, leaving one
 * object reference per passed argument in the caller's slots. Positional arguments go in first,
 * then keywords, then a scan for required slots still empty; this order decides which error a call
 * with several mistakes reports. The first misfit sets a Python exception and leaves by throwing
 * PythonErrorSet, so slots may be partly filled at that point. The message builders only compose
 * text and touch no Python state.
 */
#include "binding/arguments.hpp"

#include <string>
#include <vector>

#include "binding/boundary.hpp"
#include "platform/fatal.hpp"

namespace varnica::binding {

namespace {

// The text travels in Python's error indicator, not in the C++ exception, so the indicator has to
// be set before the throw.
[[noreturn]] void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PythonErrorSet();
}

// The parameter index whose name equals the key byte for byte, or the parameter count.
std::size_t find_parameter(const ParameterDescriptor& descriptor, PyObject* key) {
    // The count is one past the last valid index, so it can't be mistaken for a match; the caller
    // compares against it.
    const std::size_t not_found = descriptor.parameter_names.size();
    if (!PyUnicode_Check(key)) {
        return not_found;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &length);
    if (text == nullptr) {
        // A key that cannot be encoded (lone surrogates) names no parameter.
        PyErr_Clear();
        return not_found;
    }
    // Built with the explicit length, so a key with an embedded NUL is compared whole instead of
    // matching on its prefix. The view points into the key's own UTF-8 buffer and is used only
    // while the key is alive.
    const std::string_view name(text, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < descriptor.parameter_names.size(); ++i) {
        if (descriptor.parameter_names[i] == name) {
            return i;
        }
    }
    return not_found;
}

}  // namespace

std::string ParameterDescriptor::full_name() const {
    std::string name;
    if (!class_name.empty()) {
        name.append(class_name).append(".");
    }
    name.append(function_name).append("()");
    return name;
}

std::string too_many_positional_message(const ParameterDescriptor& descriptor, std::size_t given) {
    // Keyword-only parameters are left out of the limit: 14 parameters, none keyword-only, with 2
    // required give "takes from 2 to 14".
    const std::size_t total = descriptor.parameter_names.size() - descriptor.keyword_only_count;
    std::string message = descriptor.full_name() + " takes ";
    if (descriptor.required_count == total) {
        message += std::to_string(total);
    } else {
        message +=
            "from " + std::to_string(descriptor.required_count) + " to " + std::to_string(total);
    }
    message += " positional arguments but " + std::to_string(given) +
               (given == 1 ? " was given" : " were given");
    return message;
}

std::string missing_arguments_message(const ParameterDescriptor& descriptor,
                                      std::span<const std::string_view> missing) {
    std::string message = descriptor.full_name() + " missing " + std::to_string(missing.size()) +
                          (missing.size() == 1 ? " required positional argument: "
                                               : " required positional arguments: ");
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            // No callable here has more than two required parameters; the comma form keeps
            // the message readable should one ever get three.
            message += i + 1 == missing.size() ? " and " : ", ";
        }
        message.append("'").append(missing[i]).append("'");
    }
    return message;
}

void bind_arguments(const ParameterDescriptor& descriptor, PyObject* positional, PyObject* keywords,
                    std::span<PyRef> slots) {
    // The loops below use one index for both slots and names, so the two lengths must agree.
    if (slots.size() != descriptor.parameter_names.size()) {
        fatal("argument slots do not match the parameters of " + descriptor.full_name());
    }
    // CPython passes a tuple to a METH_VARARGS function; a C caller could pass anything.
    const Py_ssize_t given = positional == nullptr ? 0 : PyTuple_Size(positional);
    // PyTuple_Size returns -1 with an exception already set when the object is not a tuple.
    if (given < 0) {
        throw PythonErrorSet();
    }
    const auto given_count = static_cast<std::size_t>(given);
    const std::size_t positional_slots = slots.size() - descriptor.keyword_only_count;

    // Stops at the last positional slot, so surplus arguments never spill into keyword-only ones;
    // they are reported just after.
    for (std::size_t i = 0; i < given_count && i < positional_slots; ++i) {
        slots[i] = PyRef::borrow(PyTuple_GetItem(positional, static_cast<Py_ssize_t>(i)));
        if (!slots[i]) {
            throw PythonErrorSet();
        }
    }
    if (given_count > positional_slots) {
        raise_type_error(too_many_positional_message(descriptor, given_count));
    }

    if (keywords != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(keywords, &position, &key, &value) != 0) {
            const std::size_t index = find_parameter(descriptor, key);
            if (index == slots.size()) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                             descriptor.full_name().c_str(), key);
                throw PythonErrorSet();
            }
            // Already filled, for example by position when the same parameter is also named as a
            // keyword.
            if (slots[index]) {
                raise_type_error(descriptor.full_name() + " got multiple values for argument '" +
                                 std::string(descriptor.parameter_names[index]) + "'");
            }
            slots[index] = PyRef::borrow(value);
        }
    }

    // With at least this many positional arguments, the first loop has filled every required slot.
    // With fewer, keywords may have filled the rest: of 2 required, one by position and one by
    // name leaves nothing missing.
    if (given_count < descriptor.required_count) {
        std::vector<std::string_view> missing;
        for (std::size_t i = 0; i < descriptor.required_count; ++i) {
            if (!slots[i]) {
                missing.push_back(descriptor.parameter_names[i]);
            }
        }
        if (!missing.empty()) {
            raise_type_error(missing_arguments_message(descriptor, missing));
        }
    }
}

}  // namespace varnica::binding
