// Cooperative interruption of long computations.
//
// The core never sees Python, yet a user must be able to stop a long search or conversion
// with Ctrl-C. Long loops call `StopCheck::poll()` every few hundred steps; the caller's
// callback throws `Interrupted` when the work should stop (the binding layer's callback asks
// the interpreter for pending signals, whose handler has then already set the Python error).
// The exception unwinds the work and destructors release everything it built.
#pragma once

#include <exception>

namespace varnica {

class Interrupted : public std::exception {
  public:
    const char* what() const noexcept override { return "interrupted"; }
};

class StopCheck {
  public:
    using Callback = void (*)(void* context);

    constexpr StopCheck() = default;
    constexpr StopCheck(Callback callback, void* context)
        : callback_(callback), context_(context) {}

    // Throws Interrupted (or whatever the callback throws) when the work must stop.
    void poll() const {
        if (callback_ != nullptr) {
            callback_(context_);
        }
    }

  private:
    Callback callback_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace varnica
