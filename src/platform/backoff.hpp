// The wait of a thread that has nothing to do for the moment and polls for work.
//
// It spins a little, then yields, then sleeps, each sleep twice the last up to `longest`; a
// thread that finds work resets it. Polling keeps the threads that hand work out free of system
// calls (waking a sleeping thread would be one).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace varnica {

class Backoff {
  public:
    explicit Backoff(std::chrono::microseconds longest) noexcept : longest_(longest) {}
    void reset() noexcept {
        rounds_ = 0;
        sleep_ = kFirstSleep;
    }
    void wait() {
        ++rounds_;
        if (rounds_ < 64) {
            return;
        }
        if (rounds_ < 256) {
            std::this_thread::yield();
            return;
        }
        std::this_thread::sleep_for(sleep_);
        sleep_ = std::min(2 * sleep_, longest_);
    }

  private:
    static constexpr std::chrono::microseconds kFirstSleep{20};
    std::chrono::microseconds longest_;
    std::chrono::microseconds sleep_ = kFirstSleep;
    unsigned rounds_ = 0;
};

}  // namespace varnica
