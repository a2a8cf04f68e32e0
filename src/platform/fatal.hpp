// Fatal failures of the native core.
//
// A condition that valid input never produces (an index out of range, a poisoned lock, an
// impossible size) ends the current call: `fatal()` writes a one-line diagnostic with the
// source position to standard error and throws `FatalError`. The binding layer turns that
// exception into the module's internal-error exception; everything the call built is
// released by destructors while the exception travels back. The core throws nothing else
// except `std::bad_alloc` and `Interrupted` (see stop.hpp).
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <utility>

namespace varnica {

class FatalError : public std::exception {
  public:
    FatalError(std::string text, std::source_location where)
        : text_(std::move(text)), where_(where) {}

    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }
    const std::source_location& where() const noexcept { return where_; }

  private:
    std::string text_;
    std::source_location where_;
};

// Writes "varnica: fatal: <text> at <file>:<line>" to standard error and throws FatalError.
[[noreturn]] void fatal(std::string text,
                        std::source_location where = std::source_location::current());

// Checked element access: an index past the end is a fatal failure, never undefined behaviour.
template <class Container>
decltype(auto) checked_at(Container& container, std::size_t index,
                          std::source_location where = std::source_location::current()) {
    if (index >= container.size()) {
        fatal("index out of range: index " + std::to_string(index) + " of " +
                  std::to_string(container.size()) + " elements",
              where);
    }
    return container[index];
}

}  // namespace varnica
