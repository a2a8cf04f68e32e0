/*
 * Exercises a bounded collection of the best values, where smaller is better if the last
 * constructor argument is true and larger if it is false. While places are free, a value must
 * reach the initial threshold; once they are filled, the threshold is the worst value kept and a
 * newcomer must beat it strictly to replace it. into_sorted_vec consumes the collector and gives
 * the best first.
 */
#include "bnb/result_collector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace varnica {
namespace {

using Collector = ResultCollector<std::string, double>;

// Keeps the sorted order, so comparing the result with a vector checks order as well as content.
std::vector<double> values_of(Collector&& collector) {
    std::vector<double> values;
    for (const auto& node : std::move(collector).into_sorted_vec()) {
        values.push_back(node.value);
    }
    return values;
}

TEST(ResultCollector, InitialThresholdAdmitsEqualityOnly) {
    Collector collector(3, -2.0, true);
    collector.add("a", -2.0);
    collector.add("b", -1.5);
    EXPECT_EQ(values_of(std::move(collector)), std::vector<double>{-2.0});
}

TEST(ResultCollector, ThresholdStaysInitialWhileFilling) {
    Collector collector(3, -2.0, true);
    collector.add("a", -9.0);
    collector.add("b", -8.0);
    // One place is still free, so the worst value kept, -8.0, must not become the threshold: it
    // would shut out a later -5.0.
    EXPECT_EQ(collector.threshold(), -2.0);
}

TEST(ResultCollector, FullCollectorNeedsAStrictlyBetterValue) {
    Collector collector(3, -2.0, true);
    collector.add("a", -5.0);
    collector.add("b", -4.0);
    collector.add("c", -3.0);
    EXPECT_EQ(collector.threshold(), -3.0);
    collector.add("d", -3.0);
    EXPECT_EQ(collector.threshold(), -3.0);
    // Beats the worst value kept, -3.0, so it takes that place and becomes the new threshold.
    collector.add("e", -3.5);
    EXPECT_EQ(collector.threshold(), -3.5);
    const auto sorted = std::move(collector).into_sorted_vec();
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].state, "a");
    EXPECT_EQ(sorted[1].state, "b");
    EXPECT_EQ(sorted[2].state, "e");
    EXPECT_EQ(sorted[2].value, -3.5);
}

TEST(ResultCollector, EmptyCollectorYieldsNothing) {
    EXPECT_TRUE(values_of(Collector(3, -2.0, true)).empty());
}

TEST(ResultCollector, NotANumberIsNeverKept) {
    Collector collector(3, -2.0, true);
    // Ordered comparisons with NaN are false, so admission must require that a value reaches the
    // threshold, not merely that it isn't worse.
    collector.add("nan", std::nan(""));
    EXPECT_TRUE(values_of(std::move(collector)).empty());

    Collector open(3, std::nan(""), true);  // no value reaches a threshold that is not a number
    open.add("a", -5.0);
    EXPECT_TRUE(values_of(std::move(open)).empty());
}

TEST(ResultCollector, EqualValuesComeOutInReverseOfTheHeapOrder) {
    // Four places for four states: no tie is turned away, and only the order is tested.
    Collector collector(4, 0.0, true);
    for (const char* state : {"a", "b", "c", "d"}) {
        collector.add(state, -1.0);
    }
    // The heap gives the ties up as a, c, b, d (see the heap's own tests); reversed here.
    std::string order;
    for (const auto& node : std::move(collector).into_sorted_vec()) {
        order += node.state;
    }
    EXPECT_EQ(order, "dbca");
}

TEST(ResultCollector, CapacityZeroKeepsNothingAndStopsASolver) {
    Collector collector(0, -2.0, true);
    collector.add("a", -9.0);
    // Nothing can be strictly below minus infinity, so even -9.0 is refused.
    EXPECT_EQ(collector.threshold(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(values_of(std::move(collector)).empty());
}

TEST(ResultCollector, IncreasingOrientationMirrorsEveryComparison) {
    Collector collector(2, 2.0, false);
    collector.add("a", 1.5);  // below the initial threshold: out
    collector.add("b", 2.0);
    collector.add("c", 5.0);
    EXPECT_EQ(collector.threshold(), 2.0);
    // Both places are taken by 2.0 and 5.0, so 3.0 replaces the smaller.
    collector.add("d", 3.0);
    EXPECT_EQ(collector.threshold(), 3.0);
    EXPECT_EQ(values_of(std::move(collector)), (std::vector<double>{5.0, 3.0}));
}

TEST(ResultCollector, HugeCapacityReservesOnlyABoundedRoom) {
    Collector collector(std::numeric_limits<std::size_t>::max(), 0.0, true);
    for (int i = 0; i < 10; ++i) {
        // The first value is -0.0, which compares equal to the threshold 0.0 and is admitted, so
        // all ten are kept.
        collector.add(std::to_string(i), -static_cast<double>(i));
    }
    EXPECT_EQ(collector.threshold(), 0.0);
    EXPECT_EQ(values_of(std::move(collector)).size(), 10u);
}

}  // namespace
}  // namespace varnica
