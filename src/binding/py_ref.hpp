// An owning reference to a Python object.
//
// Every strong reference the binding holds lives in a `PyRef`, so that each early return and
// each C++ exception releases exactly what was acquired. A reference is adopted with
// `PyRef::steal` (a new reference returned by the C API) or taken with `PyRef::borrow` (a
// borrowed one, which gains its own count); `release()` gives the reference away and is used
// only where it is handed to Python (a return value, a stealing setter such as
// PyList_SetItem).
#pragma once

#include <utility>

#include "binding/python.hpp"

namespace varnica::binding {

class PyRef {
  public:
    constexpr PyRef() noexcept = default;

    [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(std::exchange(object_, std::exchange(other.object_, nullptr)));
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    explicit operator bool() const noexcept { return object_ != nullptr; }
    PyObject* get() const noexcept { return object_; }

    // Hands the reference over; the owner is empty afterwards.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

  private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

}  // namespace varnica::binding
