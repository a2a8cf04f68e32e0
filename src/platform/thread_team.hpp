// A team of threads that keeps the first failure of any of them.
//
// Each thread runs a task given to `start`; whatever a task throws is caught on its thread and
// kept if it is the first failure of the team (a failure of the thread that owns the team can be
// kept the same way, through `keep`). `join` waits for every thread and then rethrows the first
// failure; the destructor only waits, so a team left by an exception never outlives what its
// tasks use. The tasks learn of a failure by `failed()` and are expected to end soon after.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/exhaustion.hpp"

namespace varnica {

class ThreadTeam {
  public:
    ThreadTeam() = default;
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;
    ~ThreadTeam() { wait(); }

    // Starts one more thread running task(). A thread that cannot be started throws here; the
    // threads started before it keep running until they are joined. The thread readies itself to
    // throw std::bad_alloc first (see exhaustion.hpp).
    template <class Task>
    void start(Task task) {
        threads_.emplace_back([this, task = std::move(task)]() mutable noexcept {
            ready_thread_for_failures();
            try {
                task();
            } catch (...) {
                keep(std::current_exception());
            }
        });
    }

    // Keeps `failure` unless an earlier one is kept.
    void keep(std::exception_ptr failure) noexcept {
        const std::lock_guard hold(lock_);
        if (!failure_) {
            failure_ = std::move(failure);
        }
        failed_.store(true, std::memory_order_release);
    }

    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    std::size_t size() const noexcept { return threads_.size(); }

    // Waits for every thread, keeping any failure for `join`.
    void wait() noexcept {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // Waits for every thread, then rethrows the first failure, if any.
    void join() {
        wait();
        const std::lock_guard hold(lock_);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

  private:
    std::atomic<bool> failed_{false};
    std::mutex lock_;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace varnica
