// A mutual-exclusion lock around a value that marks itself poisoned when a holder fails.
//
// If an exception leaves a scope while it holds the lock, the value may have been left half
// changed; the lock then records that it is poisoned, and every later attempt to lock it, and
// the owner's final take-back, is a fatal failure instead of a silent use of a broken value.
// The rule set lives behind one of these during a search.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/fatal.hpp"

namespace varnica {

template <class T>
class PoisonMutex {
  public:
    template <class... Args>
    explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Exclusive access for the guard's lifetime. Leaving the guard's scope by an exception
    // poisons the lock.
    class Guard {
      public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_at_lock_) {
                owner_.poisoned_.store(true, std::memory_order_release);
            }
            owner_.mutex_.unlock();
        }
        T& operator*() const noexcept { return owner_.value_; }
        T* operator->() const noexcept { return &owner_.value_; }

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex& owner)
            : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
        PoisonMutex& owner_;
        int exceptions_at_lock_;
    };

    // Takes the lock; a poisoned lock is a fatal failure.
    [[nodiscard]] Guard lock(std::source_location where = std::source_location::current()) {
        mutex_.lock();
        if (is_poisoned()) {
            mutex_.unlock();
            fatal("lock poisoned: a holder failed while holding it", where);
        }
        return Guard(*this);
    }

    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

    // The value, moved out by its sole owner; the caller checks is_poisoned() first.
    T take_value() && { return std::move(value_); }

    // Diagnostic text "PoisonMutex { poisoned: <flag>, value: <text> }", where the value is
    // described by `describe` if the lock is free at this moment and as <locked> otherwise.
    template <class Describe>
    std::string diagnostic_text(Describe&& describe) {
        std::string text = "PoisonMutex { poisoned: ";
        text += is_poisoned() ? "true" : "false";
        text += ", value: ";
        if (mutex_.try_lock()) {
            std::lock_guard<std::mutex> adopted(mutex_, std::adopt_lock);
            text += describe(static_cast<const T&>(value_));
        } else {
            text += "<locked>";
        }
        text += " }";
        return text;
    }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace varnica
