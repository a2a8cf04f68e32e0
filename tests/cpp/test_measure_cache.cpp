/*
 * Checks that a cached value is found again only under the same itemset, consequent and flag, and
 * that a probe which skips one position of a longer itemset reaches the entry stored for the
 * shorter one.
 */
#include "rules/measure_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace varnica {
namespace {

TEST(MeasureCache, KeysDifferByItemsetConsequentAndSign) {
    MeasureCache cache;
    EXPECT_TRUE(cache.insert(std::vector<Attribute>{1, 2}, 2, false, -7.0));
    // A second insert under an existing key returns false and leaves the first value, -7.0, in
    // place.
    EXPECT_FALSE(cache.insert(std::vector<Attribute>{1, 2}, 2, false, -1.0));
    EXPECT_EQ(cache.find(std::vector<Attribute>{1, 2}, 2, false), -7.0);
    EXPECT_FALSE(cache.find(std::vector<Attribute>{1, 2}, 2, true).has_value());
    EXPECT_FALSE(cache.find(std::vector<Attribute>{1, 2}, 1, false).has_value());
    EXPECT_FALSE(cache.find(std::vector<Attribute>{1, 3}, 2, false).has_value());
    EXPECT_FALSE(cache.find(std::vector<Attribute>{1, 2, 3}, 2, false).has_value());
    EXPECT_FALSE(cache.find(std::vector<Attribute>{2}, 2, false).has_value());
    EXPECT_EQ(cache.size(), 1u);
}

TEST(MeasureCache, ProbesLeaveOneItemOut) {
    MeasureCache cache;
    cache.insert(std::vector<Attribute>{1, 2}, 2, false, -7.0);
    const std::vector<Attribute> state{1, 2, 3};
    EXPECT_EQ(cache.find(ItemsWithout{state, 2}, 2, false), -7.0);           // [1, 2, 3] without 3
    EXPECT_FALSE(cache.find(ItemsWithout{state, 0}, 2, false).has_value());  // [2, 3]
    const std::vector<Attribute> stored{1, 2};
    // Index 2 is past the end of [1, 2], so nothing is skipped; both views yield [1, 2] and must
    // hash alike.
    EXPECT_EQ(itemset_hash(MeasureKey{ItemsWithout{state, 2}, 2}, false),
              itemset_hash(MeasureKey{ItemsWithout{stored, 2}, 2}, false));
}

}  // namespace
}  // namespace varnica
