// The boundary between the native code and Python.
//
// Every Python-callable function, method, getter and slot of the module runs its work inside
// `guarded()`, which turns whatever the work throws into exactly one Python exception:
//
//   PythonErrorSet          a C-API call failed and its exception is already set: kept as it is
//   Interrupted             the stop check saw a pending signal whose handler set the error: kept
//   FatalError              the internal-error exception with the failure's text (fatal() has
//                           already written the diagnostic line to standard error)
//   std::bad_alloc          MemoryError (after handing the free heap back to the system)
//   std::system_error       RuntimeError where the system refused a thread (EAGAIN); otherwise
//                           the internal-error exception with its text
//   other std::exception    the internal-error exception with its text (or a generic text)
//
// Anything that escapes even this (a second exception while the first one unwinds) ends the
// process through the terminate handler that `install_terminate_handler()` puts in place.
#pragma once

#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "platform/stop.hpp"

namespace varnica::binding {

// Thrown after a C-API call failed; the Python exception it set travels with the unwinding.
class PythonErrorSet : public std::exception {
  public:
    const char* what() const noexcept override { return "a Python exception is set"; }
};

// For C-API calls returning a new reference: owns it, or throws when the call failed.
[[nodiscard]] inline PyRef checked(PyObject* new_reference) {
    if (new_reference == nullptr) {
        throw PythonErrorSet();
    }
    return PyRef::steal(new_reference);
}

// For C-API calls returning a status, where a negative value means failure.
inline void check_status(int status) {
    if (status < 0) {
        throw PythonErrorSet();
    }
}

// Makes the internal-error exception class, derived directly from BaseException; null with the
// Python error set when it cannot be made. The extension makes it once (binding/module_state.hpp).
PyRef make_internal_error_class() noexcept;

// Sets the internal-error exception with `text` as its one argument (or, when the class cannot
// be made, the error of making it).
void set_internal_error(std::string_view text) noexcept;

// The stop check handed to long native computations: it asks the interpreter to run pending
// signal handlers and throws Interrupted when one of them raised (Ctrl-C: KeyboardInterrupt).
StopCheck python_stop_check() noexcept;

// Polls for signals every few thousand steps of a conversion loop.
class SignalPoll {
  public:
    void tick() {
        if (--countdown_ == 0) {
            countdown_ = interval;
            if (PyErr_CheckSignals() != 0) {
                throw PythonErrorSet();
            }
        }
    }

  private:
    static constexpr unsigned interval = 4096;
    unsigned countdown_ = interval;
};

// The interpreter lock released for its lifetime (the thread's pending exception, if any, is
// kept in its thread state meanwhile), so that other Python threads run. `stop_check()` takes
// the lock back for the moment of a signal check, at most every 10 ms however often it is
// polled (a busy Python thread may keep the lock for up to its switch interval, 5 ms);
// `held(work)` runs work with the lock.
class ReleasedInterpreter {
  public:
    ReleasedInterpreter() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedInterpreter() { PyEval_RestoreThread(state_); }
    ReleasedInterpreter(const ReleasedInterpreter&) = delete;
    ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;

    // Throws Interrupted when a signal handler raised (its exception is then set).
    StopCheck stop_check() noexcept { return StopCheck(&poll, this); }

    template <class Work>
    decltype(auto) held(Work&& work) {
        PyEval_RestoreThread(state_);
        const Rerelease again{*this};
        return std::forward<Work>(work)();
    }

  private:
    struct Rerelease {
        ReleasedInterpreter& owner;
        ~Rerelease() { owner.state_ = PyEval_SaveThread(); }
    };

    static void poll(void* context) {
        auto& self = *static_cast<ReleasedInterpreter*>(context);
        const auto now = std::chrono::steady_clock::now();
        if (now < self.next_check_) {
            return;
        }
        self.next_check_ = now + signal_check_interval;
        const bool raised = self.held([] { return PyErr_CheckSignals() != 0; });
        if (raised) {
            throw Interrupted();
        }
    }

    static constexpr std::chrono::milliseconds signal_check_interval{10};

    PyThreadState* state_;
    std::chrono::steady_clock::time_point next_check_{};
};

// Makes an escaping exception inside the boundary end the process with a one-line message.
void install_terminate_handler() noexcept;

namespace detail {

// Counts the guards active on this thread, so that the terminate handler can tell a failure
// of ours from one of some other native code in the process.
class BoundaryScope {
  public:
    BoundaryScope() noexcept;
    ~BoundaryScope();
    BoundaryScope(const BoundaryScope&) = delete;
    BoundaryScope& operator=(const BoundaryScope&) = delete;
};

// Sets the Python exception for the C++ exception being handled; call only inside a catch.
void set_error_from_current_exception() noexcept;

// Makes sure a failed call does not return null without an exception.
void ensure_error_set() noexcept;

}  // namespace detail

// Runs `work` (returning a PyRef) and returns its new reference, or null with exactly one
// Python exception set.
template <class Work>
PyObject* guarded(Work&& work) noexcept {
    detail::BoundaryScope scope;
    try {
        PyRef result = std::forward<Work>(work)();
        if (result) {
            return result.release();
        }
        detail::ensure_error_set();
    } catch (...) {
        detail::set_error_from_current_exception();
    }
    return nullptr;
}

// For slots that cannot report a failure to their caller (deallocation): an exception
// becomes an unraisable-exception report.
template <class Work>
void guarded_unraisable(PyObject* context, Work&& work) noexcept {
    detail::BoundaryScope scope;
    try {
        std::forward<Work>(work)();
    } catch (...) {
        detail::set_error_from_current_exception();
        PyErr_WriteUnraisable(context);
    }
}

}  // namespace varnica::binding
