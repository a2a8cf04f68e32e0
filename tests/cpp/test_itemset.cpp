#include "rules/itemset.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace varnica {
namespace {

// Growing one attribute at a time across the inline capacity keeps every item, in order.
TEST(Itemset, KeepsItemsInOrderAcrossTheInlineCapacity) {
    Itemset items;
    std::vector<Attribute> expected;
    for (Attribute a = 10; a < 10 + 3 * Itemset::kInlineItems; ++a) {
        items.push_back(a);
        expected.push_back(a);
        ASSERT_EQ(items.to_vector(), expected);
        ASSERT_EQ(items.back(), a);
        ASSERT_EQ(std::span<const Attribute>(items).size(), expected.size());
    }
}

TEST(Itemset, ExtendedCopiesAreIndependentAndCompareByValue) {
    for (std::size_t size : {std::size_t{1}, Itemset::kInlineItems - 1, Itemset::kInlineItems,
                             Itemset::kInlineItems + 2}) {
        std::vector<Attribute> base(size);
        std::iota(base.begin(), base.end(), Attribute{0});
        const Itemset parent(base);
        const Itemset child = Itemset::extended(parent, 100);
        EXPECT_EQ(parent.to_vector(), base);
        base.push_back(100);
        EXPECT_EQ(child.to_vector(), base);
        Itemset copy = child;
        EXPECT_EQ(copy, child);
        copy.push_back(101);
        EXPECT_FALSE(copy == child);
        EXPECT_EQ(child.to_vector(), base);
    }
}

// Inline and on the heap alike, a moved itemset leaves an empty one behind that takes new
// items, and assignments between the two forms keep the values.
TEST(Itemset, MovesAndAssignmentsAcrossTheInlineCapacity) {
    for (std::size_t size : {std::size_t{1}, Itemset::kInlineItems, Itemset::kInlineItems + 1,
                             3 * Itemset::kInlineItems}) {
        std::vector<Attribute> base(size);
        std::iota(base.begin(), base.end(), Attribute{7});
        Itemset source(base);
        Itemset moved(std::move(source));
        EXPECT_EQ(moved.to_vector(), base);
        EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the state it promises
        source.push_back(3);
        EXPECT_EQ(source.to_vector(), std::vector<Attribute>{3});
        for (std::size_t other : {std::size_t{2}, 2 * Itemset::kInlineItems}) {
            std::vector<Attribute> other_items(other, 99);
            Itemset target(other_items);
            target = moved;
            EXPECT_EQ(target.to_vector(), base);
            Itemset again(other_items);
            again = std::move(target);
            EXPECT_EQ(again.to_vector(), base);
            EXPECT_TRUE(target.empty());  // NOLINT(bugprone-use-after-move)
            target = Itemset(other_items);
            EXPECT_EQ(target.to_vector(), other_items);
        }
        EXPECT_EQ(moved.to_vector(), base);
    }
}

}  // namespace
}  // namespace varnica
