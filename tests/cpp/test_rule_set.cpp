/*
 * Checks which rules a bounded set keeps and in what order it gives them back. An offered rule
 * must first pass the threshold; once the set is full, it must also order before the worst rule
 * held, by value, then sign, antecedent and consequent, with lower values better. Taking the
 * sorted rules out consumes the set, so tests do that last. The final tests reach the set through
 * a shared handle and a lock, where taking it back needs a sole holder and a lock that is not
 * poisoned.
 */
#include "rules/rule_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fatal.hpp"

namespace varnica {
namespace {

// Takes the value first, whereas Rule starts with its antecedent. The three frequencies stay 0
// because the tests that use this helper neither order by them nor print them.
Rule rule(double value, bool negative, std::vector<Attribute> antecedent, Attribute consequent) {
    return Rule{std::move(antecedent), consequent, negative, value, 0, 0, 0};
}

// (value, sign, antecedent, consequent) of every rule, best first.
std::string listing(RuleSet set) {
    std::ostringstream text;
    for (const Rule& r : std::move(set).into_sorted_rules()) {
        text << "(" << r.measure_value << (r.is_negative ? " - [" : " + [");
        for (std::size_t i = 0; i < r.antecedent.size(); ++i) {
            text << (i != 0 ? "," : "") << r.antecedent[i];
        }
        text << "] " << r.consequent << ")";
    }
    return text.str();
}

TEST(RuleSet, CapacityZeroRetainsNothing) {
    RuleSet set(0, -3.0);
    // -5 passes the threshold of -3, so the capacity alone keeps this rule out.
    set.add(rule(-5, false, {1}, 2));
    EXPECT_EQ(set.size(), 0u);
}

TEST(RuleSet, ThresholdThenStrictDisplacement) {
    RuleSet set(2, -3.0);
    set.add(rule(-5, false, {1}, 2));
    set.add(rule(-2, false, {1}, 3));  // above the threshold
    set.add(rule(-3, false, {1}, 4));  // equal to it: retained
    set.add(rule(-4, false, {0}, 2));  // displaces (-3, [1], 4)
    set.add(rule(-4, false, {0}, 5));  // greater than the worst retained, (-4, [0], 2)
    EXPECT_EQ(listing(std::move(set)), "(-5 + [1] 2)(-4 + [0] 2)");
}

struct Displacement {
    Rule challenger;
    bool displaces;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter of
// a failing case, so it must stay in the namespace of Displacement.
void PrintTo(const Displacement& d, std::ostream* out) {
    *out << to_diagnostic_text(d.challenger) << (d.displaces ? " displaces" : " stays out");
}

class RuleSetTieBreak : public ::testing::TestWithParam<Displacement> {};

TEST_P(RuleSetTieBreak, EqualValuesAreDecidedBySignAntecedentAndConsequent) {
    RuleSet set(1, -3.0);
    // The single place is held by a negative rule. Each challenger has the same value, -5, so the
    // value cannot decide and the later keys must.
    set.add(rule(-5, true, {1}, 2));
    set.add(GetParam().challenger);
    ASSERT_EQ(set.size(), 1u);
    const Rule& kept = set.entries()[0].rule;
    // Each challenger differs from the held rule in sign, antecedent or consequent, so comparing
    // these three fields tells which of the two was kept. The value is left out because it is
    // equal in both.
    EXPECT_EQ(kept.antecedent == GetParam().challenger.antecedent &&
                  kept.consequent == GetParam().challenger.consequent &&
                  kept.is_negative == GetParam().challenger.is_negative,
              GetParam().displaces);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleSetTieBreak,
    ::testing::Values(Displacement{rule(-5, false, {1}, 2), true},     // positive first
                      Displacement{rule(-5, true, {0}, 2), true},      // [0] before [1]
                      Displacement{rule(-5, true, {1, 3}, 2), false},  // [1] is a prefix
                      Displacement{rule(-5, true, {1}, 1), true}));    // smaller consequent

TEST(RuleSet, SortedTakeBackIsAscendingInTheEntryOrder) {
    // There is room for all five rules, so only the order is under test. Among the positive rules
    // at -4, [1] precedes its extension [1,2], which precedes [2]; the negative [2] follows the
    // positive one.
    RuleSet set(5, -3.0);
    set.add(rule(-4, true, {2}, 1));
    set.add(rule(-6, false, {3}, 1));
    set.add(rule(-4, false, {2}, 1));
    set.add(rule(-4, false, {1, 2}, 0));
    set.add(rule(-4, false, {1}, 0));
    EXPECT_EQ(listing(std::move(set)),
              "(-6 + [3] 1)(-4 + [1] 0)(-4 + [1,2] 0)(-4 + [2] 1)(-4 - [2] 1)");
}

TEST(RuleSet, ThresholdThatIsNotANumberAdmitsEveryRule) {
    RuleSet set(2, std::nan(""));
    // 7 gets in despite being far above the other tests' thresholds. It leaves only when 3 arrives
    // at a full set, so capacity and order still apply without a usable threshold.
    set.add(rule(7, false, {1}, 2));
    set.add(rule(-1, false, {1}, 3));
    set.add(rule(3, false, {1}, 4));
    EXPECT_EQ(listing(std::move(set)), "(-1 + [1] 3)(3 + [1] 4)");
}

// Whatever the order of the offers, the set keeps the max_k least entries that pass the
// threshold: checked against sorting all of them.
TEST(RuleSet, RetainsTheLeastEntriesWhateverTheOfferOrder) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 100; ++round) {
        std::vector<Rule> offered;
        for (Attribute a = 0; a < 6; ++a) {
            for (Attribute c = 0; c < 3; ++c) {
                for (bool negative : {false, true}) {
                    // Six possible values over 36 offers force many ties. No two offers share a,
                    // the sign and c, so no two entries compare equal and the expected list has
                    // just one valid order.
                    offered.push_back(rule(-static_cast<double>(random() % 6), negative,
                                           {a, a + 1 + random() % 2}, c));
                }
            }
        }
        std::shuffle(offered.begin(), offered.end(), random);
        // Ranges from 0 to 11, so some rounds also cover the empty set.
        const std::uint64_t max_k = random() % 12;
        RuleSet set(max_k, -1.0);
        std::vector<RuleEntry> passing;
        for (const Rule& r : offered) {
            // Repeats the threshold rule with equality included: -1 passes and 0 does not.
            if (r.measure_value <= -1.0) {
                passing.push_back(RuleEntry{r, true});
            }
            set.add(r);
        }
        std::sort(passing.begin(), passing.end(),
                  [](const RuleEntry& p, const RuleEntry& q) { return compare_entries(p, q) < 0; });
        // The smaller of the two sizes makes this only ever shorten the list, as when fewer rules
        // pass than max_k allows.
        passing.resize(std::min<std::size_t>(passing.size(), max_k));
        const std::vector<Rule> kept = std::move(set).into_sorted_rules();
        ASSERT_EQ(kept.size(), passing.size()) << "round " << round;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_TRUE(compare_entries(RuleEntry{kept[i], true}, passing[i]) == 0)
                << "round " << round;
        }
    }
}

