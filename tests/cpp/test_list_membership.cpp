// The indexed attribute lists answer exactly what a scan of the caller's list answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "rules/list_membership.hpp"

namespace varnica {
namespace {

// An absent list is tested before it is dereferenced and contains nothing, so it answers like a
// present but empty one.
bool scanned(const AttributeList& list, Attribute attribute) {
    return list && std::find(list->begin(), list->end(), attribute) != list->end();
}

// A pair forbids only in its own direction: with the pair (1, 4), antecedent {1, 2} and consequent
// 4 give true, while antecedent {4} and consequent 1 give false. An empty antecedent matches no
// pair.
bool scanned_forbids(const ConstraintList& pairs, std::span<const Attribute> antecedent,
                     Attribute consequent) {
    if (!pairs) {
        return false;
    }
    return std::any_of(pairs->begin(), pairs->end(), [&](const auto& pair) {
        return pair.second == consequent &&
               std::find(antecedent.begin(), antecedent.end(), pair.first) != antecedent.end();
    });
}

TEST(AttributeSet, AbsentEmptyAndPresentDiffer) {
    const AttributeSet absent;
    // std::in_place builds a present list with no entries, so the set must test true although it
    // contains nothing.
    const AttributeSet empty(AttributeList(std::in_place), 10);
    const AttributeSet listed(AttributeList({3, 3, 64, 1000}), 100);
    EXPECT_FALSE(absent);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(listed);
    // Queries run past both column counts, 10 and 100, so out-of-range attributes must answer
    // false too.
    for (Attribute a = 0; a < 200; ++a) {
        EXPECT_FALSE(absent.contains(a));
        EXPECT_FALSE(empty.contains(a));
        // 1000 names no attribute of a 100-column matrix and is never asked about.
        EXPECT_EQ(listed.contains(a), a == 3 || a == 64) << a;
    }
    EXPECT_FALSE(listed.contains(~Attribute{0}));
}

TEST(AttributeSet, MatchesAScanOnRandomLists) {
    std::mt19937_64 random(16);
    for (int trial = 0; trial < 200; ++trial) {
        const std::uint64_t n_cols = 1 + random() % 300;
        AttributeList list(std::in_place);
        const std::size_t length = random() % 400;
        for (std::size_t i = 0; i < length; ++i) {
            // Some entries beyond the last column, some repeated.
            list->push_back(random() % (n_cols + 70));
        }
        const AttributeSet set(list, n_cols);
        // Queries stop at n_cols because the scan would also find the entries beyond the last
        // column, where the two answers may differ.
        for (Attribute a = 0; a < n_cols; ++a) {
            ASSERT_EQ(set.contains(a), scanned(list, a)) << trial << " " << a;
        }
    }
}

TEST(ConstraintSet, MatchesAScanOnRandomPairs) {
    std::mt19937_64 random(61);
    for (int trial = 0; trial < 200; ++trial) {
        const std::uint64_t n_cols = 1 + random() % 40;
        ConstraintList pairs;
        // Every tenth trial leaves the pairs absent; the others hold 0 to 59 pairs, so present but
        // empty also occurs.
        if (trial % 10 != 0) {
            pairs.emplace();
            const std::size_t length = random() % 60;
            for (std::size_t i = 0; i < length; ++i) {
                pairs->emplace_back(random() % (n_cols + 5), random() % (n_cols + 5));
            }
        }
        const ConstraintSet set(pairs, n_cols);
        for (int query = 0; query < 200; ++query) {
            // Zero to three items, unsorted and possibly repeated; an empty antecedent must never
            // be forbidden.
            std::vector<Attribute> antecedent(random() % 4);
            for (Attribute& b : antecedent) {
                b = random() % n_cols;
            }
            const Attribute consequent = random() % n_cols;
            ASSERT_EQ(set.forbids(antecedent, consequent),
                      scanned_forbids(pairs, antecedent, consequent))
                << trial;
        }
    }
}

}  // namespace
}  // namespace varnica
