// The rule search problem: roots, branching and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "rule_search_support.hpp"

namespace varnica {
namespace {

using namespace search_test;  // NOLINT(google-build-using-namespace): the shared test helpers

// Each TEST_P on this fixture runs once per tuning and hands GetParam() to make_problem, so one
// set of expected itemsets has to hold however the children are counted.
class EveryTuning : public ::testing::TestWithParam<SearchTuning> {};

// The lambda turns the parameter into the test name's suffix; GoogleTest needs these suffixes to
// be unique, so a tuning added here needs its own name from tuning_name.
INSTANTIATE_TEST_SUITE_P(Tunings, EveryTuning,
                         ::testing::Values(SearchTuning::fast(), SearchTuning::reference(), kByRows,
                                           kByColumns),
                         [](const auto& info) { return tuning_name(info.param); });

// ---- roots and branching ----

TEST_P(EveryTuning, BranchExtendsByLargerAttributesUpToLMax) {
    // With a minimum frequency of 0 these zero counts still pass, which leaves only the attribute
    // order and l_max to decide the children.
    const Rows rows(4);  // empty rows: every itemset has frequency 0
    const auto three = make_problem(rows, 8, with(3, 0), GetParam());
    // 3 and 4 are missing from the children because they lie below the last item, 5. Adding only
    // larger attributes means an itemset is reached along a single path: [2, 5, 6] comes from [2,
    // 5] and not also from [2, 6].
    EXPECT_EQ(items_of(three.branch(VarnicaState{{2, 5}, 0})),
              (std::vector<std::vector<Attribute>>{{2, 5, 6}, {2, 5, 7}}));
    // The state already holds two attributes, so under an l_max of 2 it is a leaf even though 6
    // and 7 are still free.
    const auto two = make_problem(rows, 8, with(2, 0), GetParam());
    EXPECT_TRUE(two.branch(VarnicaState{{2, 5}, 0}).empty());
}

// A child is dropped only when its bound is strictly greater than the threshold; a tuning without
// prune_children must return all the children whatever the threshold.
TEST_P(EveryTuning, BranchGivenTheSolversThresholdLeavesOutOnlyChildrenItWouldDrop) {
    // Children of [0] with frequencies 6, 3 and 5 in 12 rows.
    const Rows rows = blocks(12, {{0, 0, 8}, {1, 0, 6}, {2, 3, 3}, {3, 1, 5}, {4, 8, 4}});
    // Attribute 4 starts at row 8, just after the rows of attribute 0 end, so [0, 4] has frequency
    // 0 and falls to the minimum of 1 before any threshold is applied.
    const auto problem = make_problem(rows, 5, with(3, 1), GetParam());
    const VarnicaState root = state_of(rows, {0});
    const std::vector<VarnicaState> all = problem.branch(root);
    ASSERT_EQ(items_of(all), (std::vector<std::vector<Attribute>>{{0, 1}, {0, 2}, {0, 3}}));
    // Taking each child's own bound as the threshold tests the tie: that child equals the
    // threshold and must stay, while siblings with a greater bound go.
    for (const VarnicaState& limit : all) {
        const double threshold = problem.bound(limit);
        std::vector<std::vector<Attribute>> kept;
        for (const VarnicaState& child : all) {
            if (!(problem.bound(child) > threshold) || !GetParam().prune_children) {
                kept.push_back(std::vector<Attribute>(child.items.begin(), child.items.end()));
            }
        }
        EXPECT_EQ(items_of(problem.branch(root, threshold)), kept);
    }
    // No bound is greater than infinity, so nothing may be left out.
    EXPECT_EQ(items_of(problem.branch(root, kInfinity)), items_of(all));
    // Every comparison with NaN is false, so "bound > threshold" drops nothing. A check rewritten
    // as "keep if bound <= threshold" would drop every child here.
    EXPECT_EQ(items_of(problem.branch(root, std::nan(""))), items_of(all));
}

// Under negative searches a child's bound depends on its items, not on its frequency alone:
// branching given a threshold must still keep every child whose bound passes it, for states of
// every length, and leave out some.
TEST(Branch, NegativeSearchesKeepEveryChildWhoseBoundPasses) {
    std::mt19937_64 random(77);
    std::size_t left_out = 0;
    // Each round draws 20 to 219 rows over 3 to 10 columns. Attribute a enters a row with chance 1
    // / (2 + a % 4), from one half down to one fifth, so supports differ between neighbouring
    // columns.
    for (int round = 0; round < 30; ++round) {
        Rows rows(20 + random() % 200);
        const std::uint64_t n_cols = 3 + random() % 8;
        for (auto& row : rows) {
            for (Attribute a = 0; a < n_cols; ++a) {
                if (random() % (2 + a % 4) == 0) {
                    row.push_back(a);
                }
            }
        }
        // The minimum frequency is 0 or 1; with 0, children that occur in no row are branched and
        // bounded as well.
        VarnicaSettings settings = with(4, random() % 2);
        // Codes 2 and 3 are the two for which expected_bound below takes the negative term.
        settings.t_type = rule_type_from_code(static_cast<std::uint8_t>(2 + random() % 2));
        settings.measure_type = measure_type_from_code(static_cast<std::uint8_t>(1 + random() % 2));
        const auto problem = make_problem(rows, n_cols, settings);
        // The vector serves as a stack for a depth-first walk over the whole tree. It ends because
        // each child is one attribute longer than its parent and l_max is 4.
        std::vector<VarnicaState> open = problem.initial_states();
        while (!open.empty()) {
            const VarnicaState state = open.back();
            open.pop_back();
            const std::vector<VarnicaState> all = problem.branch(state);
            // Fixed thresholds cut at varied depths, and the children's own bounds, added next,
            // hit the exact ties.
            std::vector<double> thresholds = {-1.0, -3.0, -10.0, -30.0};
            for (const VarnicaState& child : all) {
                thresholds.push_back(problem.bound(child));
            }
            for (const double threshold : thresholds) {
                std::vector<std::vector<Attribute>> kept =
                    items_of(problem.branch(state, threshold));
                left_out += all.size() - kept.size();
                for (const VarnicaState& child : all) {
                    // The check runs one way only: a child that passes must be kept, but one that
                    // fails may be kept too, since branching may prune with something looser than
                    // the exact bound.
                    if (!(problem.bound(child) > threshold)) {
                        EXPECT_NE(std::find(kept.begin(), kept.end(), child.items.to_vector()),
                                  kept.end())
                            << "round " << round;
                    }
                }
            }
            // All children are pushed, not just the kept ones, so the thresholds tried here never
            // shorten the walk.
            open.insert(open.end(), all.begin(), all.end());
        }
    }
    // Guards against an empty success: branching that ignored its threshold would satisfy every
    // check above but leave out nothing.
    EXPECT_GT(left_out, 100u);
}

// l_max limits branching, not the roots: even at 0 the three single-attribute states are still
// made, and none of them may grow.
TEST_P(EveryTuning, RootsExistButHaveNoChildrenUnderLMaxZeroOrOne) {
    const Rows rows = {{0, 1, 2}, {0, 1, 2}};
    for (std::uint64_t l_max : {0u, 1u}) {
        const auto problem = make_problem(rows, 3, with(l_max, 1), GetParam());
        const auto roots = problem.initial_states();
        ASSERT_EQ(roots.size(), 3u);
        for (const auto& root : roots) {
            EXPECT_TRUE(problem.branch(root).empty());
        }
    }
}

// Exclusion has to hold in both places where an attribute can enter: attribute 1 occurs in both
// rows, yet it is neither a root nor an extension of [0].
TEST_P(EveryTuning, ExcludedAttributesNeverEnterAState) {
    const Rows rows = {{0, 1, 2}, {0, 1, 2}};
    VarnicaSettings settings = with(3, 1);
    settings.excluded_attributes = std::vector<Attribute>{1};
    const auto problem = make_problem(rows, 3, std::move(settings), GetParam());
    const auto roots = problem.initial_states();
    EXPECT_EQ(items_of(roots), (std::vector<std::vector<Attribute>>{{0}, {2}}));
    EXPECT_EQ(items_of(problem.branch(roots[0])), (std::vector<std::vector<Attribute>>{{0, 2}}));
}

// Consequent-only attributes are 3 and 5. Once a state holds one, branching must skip the other,
// while ordinary attributes may still be added.
TEST_P(EveryTuning, AStateHoldsAtMostOneConsequentOnlyAttribute) {
    const Rows rows(2, std::vector<Attribute>{0, 1, 2, 3, 4, 5});
    VarnicaSettings settings = with(3, 1);
    settings.consequent_only = std::vector<Attribute>{3, 5};
    const auto problem = make_problem(rows, 6, std::move(settings), GetParam());
    using Sets = std::vector<std::vector<Attribute>>;
    // [3, 5] is refused because 3 already fills the one place; for the same reason [3, 4] has no
    // child, 5 being the only attribute left.
    EXPECT_EQ(items_of(problem.branch(state_of(rows, {3}))), (Sets{{3, 4}}));
    EXPECT_EQ(items_of(problem.branch(state_of(rows, {3, 4}))), Sets{});
    // [1] holds neither of the two, so either may join, each in a child of its own.
    EXPECT_EQ(items_of(problem.branch(state_of(rows, {1}))),
              (Sets{{1, 2}, {1, 3}, {1, 4}, {1, 5}}));
    EXPECT_EQ(items_of(problem.branch(state_of(rows, {1, 3}))), (Sets{{1, 3, 4}}));
    // A consequent-only attribute still forms a root by itself.
    EXPECT_EQ(items_of(problem.initial_states()).back(), std::vector<Attribute>{5});
}

// The minimum is inclusive. Attributes 1 and 2 each occur in exactly two rows, as do the pairs [0,
// 1] and [0, 2], so all of them stand right on the limit of 2.
TEST_P(EveryTuning, FrequencyEqualToMinFrIsEnough) {
    const Rows rows = {{0, 1, 2}, {0, 1}, {0, 2}, {0}};
    const auto problem = make_problem(rows, 4, with(3, 2), GetParam());
    const auto roots = problem.initial_states();
    EXPECT_EQ(items_of(roots), (std::vector<std::vector<Attribute>>{{0}, {1}, {2}}));
    const auto children = problem.branch(roots[0]);
    ASSERT_EQ(items_of(children), (std::vector<std::vector<Attribute>>{{0, 1}, {0, 2}}));
    EXPECT_EQ(children[0].frequency, 2u);
    EXPECT_TRUE(problem.branch(children[0]).empty());  // [0, 1, 2] occurs once

    // With a minimum of 0 even a column without rows becomes a root.
    const auto everything = make_problem(rows, 4, with(3, 0), GetParam());
    EXPECT_EQ(everything.initial_states().size(), 4u);  // attribute 3 occurs in no row
}

// ---- bounds ----

struct BoundCase {
    // As expected_bound reads it, 1 takes the positive term, 2 the negative and 3 both.
    std::uint8_t t_type;
    std::uint8_t measure_type;
};

// Runs the bound tests for each pair of rule type and measure; the bodies convert the raw codes
// themselves.
class Bounds : public ::testing::TestWithParam<BoundCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, Bounds,
                         ::testing::Values(BoundCase{1, 1}, BoundCase{2, 1}, BoundCase{3, 1},
                                           BoundCase{3, 0}, BoundCase{1, 3}, BoundCase{2, 3},
                                           BoundCase{3, 4}, BoundCase{2, 4}, BoundCase{2, 5},
                                           BoundCase{3, 5}, BoundCase{2, 7}));

// The bound written out: for every attribute, the positive term with the antecedent frequency
// min(f, support) and the negative term with min(g, n - support), where g is f for an
// attribute outside the state, the frequency of the state without it for one inside a state of
// two or more, and the largest later support for the attribute of a single-attribute state.
double expected_bound(const Rows& rows, std::uint64_t n_cols, const Measures& measures, BoundCase c,
                      const std::vector<Attribute>& items) {
    // Counts come straight from the rows, by plain scans, so the expected value shares only the
    // Measures formulas with the problem under test.
    const std::uint64_t n = rows.size();
    const std::uint64_t f = count_rows(rows, items);
    const MeasureType type = measure_type_from_code(c.measure_type);
    // Starting from infinity makes the first term win, and leaves infinity if no term applies.
    double expected = kInfinity;
    for (Attribute a = 0; a < n_cols; ++a) {
        const std::uint64_t support = count_rows(rows, {a});
        if (c.t_type == 1 || c.t_type == 3) {
            // For [0, 1] in the seven rows of LeastTermOverEveryAttribute, f is 3; attribute 3 has
            // support 2, so its term uses min(3, 2) = 2.
            expected = std::min(expected, measures.bound(type, std::min(f, support), support, n));
        }
        if (c.t_type == 2 || c.t_type == 3) {
            // For an attribute outside the state, what remains of any larger itemset without it
            // still contains the whole state, so it occurs in at most f rows.
            std::uint64_t g = f;
            if (std::find(items.begin(), items.end(), a) != items.end()) {
                std::vector<Attribute> rest;
                std::copy_if(items.begin(), items.end(), std::back_inserter(rest),
                             [a](Attribute b) { return b != a; });
                // A single-attribute state without its attribute is empty and gives no limit by
                // itself, but descendants add only later attributes, so the largest later support
                // caps them. In those seven rows [1] gets max(3, 2) = 3, and [3], with nothing
                // after it, keeps 0.
                g = 0;
                if (rest.empty()) {
                    for (Attribute later = a + 1; later < n_cols; ++later) {
                        g = std::max(g, count_rows(rows, {later}));
                    }
                } else {
                    // Descendants keep the rest of the state, so its frequency is the cap: for
                    // attribute 0 in [0, 1] that is the support of 1, which is 4, then cut to n -
                    // support = 7 - 5 = 2.
                    g = count_rows(rows, rest);
                }
            }
            expected =
                std::min(expected, measures.bound(type, std::min(g, n - support), n - support, n));
        }
    }
    return expected;
}

// Every tuning gives the written bound's exact value, memoised or not, asked once or again.
TEST_P(Bounds, LeastTermOverEveryAttribute) {
    // The supports are 5, 4, 3 and 2 in 7 rows; the empty row counts towards n, and so towards
    // every n - support.
    const Rows rows = {{0, 1}, {0, 1, 2}, {0, 3}, {1, 2}, {0}, {}, {0, 1, 2, 3}};
    VarnicaSettings settings = with(3, 1);
    settings.t_type = rule_type_from_code(GetParam().t_type);
    settings.measure_type = measure_type_from_code(GetParam().measure_type);
    const auto fast = make_problem(rows, 4, settings, SearchTuning::fast());
    const auto reference = make_problem(rows, 4, settings, SearchTuning::reference());
    for (const std::vector<Attribute>& items : std::vector<std::vector<Attribute>>{
             {0}, {1}, {3}, {0, 1}, {2, 3}, {0, 1, 2}, {1, 2, 3}, {0, 1, 2, 3}}) {
        const VarnicaState state = state_of(rows, items);
        const double expected = expected_bound(rows, 4, fast.measures(), GetParam(), items);
        EXPECT_EQ(fast.bound(state), expected);
        EXPECT_EQ(fast.bound(state), fast.bound(state));  // from the memo the second time
        EXPECT_EQ(reference.bound(state), expected);
    }
}

// On random data, for states met in any order (so that every memo is hit from other states
// first), with repeated supports and attributes that reach the least term from inside a state.
TEST_P(Bounds, EveryTuningGivesTheWrittenBoundOnRandomStates) {
    // The seed is computed from the case, so a failing round comes back the same on each run.
    std::mt19937_64 random(31 + GetParam().t_type * 7 + GetParam().measure_type);
    for (int round = 0; round < 20; ++round) {
        const std::uint64_t n_cols = 2 + random() % 6;
        Rows rows(3 + random() % 40);
        for (auto& row : rows) {
            for (Attribute a = 0; a < n_cols; ++a) {
                if (random() % 3 == 0) {
                    row.push_back(a);
                }
            }
        }
        // l_max does not enter the expected bound: itemsets picked below may hold up to seven
        // attributes, or occur in no row, and still have to match.
        VarnicaSettings settings = with(4, 0);
        settings.t_type = rule_type_from_code(GetParam().t_type);
        settings.measure_type = measure_type_from_code(GetParam().measure_type);
        const auto fast = make_problem(rows, n_cols, settings, SearchTuning::fast());
        const auto reference = make_problem(rows, n_cols, settings, SearchTuning::reference());
        const auto by_rows = make_problem(rows, n_cols, settings, kByRows);
        // Columns as row ids: the pair frequencies are counted from id lists.
        const auto ids_by_rows = make_problem(
            rows, n_cols, settings,
            {.child_counting = ChildCounting::by_rows, .column_layout = ColumnLayout::all_ids});
        const auto ids_by_columns = make_problem(
            rows, n_cols, settings,
            {.child_counting = ChildCounting::by_columns, .column_layout = ColumnLayout::all_ids});
        // The five problems outlive all 40 picks, so values memoised for one state are in place
        // when the next is asked.
        for (int pick = 0; pick < 40; ++pick) {
            std::vector<Attribute> items;
            for (Attribute a = 0; a < n_cols; ++a) {
                if (random() % 3 == 0) {
                    items.push_back(a);
                }
            }
            if (items.empty()) {
                continue;
            }
            const double expected =
                expected_bound(rows, n_cols, fast.measures(), GetParam(), items);
            for (const VarnicaProblem* problem :
                 {&fast, &reference, &by_rows, &ids_by_rows, &ids_by_columns}) {
                // Equality is exact, so every way of counting must feed the same integers into the
                // same formulas; a tolerance would hide a count that is off by one.
                EXPECT_EQ(problem->bound(state_of(rows, items)), expected)
                    << "round " << round << ", " << items.size() << " attributes";
            }
        }
    }
}

// With neither a positive nor a negative rule sought there is no term to take the least of. An
// infinite bound exceeds every finite threshold, so such states can be dropped at once.
TEST(Bounds, NoRuleSoughtMeansAnInfiniteBound) {
    const Rows rows = {{0, 1}, {0, 1}, {2}};
    for (std::uint8_t t_type : {0, 4, 255}) {
        VarnicaSettings settings = with(3, 1);
        settings.t_type = rule_type_from_code(t_type);
        const auto problem = make_problem(rows, 3, std::move(settings));
        EXPECT_EQ(problem.bound(state_of(rows, {0})), kInfinity);
        EXPECT_EQ(problem.bound(state_of(rows, {0, 1})), kInfinity);
    }
}

}  // namespace
}  // namespace varnica
