// The thread team: every thread is joined, the first failure is rethrown, the others are not.
#include "platform/thread_team.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace varnica {
namespace {

TEST(ThreadTeam, JoinWaitsForEveryThread) {
    // Declared before the team so that it outlives it, since the threads hold a reference.
    std::atomic<int> ran{0};
    ThreadTeam team;
    for (int i = 0; i < 6; ++i) {
        team.start([&ran] { ++ran; });
    }
    team.join();
    EXPECT_EQ(ran.load(), 6);
    EXPECT_FALSE(team.failed());
}

TEST(ThreadTeam, TheFirstFailureIsRethrownOnceAllHaveStopped) {
    std::atomic<int> stopped{0};
    ThreadTeam team;
    team.start([] { throw std::runtime_error("first"); });
    // Waiting here settles the order: no other thread can fail before "first" is recorded.
    while (!team.failed()) {
    }
    for (int i = 0; i < 4; ++i) {
        team.start([&] {
            while (!team.failed()) {
            }
            // Counted before the throw, which would skip it.
            ++stopped;
            throw std::runtime_error("later");
        });
    }
    // A logic_error is no runtime_error, so rethrowing this one would miss the catch below and
    // fail the test.
    team.keep(std::make_exception_ptr(std::logic_error("the owner's")));
    try {
        team.join();
        FAIL() << "join did not rethrow";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()), "first");
    }
    EXPECT_EQ(stopped.load(), 4);
}

}  // namespace
}  // namespace varnica