TEST(RuleSet, RoomThatCannotExistIsACapacityOverflow) {
    EXPECT_THROW(RuleSet(std::numeric_limits<std::uint64_t>::max(), -3.0), FatalError);
    // This is 2^61 - 1 entries. The count fits in 64 bits, but the size in bytes does not, since
    // an entry holds at least a vector.
    EXPECT_THROW(RuleSet(std::numeric_limits<std::uint64_t>::max() / 8, -3.0), FatalError);
    RuleSet large(std::uint64_t{1} << 40, -3.0);  // reserves a bounded room only
    large.add(rule(-5, false, {1}, 2));
    EXPECT_EQ(large.size(), 1u);
}

TEST(RuleSet, DiagnosticTextListsTheEntries) {
    RuleSet set(2, -3.0);
    // The three frequencies differ from one another, so a swap of two fields in the text would
    // show.
    set.add(Rule{{1, 2}, 3, false, -5.5, 6, 5, 7});
    EXPECT_EQ(to_diagnostic_text(set),
              "RuleSet { max_k: 2, rules: [RuleEntry { rule: Rule { antecedent: [1, 2], "
              "consequent: 3, is_negative: false, measure_value: -5.5, frequency_x: 6, "
              "frequency_xa: 5, frequency_a: 7 }, is_decreasing: true }], is_decreasing: true, "
              "initial_threshold: -3 }");
}

TEST(RuleSetTakeBack, SoleOwnerGetsTheSetBack) {
    auto owner = SharedRuleSet::make(2, -3.0, true);
    // The guard is a temporary that dies at the end of this statement, so the lock is free again
    // before the set is taken back.
    owner->lock()->add(rule(-5, false, {1}, 2));
    EXPECT_EQ(take_back(std::move(owner)).size(), 1u);
}

// Takes the handle by value: passing a copy adds a holder for the duration of the call, while
// moving the handle in keeps the count unchanged.
std::string fatal_text(SharedRuleSet owner) {
    try {
        (void)take_back(std::move(owner));
    } catch (const FatalError& error) {
        return error.text();
    }
    // Turns a missing failure into a text mismatch in the calling test.
    return "no failure";
}

TEST(RuleSetTakeBack, AnotherHolderIsFatalAndDescribesTheSharedSet) {
    auto owner = SharedRuleSet::make(2, -3.0, true);
    owner->lock()->add(Rule{{1}, 2, true, -5.0, 4, 3, 6});
    // Stays alive through the call below, so the handle given to take_back cannot be the sole one.
    const SharedRuleSet other = owner;
    EXPECT_EQ(
        fatal_text(owner),
        "taking back the rule set, expected to succeed, failed: PoisonMutex { poisoned: false, "
        "value: RuleSet { max_k: 2, rules: [RuleEntry { rule: Rule { antecedent: [1], "
        "consequent: 2, is_negative: true, measure_value: -5, frequency_x: 4, "
        "frequency_xa: 3, frequency_a: 6 }, is_decreasing: true }], is_decreasing: true, "
        "initial_threshold: -3 } }");
}

TEST(RuleSetTakeBack, PoisonedLockIsFatal) {
    auto owner = SharedRuleSet::make(2, -3.0, true);
    try {
        // The guard must exist before the throw: its destruction while the exception unwinds is
        // what poisons the lock.
        auto guard = owner->lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    // The handle is moved in, so there is no second holder and the poisoning is the only cause of
    // the failure.
    EXPECT_EQ(
        fatal_text(std::move(owner)),
        "taking back the rule set, expected to succeed, failed: PoisonMutex { poisoned: true, "
        "value: RuleSet { max_k: 2, rules: [], is_decreasing: true, initial_threshold: -3 "
        "} }");
}

}  // namespace
}  // namespace varnica
