/*
 * Exercises a mutex that owns its value and refuses to be locked again after a holder has failed.
 * A guard from lock() gives access to the value, and an exception leaving the guard's scope
 * poisons the lock. diagnostic_text needs no guard and still answers when the lock is poisoned or
 * held.
 */
#include "platform/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnica {
namespace {

std::string describe(const std::vector<int>& values) {
    return "values " + std::to_string(values.size());
}

TEST(PoisonMutex, GuardGivesExclusiveAccess) {
    PoisonMutex<std::vector<int>> lock;
    {
        auto guard = lock.lock();
        guard->push_back(3);
    }
    EXPECT_FALSE(lock.is_poisoned());
    EXPECT_EQ(std::move(lock).take_value(), std::vector<int>{3});
}

TEST(PoisonMutex, FailureWhileHeldPoisonsTheLock) {
    PoisonMutex<std::vector<int>> lock;
    EXPECT_THROW(
        {
            auto guard = lock.lock();
            guard->push_back(1);
            throw std::runtime_error("holder failed");
        },
        std::runtime_error);
    EXPECT_TRUE(lock.is_poisoned());
    // Locking now throws instead of handing out a guard, yet the value stays readable as text: the
    // element pushed before the throw gives "values 1".
    EXPECT_THROW((void)lock.lock(), FatalError);
    EXPECT_EQ(lock.diagnostic_text(describe), "PoisonMutex { poisoned: true, value: values 1 }");
}

TEST(PoisonMutex, GuardReleasedDuringAnUnrelatedUnwindDoesNotPoison) {
    PoisonMutex<int> lock(0);
    try {
        struct Cleanup {
            PoisonMutex<int>& lock;
            // Runs while an exception is already in flight, but the guard's own scope ends
            // normally, so the lock stays sound.
            ~Cleanup() {
                auto guard = lock.lock();
                *guard += 1;
            }
        } cleanup{lock};
        // Unwinding destroys cleanup before the handler is entered, so its guard is taken and
        // released with this exception in flight.
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock.is_poisoned());
    EXPECT_EQ(*lock.lock(), 1);
}

TEST(PoisonMutex, DiagnosticMarksAValueThatIsLocked) {
    PoisonMutex<std::vector<int>> lock;
    std::promise<void> locked;
    std::promise<void> described;
    std::thread holder([&] {
        auto guard = lock.lock();
        locked.set_value();
        described.get_future().wait();
    });
    locked.get_future().wait();
    // The holder lets go only after described is set, so a diagnostic_text that waited for the
    // lock would hang here.
    EXPECT_EQ(lock.diagnostic_text(describe), "PoisonMutex { poisoned: false, value: <locked> }");
    described.set_value();
    holder.join();
    EXPECT_EQ(lock.diagnostic_text(describe), "PoisonMutex { poisoned: false, value: values 0 }");
}

}  // namespace
}  // namespace varnica
