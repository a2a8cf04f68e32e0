// The laned open list: every state pushed leaves once, the pending count follows, and a lane
// whose best bound fails the threshold is emptied; the solver's loop over it on several threads.
#include "bnb/laned_open_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "bnb/laned_queue.hpp"
#include "bnb/result_collector.hpp"
#include "bnb/solvers/best_first.hpp"
#include "platform/stop.hpp"
#include "platform/thread_team.hpp"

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

// The solver's loop on several threads, each over its own handle on shared lanes: on the tree of
// the subsets of 12 items (children add a later item), valued by a hash and bounded by the least
// value below, every thread count finds the k least values that a sort of all of them gives.
class SubsetsExpander {
  public:
    SubsetsExpander(const std::vector<double>& value, const std::vector<double>& below)
        : value_(value), below_(below) {}

    static void before_pop(const LanedQueue<std::uint64_t, double>& /*queue*/) noexcept {}
    static double threshold(const ResultCollector<std::uint64_t, double>& collector) {
        return collector.threshold();
    }
    static bool go_on() noexcept { return true; }
    static std::uint64_t kept(std::uint64_t state) noexcept { return state; }

    Expansion<std::uint64_t, double> expand(const LanedQueue<std::uint64_t, double>::Popped& popped,
                                            double /*thr*/) {
        const std::uint64_t state = popped.node.state;
        children_.clear();
        bounds_.clear();
        for (std::uint64_t item = std::bit_width(state); item < kItems; ++item) {
            children_.push_back(state | (std::uint64_t{1} << item));
            bounds_.push_back(below_[children_.back()]);
        }
        Expansion<std::uint64_t, double> expansion;
        expansion.expanded = true;
        expansion.value = value_[state];
        expansion.children = children_;
        expansion.bounds = bounds_;
        return expansion;
    }

    static void after(const Expansion<std::uint64_t, double>& /*expansion*/,
                      const ResultCollector<std::uint64_t, double>& /*collector*/,
                      const LanedQueue<std::uint64_t, double>& /*queue*/) noexcept {}

    static constexpr std::uint64_t kItems = 12;

  private:
    const std::vector<double>& value_;
    const std::vector<double>& below_;
    std::vector<std::uint64_t> children_;
    std::vector<double> bounds_;
};

TEST(LanedOpenList, TheSolversLoopOnEveryThreadFindsTheBestStates) {
    constexpr std::size_t kStates = std::size_t{1} << SubsetsExpander::kItems;
    constexpr std::size_t kBest = 10;
    std::vector<double> value(kStates);
    std::uint64_t seed = 7;
    for (double& v : value) {
        v = static_cast<double>(next_random(seed) >> 11);
    }
    // The least value of each subtree: a state's subtree holds the states that extend it by
    // later items, all of them numbered above it.
    std::vector<double> below(value);
    for (std::size_t s = kStates - 1; s > 0; --s) {
        for (std::uint64_t item = std::bit_width(s); item < SubsetsExpander::kItems; ++item) {
            below[s] = std::min(below[s], below[s | (std::uint64_t{1} << item)]);
        }
    }
    std::vector<double> sorted(value.begin() + 1, value.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.resize(kBest);

    for (const std::size_t threads : {1, 2, 4, 8}) {
        LanedOpenList<std::uint64_t, double> lanes(2 * threads);
        std::atomic<std::int64_t> pending{0};
        for (std::uint64_t item = 0; item < SubsetsExpander::kItems; ++item) {
            std::vector<Node<std::uint64_t, double>> root{
                {std::uint64_t{1} << item, below[std::uint64_t{1} << item], true}};
            lanes.push(item % lanes.lanes(), root);
            ++pending;
        }
        ResultCollector<std::uint64_t, double> collector(kBest, 1e300, true);
        ThreadTeam team;
        for (std::size_t t = 0; t < threads; ++t) {
            team.start([&, t] {
                SubsetsExpander expander(value, below);
                LanedQueue<std::uint64_t, double> queue(lanes, pending, t, 4);
                BestFirstSolver::run(expander, queue, collector, StopCheck{});
            });
        }
        team.join();
        std::vector<double> found;
        for (const auto& node : std::move(collector).into_sorted_vec()) {
            EXPECT_EQ(value[node.state], node.value);
            found.push_back(node.value);
        }
        EXPECT_EQ(found, sorted) << threads << " threads";
        EXPECT_EQ(pending.load(), 0);
    }
}

}  // namespace
}  // namespace varnica
