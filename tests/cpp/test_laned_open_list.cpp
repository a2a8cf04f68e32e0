// The laned open list: every state pushed leaves once, the pending count follows, and a lane
// whose best bound fails the threshold is emptied.
#include "bnb/laned_open_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace varnica {
namespace {

using Lanes = LanedOpenList<std::uint64_t, double>;

TEST(LanedOpenList, OneLaneGivesTheOrderOfBounds) {
    Lanes lanes(1);
    std::atomic<std::int64_t> pending{4};
    std::vector<Lanes::QueuedNode> nodes{{0, 3.0, true}, {1, 1.0, true}, {2, 2.0, true}};
    lanes.push(0, nodes);
    std::vector<Lanes::QueuedNode> more{{3, 0.5, true}};
    lanes.push(0, more);
    EXPECT_TRUE(nodes.empty());
    EXPECT_EQ(lanes.size(), 4u);
    EXPECT_EQ(lanes.best_bound(), 0.5);
    std::uint64_t seed = 1;
    std::vector<std::uint64_t> order;
    while (const std::optional<Lanes::QueuedNode> node = lanes.pop(seed, 10.0, pending)) {
        order.push_back(node->state);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 1, 2, 0}));
    EXPECT_EQ(pending.load(), 4);  // popped, not yet expanded
}

TEST(LanedOpenList, SeveralAtOnceComeFromOneLaneInItsOrderAndStopAtTheThreshold) {
    Lanes lanes(1);
    std::atomic<std::int64_t> pending{4};
    std::vector<Lanes::QueuedNode> nodes{
        {0, 3.0, true}, {1, 1.0, true}, {2, 2.0, true}, {3, 9.0, true}};
    lanes.push(0, nodes);
    std::uint64_t seed = 3;
    std::vector<Lanes::QueuedNode> out;
    EXPECT_EQ(lanes.pop_some(seed, 5.0, pending, 2, out), 2u);
    EXPECT_EQ(lanes.pop_some(seed, 5.0, pending, 8, out), 1u);  // 9.0 fails: the lane is emptied
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ((std::vector<std::uint64_t>{out[0].state, out[1].state, out[2].state}),
              (std::vector<std::uint64_t>{1, 2, 0}));
    EXPECT_EQ(pending.load(), 3);
    EXPECT_EQ(lanes.size(), 0u);
}

TEST(LanedOpenList, ALaneThatFailsTheThresholdIsEmptied) {
    Lanes lanes(2);
    std::atomic<std::int64_t> pending{3};
    std::vector<Lanes::QueuedNode> failing{{0, 5.0, true}, {1, 6.0, true}};
    lanes.push(0, failing);
    std::vector<Lanes::QueuedNode> passing{{2, 1.0, true}};
    lanes.push(1, passing);
    std::uint64_t seed = 7;
    const std::optional<Lanes::QueuedNode> node = lanes.pop(seed, 2.0, pending);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, 2u);
    EXPECT_FALSE(lanes.pop(seed, 2.0, pending));
    EXPECT_EQ(pending.load(), 1);  // the one popped
    EXPECT_EQ(lanes.size(), 0u);
}

// Threads that pop, then push two children of each state until a depth: every state of the
// tree leaves exactly once, and the count of pending states falls to 0 when the last is done.
TEST(LanedOpenList, ManyThreadsTakeEveryStateOnce) {
    constexpr std::uint64_t kDepth = 12;
    Lanes lanes(8);
    std::atomic<std::int64_t> pending{1};
    std::vector<Lanes::QueuedNode> root{{1, 0.0, true}};
    lanes.push(0, root);
    std::vector<std::vector<std::uint64_t>> taken(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < taken.size(); ++t) {
        threads.emplace_back([&, t] {
            std::uint64_t seed = t;
            std::vector<Lanes::QueuedNode> children;
            while (pending.load() > 0) {
                const std::optional<Lanes::QueuedNode> node = lanes.pop(seed, 100.0, pending);
                if (!node) {
                    std::this_thread::yield();
                    continue;
                }
                taken[t].push_back(node->state);
                // The states of a binary heap's numbering, bounded by their depth.
                if (node->state < (std::uint64_t{1} << kDepth)) {
                    for (const std::uint64_t child : {2 * node->state, 2 * node->state + 1}) {
                        children.push_back({child, node->bound + 1.0, true});
                    }
                }
                const auto queued = static_cast<std::int64_t>(children.size());
                if (!children.empty()) {
                    lanes.push(next_random(seed) % lanes.lanes(), children);
                }
                pending.fetch_add(queued - 1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::uint64_t> all;
    for (const auto& some : taken) {
        all.insert(all.end(), some.begin(), some.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), (std::size_t{1} << (kDepth + 1)) - 1);
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i], i + 1);
    }
    EXPECT_EQ(pending.load(), 0);
}

}  // namespace
}  // namespace varnica
