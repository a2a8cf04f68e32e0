#include "binding/boundary.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

#include "binding/module_state.hpp"
#include "platform/exhaustion.hpp"
#include "platform/fatal.hpp"

namespace varnica::binding {

namespace {

constexpr std::string_view generic_failure_text = "unidentified failure in the native code";

thread_local int active_boundaries = 0;
std::terminate_handler previous_terminate_handler = nullptr;

[[noreturn]] void on_terminate() noexcept {
    if (active_boundaries > 0) {
        std::fputs(
            "varnica_bnb_extension: uncaught failure at the boundary between the native code "
            "and Python; ending the process\n",
            stderr);
        std::fflush(stderr);
        std::abort();
    }
    // Not ours: leave it to whoever handled terminate before the module was loaded.
    if (previous_terminate_handler != nullptr) {
        previous_terminate_handler();
    }
    std::abort();
}

void poll_python_signals(void* /*context*/) {
    if (PyErr_CheckSignals() != 0) {
        throw Interrupted();
    }
}

}  // namespace

PyRef make_internal_error_class() noexcept {
    return PyRef::steal(PyErr_NewExceptionWithDoc(
        "varnica_bnb_extension.InternalError",
        "A failure inside the native code that valid input never produces.", PyExc_BaseException,
        nullptr));
}

void set_internal_error(std::string_view text) noexcept {
    PyObject* const type = find_extension_class(ExtensionClass::internal_error);
    if (type == nullptr) {
        return;  // the failure to make the class is the error that the call raises
    }
    // A diagnostic text is not guaranteed to be valid UTF-8; keep what can be read.
    const PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) {
        PyErr_SetObject(type, message.get());
    }
}

StopCheck python_stop_check() noexcept {
    return StopCheck(&poll_python_signals, nullptr);
}

void install_terminate_handler() noexcept {
    static const bool installed = [] {
        previous_terminate_handler = std::set_terminate(&on_terminate);
        return true;
    }();
    (void)installed;
}

namespace detail {

BoundaryScope::BoundaryScope() noexcept {
    ready_thread_for_failures();
    ++active_boundaries;
}
BoundaryScope::~BoundaryScope() {
    --active_boundaries;
}

void ensure_error_set() noexcept {
    if (PyErr_Occurred() == nullptr) {
        set_internal_error("a native call failed without setting a Python exception");
    }
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonErrorSet&) {
        ensure_error_set();
    } catch (const Interrupted&) {
        // The signal handler that asked for the stop has set the error (KeyboardInterrupt).
        ensure_error_set();
    } catch (const FatalError& failure) {
        set_internal_error(failure.text().empty() ? generic_failure_text : failure.text());
    } catch (const std::bad_alloc&) {
        release_free_memory();
        PyErr_NoMemory();
    } catch (const std::system_error& failure) {
        if (failure.code() == std::errc::resource_unavailable_try_again) {
            // The system refused a thread: its limit on threads, or the memory for a stack.
            PyErr_Format(PyExc_RuntimeError,
                         "can't start new thread (%s): the system's limit on threads or memory "
                         "leaves no room for another; fewer threads may work",
                         failure.what());
        } else {
            set_internal_error(failure.what());
        }
    } catch (const std::exception& failure) {
        const std::string_view text = failure.what();
        set_internal_error(text.empty() ? generic_failure_text : text);
    } catch (...) {
        set_internal_error(generic_failure_text);
    }
}

}  // namespace detail

}  // namespace varnica::binding
