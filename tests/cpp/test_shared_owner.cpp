/*
 * Checks that a shared handle gives its value up only to the last holder. Copying a handle raises
 * the count and destroying one lowers it, also across threads, while moving leaves it alone. A
 * successful take-back hands over the value and empties the handle; a refused one can be tried
 * again later.
 */
#include "platform/shared_owner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnica {
namespace {

TEST(SharedOwner, SoleHolderTakesTheValueBack) {
    auto owner = SharedOwner<std::string>::make("rules");
    EXPECT_EQ(owner.holders(), 1u);
    std::unique_ptr<std::string> value = owner.take_if_sole();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "rules");
    EXPECT_FALSE(owner);
    // An empty handle yields null again, so a second take-back is harmless.
    EXPECT_FALSE(owner.take_if_sole());
}

TEST(SharedOwner, AnotherHolderBlocksTheTakeBackUntilItGoes) {
    auto owner = SharedOwner<std::string>::make("rules");
    {
        SharedOwner<std::string> other = owner;
        EXPECT_EQ(owner.holders(), 2u);
        EXPECT_FALSE(owner.take_if_sole());
        EXPECT_TRUE(owner);  // a failed take-back leaves the handle as it was
        // Changes the value through the second handle; the text taken back below shows that both
        // share one object.
        other->append("!");
    }
    EXPECT_EQ(owner.holders(), 1u);
    auto value = owner.take_if_sole();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "rules!");
}

TEST(SharedOwner, MovingAHandleDoesNotAddAHolder) {
    auto owner = SharedOwner<int>::make(7);
    SharedOwner<int> moved = std::move(owner);
    EXPECT_EQ(moved.holders(), 1u);
    EXPECT_TRUE(moved.take_if_sole());
}

TEST(SharedOwner, HoldersDroppedOnOtherThreadsAreCounted) {
    auto owner = SharedOwner<int>::make(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([copy = owner]() mutable {
            for (int j = 0; j < 1000; ++j) {
                SharedOwner<int> again = copy;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read after the joins, when the threads' copies are gone and only the first handle is left.
    EXPECT_EQ(owner.holders(), 1u);
    EXPECT_TRUE(owner.take_if_sole());
}

}  // namespace
}  // namespace varnica
