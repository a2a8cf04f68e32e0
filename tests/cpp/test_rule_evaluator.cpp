// The rule evaluator: candidate rules, their tests against the lists, the confidence and the
// generalisations, the cache and the offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "rule_search_support.hpp"

namespace varnica {
namespace {

using namespace search_test;  // NOLINT(google-build-using-namespace): the shared test helpers

// ---- evaluation ----

// Attribute 1 in rows 0-4 and attribute 2 in rows 3-7 of ten: every one of the four rules of
// [1, 2] scores below 0.
Rows overlapping_pair() {
    return blocks(10, {{1, 0, 5}, {2, 3, 5}});
}

TEST(Evaluate, SingleAttributeOffersNothing) {
    const Rows rows = overlapping_pair();
    const auto problem = make_problem(rows, 3, defaults());
    EXPECT_FALSE(problem.evaluate(state_of(rows, {1})).has_value());
    EXPECT_TRUE(retained(problem).empty());
}

// The storage order of a rule set's heap, as names.
std::string storage(const RuleSet& set) {
    std::vector<Rule> rules;
    for (const RuleEntry& entry : set.entries()) {
        rules.push_back(entry.rule);
    }
    return names(rules);
}

// The order of the offers shows only in the heap's storage: it must equal the storage of a
// fresh set offered the expected rules in the expected order, and some other order must give
// a different storage (else the check would prove nothing).
TEST(Evaluate, CandidatesComeInConsequentOrderPositiveFirst) {
    const Rows rows = blocks(12, {{1, 0, 5}, {2, 3, 7}});
    for (const auto& [t_type, expected_order] : std::vector<std::pair<std::uint8_t, std::string>>{
             {1, "[2]->1 [1]->2 "}, {3, "[2]->1 [2]->!1 [1]->2 [1]->!2 "}}) {
        VarnicaSettings settings = defaults();
        settings.t_type = rule_type_from_code(t_type);
        const auto problem = make_problem(rows, 3, std::move(settings));
        ASSERT_TRUE(problem.evaluate(state_of(rows, {1, 2})).has_value());
        std::vector<Rule> offered;
        std::string actual;
        {
            auto guard = (*problem.rule_set()).lock();
            actual = storage(*guard);
            for (const RuleEntry& entry : guard->entries()) {
                offered.push_back(entry.rule);
            }
        }
        const auto by_name = [](const Rule& a, const Rule& b) { return names({a}) < names({b}); };
        std::sort(offered.begin(), offered.end(), by_name);
        std::string expected_storage;
        bool some_order_differs = false;
        do {
            RuleSet replay(1000, kInfinity);
            for (const Rule& rule : offered) {
                replay.add(rule);
            }
            if (names(offered) == expected_order) {
                expected_storage = storage(replay);
            }
            some_order_differs = some_order_differs || storage(replay) != actual;
        } while (std::next_permutation(offered.begin(), offered.end(), by_name));
        EXPECT_EQ(actual, expected_storage) << "t_type " << int{t_type};
        if (t_type == 3) {
            EXPECT_TRUE(some_order_differs);
        }
    }
}

struct ListCase {
    std::string name;
    VarnicaSettings settings;
    std::vector<Attribute> state;
    std::string expected;
};

void PrintTo(const ListCase& list_case, std::ostream* out) {
    *out << list_case.name;
}

class EvaluateLists : public ::testing::TestWithParam<ListCase> {};

VarnicaSettings listing(void (*fill)(VarnicaSettings&)) {
    VarnicaSettings settings;
    settings.t_type = RuleType::both;
    fill(settings);
    return settings;
}

// Three attributes that all overlap: rows 0-5 hold 1, rows 2-7 hold 2, rows 3-8 hold 3, of 12.
Rows overlapping_triple() {
    return blocks(12, {{1, 0, 6}, {2, 2, 6}, {3, 3, 6}});
}

TEST_P(EvaluateLists, RestrictionsDropCandidates) {
    const Rows rows = overlapping_triple();
    const auto problem = make_problem(rows, 4, GetParam().settings);
    (void)problem.evaluate(state_of(rows, GetParam().state));
    EXPECT_EQ(names(retained(problem)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluateLists,
    ::testing::Values(
        ListCase{
            "NoLists", listing([](VarnicaSettings&) {}), {1, 2}, "[1]->2 [2]->1 [1]->!2 [2]->!1 "},
        ListCase{"RequiredEmpty",
                 listing([](VarnicaSettings& s) { s.required_consequents.emplace(); }),
                 {1, 2},
                 ""},
        ListCase{"RequiredTwo",
                 listing([](VarnicaSettings& s) { s.required_consequents = {{2}}; }),
                 {1, 2},
                 "[1]->2 [1]->!2 "},
        ListCase{"ExcludedConsequentStaysInAntecedents",
                 listing([](VarnicaSettings& s) { s.excluded_consequents = {{1}}; }),
                 {1, 2},
                 "[1]->2 [1]->!2 "},
        ListCase{"ConsequentOnly",
                 listing([](VarnicaSettings& s) { s.consequent_only = {{1}}; }),
                 {1, 2},
                 "[2]->1 [2]->!1 "},
        ListCase{"ConstraintPairInAPair",
                 listing([](VarnicaSettings& s) {
                     s.constraints = {{{1, 2}}};
                 }),
                 {1, 2},
                 "[2]->1 [2]->!1 "},
        ListCase{"ConstraintBlocksLongerAntecedents",
                 listing([](VarnicaSettings& s) {
                     s.constraints = {{{1, 2}}};
                     s.required_consequents = {{2}};
                 }),
                 {1, 2, 3},
                 ""},
        ListCase{"ConstraintInATripleBlocksOnlyItsConsequent",
                 listing([](VarnicaSettings& s) {
                     s.constraints = {{{1, 2}}};
                     s.t_type = RuleType::positive;
                 }),
                 {1, 2, 3},
                 "[1,2]->3 [2,3]->1 "},
        ListCase{"ConstraintLeavesOtherAntecedents",
                 listing([](VarnicaSettings& s) {
                     s.constraints = {{{1, 2}}};
                 }),
                 {2, 3},
                 "[2]->3 [3]->2 [2]->!3 [3]->!2 "}),
    [](const auto& info) { return info.param.name; });

TEST(Evaluate, ConfidenceAtTheMinimumPassesForBothSigns) {
    // fX = 6 and fS = 3 for [1] -> 2, so both confidences are exactly 0.5.
    const Rows rows = blocks(20, {{1, 0, 6}, {2, 3, 8}});
    for (const auto& [min_cf, expected] :
         std::vector<std::pair<double, std::string>>{{0.5, "[1]->2 [1]->!2 "}, {0.51, ""}}) {
        VarnicaSettings settings;
        settings.t_type = RuleType::both;
        settings.min_cf = min_cf;
        settings.required_consequents = {{2}};
        const auto problem = make_problem(rows, 3, std::move(settings));
        (void)problem.evaluate(state_of(rows, {1, 2}));
        EXPECT_EQ(names(retained(problem)), expected) << "min_cf " << min_cf;
    }
}

TEST(Evaluate, ValueOfZeroOrNegativeZeroIsNeverOffered) {
    // Chi-square of an independent table is -0.0: attribute 1 in rows 0-1, 2 in rows 0 and 2.
    const Rows rows = {{1, 2}, {1}, {2}, {}};
    VarnicaSettings settings;
    settings.t_type = RuleType::both;
    settings.measure_type = MeasureType::chi_square;
    const auto problem = make_problem(rows, 3, std::move(settings));
    ASSERT_TRUE(std::signbit(problem.get_measure(1, 2, 2, 4)));
    ASSERT_EQ(problem.get_measure(1, 2, 2, 4), 0.0);
    EXPECT_FALSE(problem.evaluate(state_of(rows, {1, 2})).has_value());
    EXPECT_EQ(problem.cache().size(), 0u);
}

TEST(Evaluate, EmptyAntecedentRowsGiveConfidenceNotANumber) {
    const Rows rows = {{0}, {1}, {}};
    const auto problem = make_problem(rows, 2, with(3, 0));
    EXPECT_FALSE(problem.evaluate(VarnicaState{{0, 1}, 0}).has_value());
}

TEST(Evaluate, ReturnsTheLeastOfferedValueEvenWhenTheRuleSetKeepsNone) {
    const Rows rows = overlapping_pair();
    VarnicaSettings settings;
    settings.t_type = RuleType::both;
    const auto problem = make_problem(rows, 3, std::move(settings), SearchTuning::fast(),
                                      -kInfinity);  // the rule set admits nothing
    const std::optional<double> best = problem.evaluate(state_of(rows, {1, 2}));
    ASSERT_TRUE(best.has_value());
    const std::uint64_t n = 10;
    const double expected = std::min(problem.get_measure(2, 5, 5, n),   // [2]->1 and [1]->2
                                     problem.get_measure(3, 5, 5, n));  // the negative ones
    EXPECT_EQ(*best, expected);
    EXPECT_TRUE(retained(problem).empty());
    EXPECT_EQ(problem.cache().size(), 4u);  // cached all the same
}

// [1, 3] -> 2 against its cached generalisation [1] -> 2; [3] -> 2 is not cached.
class CachedGeneralisation : public ::testing::TestWithParam<double> {};

Rows triple_with_noise() {
    return blocks(14, {{1, 0, 7}, {2, 0, 6}, {3, 0, 8}, {2, 9, 1}});
}

TEST_P(CachedGeneralisation, OfferedOnlyWhenStrictlyBelowTheCachedValue) {
    // The offset plays the part of -8.0 (offered), -7.0 and -6.5 (not) against a cached -7.0.
    const Rows rows = triple_with_noise();
    VarnicaSettings settings;
    settings.required_consequents = {{2}};
    settings.l_max = 4;  // a state of three attributes can still grow, so its rules are cached
    const auto problem = make_problem(rows, 4, std::move(settings));
    const VarnicaState state = state_of(rows, {1, 2, 3});
    const double value = problem.get_measure(state.frequency, count_rows(rows, {1, 3}),
                                             count_rows(rows, {2}), rows.size());
    ASSERT_LT(value, 0.0);
    const double cached = value - GetParam();
    problem.cache().insert(std::vector<Attribute>{1, 2}, 2, false, cached);

    (void)problem.evaluate(state);
    const bool offered = GetParam() < 0.0;
    EXPECT_EQ(names(retained(problem)), offered ? "[1,3]->2 " : "");
    EXPECT_EQ(problem.cache().find(state.items, 2, false),
              offered ? std::optional(value) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Offsets, CachedGeneralisation, ::testing::Values(-1.0, 0.0, 0.5));

TEST(CachedGeneralisation, RulesOfStatesThatCannotGrowAreOfferedButNotCached) {
    // No state has more than l_max attributes, so nothing would ever look these entries up.
    const Rows rows = triple_with_noise();
    for (const std::uint64_t l_max : {2, 3, 4}) {
        for (const bool reference : {false, true}) {
            VarnicaSettings settings;
            settings.required_consequents = {{2}};
            settings.l_max = l_max;
            const auto problem =
                make_problem(rows, 4, std::move(settings),
                             reference ? SearchTuning::reference() : SearchTuning::fast());
            const VarnicaState state = state_of(rows, {1, 2, 3});
            (void)problem.evaluate(state);
            EXPECT_EQ(names(retained(problem)), "[1,3]->2 ") << "l_max " << l_max;
            EXPECT_EQ(problem.cache().find(state.items, 2, false).has_value(),
                      reference || l_max > 3)
                << "l_max " << l_max << (reference ? ", reference" : "");
        }
    }
}

TEST(Evaluate, RulesAreSkippedOnlyWhenNeitherTheRuleSetNorTheSolverCouldTakeThem) {
    // [1] -> 2 and [2] -> 1 of the overlapping pair are weak: far worse than -100.
    const Rows rows = overlapping_pair();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::uint64_t l_max;
        double rule_set_threshold;  // the entry threshold; the set is filling
        double solver_threshold;
        bool skipped;
    };
    for (const Case& c : {
             Case{2, kInfinity, kInfinity, false},
             Case{2, -100.0, -100.0, true},      // neither could take them
             Case{2, kInfinity, -100.0, false},  // the rule set still could
             Case{2, -100.0, kInfinity, false},  // the solver still could
             Case{3, -100.0, -100.0, true},      // the state can grow: skipped all the same
             Case{2, -100.0, nan, true},         // a solver that takes nothing
             Case{2, nan, -100.0, false},        // a rule set that takes everything
         }) {
        SCOPED_TRACE(::testing::Message()
                     << "l_max " << c.l_max << ", rule set " << c.rule_set_threshold << ", solver "
                     << c.solver_threshold);
        VarnicaSettings settings;
        settings.l_max = c.l_max;
        const auto problem =
            make_problem(rows, 3, std::move(settings), SearchTuning::fast(), c.rule_set_threshold);
        const double value = problem.get_measure(2, 5, 5, rows.size());
        ASSERT_GT(value, -100.0);
        const std::optional<double> best =
            problem.evaluate(state_of(rows, {1, 2}), c.solver_threshold);
        if (c.skipped) {
            EXPECT_FALSE(best.has_value());
        } else {
            EXPECT_EQ(best, std::optional(value));
        }
        // The rule set ends as it would have without the skipping; a skipped rule is not
        // cached either.
        const bool retains = std::isnan(c.rule_set_threshold) || value <= c.rule_set_threshold;
        EXPECT_EQ(names(retained(problem)), retains ? "[1]->2 [2]->1 " : "");
        EXPECT_EQ(problem.cache().size(), c.skipped || c.l_max <= 2 ? 0u : 2u);
    }
}

// A positive rule is skipped before its antecedent is counted when the extreme table of its
// co-occurrence (the bound's term) already fails the thresholds; that holds only while no rule
// is better than that table by more than the skip's margin. Random tables of a dense dataset's
// size, and every table of a small one.
TEST(Evaluate, NoPositiveRuleBeatsTheExtremeTableOfItsCoOccurrence) {
    const auto check = [](const Measures& m, std::uint64_t n, std::uint64_t f, std::uint64_t fx,
                          std::uint64_t s) {
        const double extreme = m.bound(MeasureType::fisher, f, s, n);
        const double value = m.ln_fishers_p(f, fx, s, n);
        // The skip needs value > u wherever extreme > u + 1e-9 (1 + |u|).
        ASSERT_GE(value, extreme - 1e-12 * (1.0 + std::fabs(extreme)))
            << "f=" << f << " fx=" << fx << " s=" << s << " n=" << n;
    };
    const Measures small(60);
    for (std::uint64_t n = 1; n <= 60; ++n) {
        for (std::uint64_t s = 1; s <= n; ++s) {
            for (std::uint64_t fx = 1; fx <= n; ++fx) {
                for (std::uint64_t f = 1; f <= std::min(fx, s); ++f) {
                    check(small, n, f, fx, s);
                }
            }
        }
    }
    const std::uint64_t n = 70000;
    const Measures large(n);
    std::mt19937_64 random(1913);
    for (int trial = 0; trial < 20000; ++trial) {
        const std::uint64_t s = 1 + random() % n;
        const std::uint64_t fx = 1 + random() % n;
        const std::uint64_t f = 1 + random() % std::min(fx, s);
        check(large, n, f, fx, s);
    }
}

// A leaf's rule is skipped by the first term of its tail at an antecedent frequency no greater
// than its own: that term must never be below the rule's value.
TEST(Evaluate, NoPositiveRuleBeatsTheFirstTermOfATailWithALessFrequentAntecedent) {
    const std::uint64_t n = 40;
    const Measures m(n);
    for (std::uint64_t s = 1; s <= n; ++s) {
        for (std::uint64_t fx = 1; fx <= n; ++fx) {
            for (std::uint64_t f = 1; f <= std::min(fx, s); ++f) {
                const double value = m.ln_fishers_p(f, fx, s, n);
                for (std::uint64_t x = f; x <= fx; ++x) {
                    const double floor = m.ln_fishers_p_floor(f, x, s, n);
                    ASSERT_GE(value, floor - 1e-12 * (1.0 + std::fabs(floor)))
                        << "f=" << f << " fx=" << fx << " x=" << x << " s=" << s;
                }
            }
        }
    }
}

// A leaf left out uncounted is judged at the most rows M >= F that its pairs allow: the rule
// P -> b (antecedent frequency fixed) by the first term of its tail at M, and a rule whose
// antecedent has at least D more rows than the leaf by the first term at (M, M + D). Neither
// may be above the value at the leaf's true F.
TEST(Evaluate, NoLeafRuleBeatsTheFirstTermAtTheMostRowsItsPairsAllow) {
    const std::uint64_t n = 30;
    const Measures m(n);
    const auto check = [&](double value, double floor, std::uint64_t f, std::uint64_t most,
                           std::uint64_t x, std::uint64_t s) {
        ASSERT_GE(value, floor - 1e-12 * (1.0 + std::fabs(floor)))
            << "f=" << f << " most=" << most << " x=" << x << " s=" << s;
    };
    for (std::uint64_t s = 1; s <= n; ++s) {
        for (std::uint64_t most = 1; most <= s; ++most) {
            for (std::uint64_t f = 1; f <= most; ++f) {
                for (std::uint64_t x = most; x <= n; ++x) {
                    check(m.ln_fishers_p(f, x, s, n), m.ln_fishers_p_floor(most, x, s, n), f, most,
                          x, s);
                }
                for (std::uint64_t d = 0; most + d <= n; ++d) {
                    check(m.ln_fishers_p(f, f + d, s, n),
                          m.ln_fishers_p_floor(most, most + d, s, n), f, most, d, s);
                }
            }
        }
    }
}

// Against brute-force counts on random data: the least antecedent frequency of a leaf's rule
// is never above the true one, with the pair's count or with its largest possible value, and
// it is often exactly the true one where it says more than the leaf's frequency (so that a
// bound one row too high is caught).
TEST(Evaluate, LeastLeafAntecedentFrequencyHoldsAndIsOftenExact) {
    std::mt19937_64 random(4051);
    std::size_t informative = 0;
    std::size_t exact = 0;
    for (int round = 0; round < 300; ++round) {
        const std::size_t n_rows = 4 + random() % 20;
        const std::size_t n_cols = 5;
        // Dense columns, as where the bound matters.
        std::vector<std::vector<bool>> rows(n_rows, std::vector<bool>(n_cols));
        for (std::size_t c = 0; c < n_cols; ++c) {
            const unsigned density = 50 + static_cast<unsigned>(random() % 50);
            for (auto& row : rows) {
                row[c] = random() % 100 < density;
            }
        }
        const auto fr = [&](const std::vector<std::size_t>& itemset) {
            std::uint64_t count = 0;
            for (const auto& row : rows) {
                count += std::all_of(itemset.begin(), itemset.end(),
                                     [&](std::size_t c) { return row[c]; })
                             ? 1
                             : 0;
            }
            return count;
        };
        // P = {0, 1, 2}, b = 3 or 4, a each attribute of P; and P = {0, 1}, b = 2.
        for (const auto& [parent, last] :
             std::vector<std::pair<std::vector<std::size_t>, std::size_t>>{
                 {{0, 1, 2}, 3}, {{0, 1, 2}, 4}, {{0, 1}, 2}}) {
            std::vector<std::size_t> leaf = parent;
            leaf.push_back(last);
            for (std::size_t p = 0; p < parent.size(); ++p) {
                const std::size_t a = parent[p];
                std::vector<std::size_t> parent_antecedent = parent;
                parent_antecedent.erase(parent_antecedent.begin() + static_cast<std::ptrdiff_t>(p));
                std::vector<std::size_t> antecedent = parent_antecedent;
                antecedent.push_back(last);
                const std::uint64_t truth = fr(antecedent);
                LeafAntecedentCounts counts{
                    .n_rows = n_rows,
                    .leaf = fr(leaf),
                    .parent = fr(parent),
                    .parent_antecedent = fr(parent_antecedent),
                    .support = fr({a}),
                    .support_last = fr({last}),
                    .most_both = fr({a, last}),
                };
                const std::uint64_t least = least_leaf_antecedent_frequency(counts);
                ASSERT_LE(least, truth) << "round " << round;
                ASSERT_GE(least, counts.leaf);
                if (least > counts.leaf) {
                    ++informative;
                    exact += least == truth ? 1 : 0;
                }
                counts.most_both = std::min(counts.support, counts.support_last);
                ASSERT_LE(least_leaf_antecedent_frequency(counts), least);
            }
        }
    }
    EXPECT_GT(informative, 200u);
    EXPECT_GT(exact, 50u);
}

TEST(CachedGeneralisation, EveryImmediateGeneralisationIsLookedUp) {
    const Rows rows = triple_with_noise();
    VarnicaSettings settings;
    settings.required_consequents = {{2}};
    const auto problem = make_problem(rows, 4, std::move(settings));
    problem.cache().insert(std::vector<Attribute>{2, 3}, 2, false, -1e9);  // [3] -> 2
    (void)problem.evaluate(state_of(rows, {1, 2, 3}));
    EXPECT_TRUE(retained(problem).empty());
}

TEST(CachedGeneralisation, APositiveEntryDoesNotConstrainTheNegativeRule) {
    // Attribute 2 avoids the rows of 1 and 3: [1, 3] -> not 2 is strong.
    const Rows rows = blocks(12, {{1, 0, 6}, {3, 0, 6}, {2, 5, 7}});
    VarnicaSettings settings;
    settings.t_type = RuleType::negative;
    settings.required_consequents = {{2}};
    const auto problem = make_problem(rows, 4, std::move(settings));
    problem.cache().insert(std::vector<Attribute>{1, 2}, 2, false, -1e9);
    problem.cache().insert(std::vector<Attribute>{2, 3}, 2, false, -1e9);
    (void)problem.evaluate(state_of(rows, {1, 2, 3}));
    EXPECT_EQ(names(retained(problem)), "[1,3]->!2 ");
}

// With an empty cache, evaluate offers exactly the candidates whose confidence reaches min_cf
// and whose value is below 0, with the counts of brute-force counting.
TEST(Evaluate, OffersExactlyTheCandidatesThatPassOnRandomData) {
    std::mt19937_64 random(5);
    for (int round = 0; round < 60; ++round) {
        Rows rows(5 + random() % 40);
        for (auto& row : rows) {
            for (Attribute a = 0; a < 5; ++a) {
                if (random() % 2 == 0) {
                    row.push_back(a);
                }
            }
        }
        VarnicaSettings settings;
        settings.t_type = rule_type_from_code(static_cast<std::uint8_t>(1 + random() % 3));
        settings.measure_type = measure_type_from_code(static_cast<std::uint8_t>(random() % 6));
        settings.min_cf = static_cast<double>(random() % 4) / 4.0;
        const auto problem = make_problem(rows, 5, settings);

        std::vector<Attribute> items;
        for (Attribute a = 0; a < 5; ++a) {
            if (random() % 2 == 0) {
                items.push_back(a);
            }
        }
        if (items.empty()) {
            continue;
        }
        const VarnicaState state = state_of(rows, items);
        const std::uint64_t n = rows.size();

        std::vector<Rule> expected;
        for (std::size_t i = 0; i < items.size() && items.size() > 1; ++i) {
            std::vector<Attribute> x = items;
            x.erase(x.begin() + static_cast<std::ptrdiff_t>(i));
            const std::uint64_t fx = count_rows(rows, x);
            const std::uint64_t fa = count_rows(rows, {items[i]});
            for (bool negative : {false, true}) {
                if ((negative ? settings.t_type == RuleType::positive
                              : settings.t_type == RuleType::negative)) {
                    continue;
                }
                const std::uint64_t fxa = negative ? fx - state.frequency : state.frequency;
                const std::uint64_t fa_rule = negative ? n - fa : fa;
                const double confidence = static_cast<double>(fxa) / static_cast<double>(fx);
                const double value =
                    get_measure(settings.measure_type, problem.measures(), fxa, fx, fa_rule, n);
                if (confidence >= settings.min_cf && value < 0.0) {
                    expected.push_back(Rule{x, items[i], negative, value, fx, fxa, fa_rule});
                }
            }
        }
        std::sort(expected.begin(), expected.end(), [](const Rule& a, const Rule& b) {
            return compare_entries(RuleEntry{a, true}, RuleEntry{b, true}) < 0;
        });

        const std::optional<double> best = problem.evaluate(state);
        const std::vector<Rule> found = retained(problem);
        ASSERT_EQ(names(found), names(expected)) << "round " << round;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].measure_value, expected[i].measure_value);
            EXPECT_EQ(found[i].frequency_x, expected[i].frequency_x);
            EXPECT_EQ(found[i].frequency_xa, expected[i].frequency_xa);
            EXPECT_EQ(found[i].frequency_a, expected[i].frequency_a);
        }
        if (expected.empty()) {
            EXPECT_FALSE(best.has_value());
        } else {
            EXPECT_EQ(best, expected.front().measure_value);
        }
    }
}

// ---- the rules of pairs, valued at their root ----

std::string offers_text(const VarnicaProblem& problem) {
    std::ostringstream text;
    text << (*problem.rule_set()).lock()->offered() << " offered: ";
    for (const Rule& rule : retained(problem)) {
        text << to_diagnostic_text(rule) << " ";
    }
    return text.str();
}

// Random data, sparse every other round (so that some roots are rare enough to be valued ahead),
// with every rule type and measure, min_fr, min_cf and the caller's lists, every generalisation
// tested, l_max from 2 to `most_l_max`.
struct ChildRuleCase {
    Rows rows;
    std::uint64_t n_cols = 0;
    VarnicaSettings settings;
};

ChildRuleCase child_rule_case(std::mt19937_64& random, int round, std::size_t most_l_max) {
    ChildRuleCase c;
    c.n_cols = 4 + random() % 14;
    const bool sparse = round % 2 == 1;
    c.rows.resize(sparse ? 40 + random() % 80 : 5 + random() % 50);
    for (auto& row : c.rows) {
        for (Attribute a = 0; a < c.n_cols; ++a) {
            if (random() % (sparse ? 2 + 2 * a : 2 + a % 3) == 0) {
                row.push_back(a);
            }
        }
    }
    VarnicaSettings& settings = c.settings;
    settings.generalisations = Generalisations::all;
    settings.l_max = 2 + random() % (most_l_max - 1);
    settings.min_fr = random() % 3;
    settings.t_type = rule_type_from_code(static_cast<std::uint8_t>(1 + random() % 3));
    settings.measure_type = measure_type_from_code(static_cast<std::uint8_t>(random() % 7));
    settings.min_cf = static_cast<double>(random() % 3) / 4.0;
    const auto some = [&]() -> AttributeList {
        if (random() % 3 != 0) {
            return std::nullopt;
        }
        return std::vector<Attribute>{random() % c.n_cols, random() % c.n_cols};
    };
    settings.required_consequents = some();
    settings.excluded_consequents = some();
    settings.excluded_attributes = some();
    settings.consequent_only = some();
    if (random() % 3 == 0) {
        settings.constraints = std::vector<std::pair<Attribute, Attribute>>{
            {random() % c.n_cols, random() % c.n_cols}};
    }
    return c;
}

// Every generalisation tested, branching a root offers what its pairs' own evaluations would
// offer, and the pairs then offer nothing (and where l_max is 2 are not even made); offered
// ahead of the search, a root's pairs' rules are offered then and not at its branching; so do
// prepare and commit. (Leaves are queued here, so that the pairs' own work is what is seen.)
TEST(PairRules, ARootOffersWhatItsPairsWouldAndThePairsNothing) {
    std::mt19937_64 random(11);
    SearchTuning pairs_only = SearchTuning::fast();
    pairs_only.leaf_rules_at_parent = false;
    SearchTuning at_pairs = pairs_only;
    at_pairs.pair_rules_at_root = false;
    std::size_t offered = 0;
    std::size_t valued_ahead = 0;
    for (int round = 0; round < 80; ++round) {
        const ChildRuleCase c = child_rule_case(random, round, 4);
        const Rows& rows = c.rows;
        const std::uint64_t n_cols = c.n_cols;
        const VarnicaSettings& settings = c.settings;
        const auto expected = make_problem(rows, n_cols, settings, at_pairs);
        const auto branched = make_problem(rows, n_cols, settings, pairs_only);
        const auto committed = make_problem(rows, n_cols, settings, pairs_only);
        auto ahead = make_problem(rows, n_cols, settings, pairs_only);
        ahead.offer_pair_rules_ahead(kInfinity);
        const std::uint64_t offered_ahead = (*ahead.rule_set()).lock()->offered();
        valued_ahead += offered_ahead;
        SearchScratch scratch = committed.make_scratch();
        StateWork work;
        for (const VarnicaState& root : expected.initial_states()) {
            const std::vector<VarnicaState> pairs = expected.branch(root);
            for (const VarnicaState& pair : pairs) {
                (void)expected.evaluate(pair);
            }
            // Where l_max leaves the pairs no children, they are not queued at all.
            const std::size_t queued = settings.l_max == 2 ? 0 : pairs.size();
            const std::vector<VarnicaState> branched_pairs = branched.branch(root);
            EXPECT_EQ(items_of(branched_pairs),
                      items_of(std::vector<VarnicaState>(pairs.begin(), pairs.begin() + queued)));
            committed.prepare(root, kInfinity, kInfinity, scratch, work);
            EXPECT_EQ(work.children.size(), queued);
            EXPECT_EQ(items_of(ahead.branch(root)), items_of(branched_pairs));
            EXPECT_FALSE(committed.commit(root, work, kInfinity).has_value());
            for (const VarnicaState& pair : pairs) {
                EXPECT_FALSE(branched.evaluate(pair).has_value());
                committed.prepare(pair, kInfinity, kInfinity, scratch, work);
                EXPECT_TRUE(work.candidates.empty());
                EXPECT_TRUE(work.child_rules.empty());
                EXPECT_FALSE(committed.commit(pair, work, kInfinity).has_value());
                EXPECT_FALSE(ahead.evaluate(pair).has_value());
            }
        }
        SCOPED_TRACE(::testing::Message() << "round " << round);
        EXPECT_EQ(offers_text(branched), offers_text(expected));
        EXPECT_EQ(offers_text(committed), offers_text(expected));
        EXPECT_EQ(offers_text(ahead), offers_text(expected));
        offered += (*expected.rule_set()).lock()->offered();
    }
    EXPECT_GT(offered, 500u);
    EXPECT_GT(valued_ahead, 50u);
}

// Every generalisation tested, a state one attribute short of l_max offers at its branching what
// its children's own evaluations would offer, and queues none of them; so do prepare and commit.
// The whole tree is walked, with the pairs valued at their roots or not.
TEST(LeafRules, AParentOffersWhatItsLeavesWouldAndQueuesNone) {
    std::mt19937_64 random(23);
    SearchTuning queued = SearchTuning::fast();
    queued.leaf_rules_at_parent = false;
    std::size_t offered = 0;
    std::size_t leaf_parents = 0;
    for (int round = 0; round < 80; ++round) {
        const ChildRuleCase c = child_rule_case(random, round, 5);
        SearchTuning leaves = SearchTuning::fast();
        leaves.pair_rules_at_root = round % 3 != 0;
        queued.pair_rules_at_root = leaves.pair_rules_at_root;
        const auto expected = make_problem(c.rows, c.n_cols, c.settings, queued);
        const auto branched = make_problem(c.rows, c.n_cols, c.settings, leaves);
        const auto committed = make_problem(c.rows, c.n_cols, c.settings, leaves);
        SearchScratch scratch = committed.make_scratch();
        StateWork work;
        std::vector<VarnicaState> open = expected.initial_states();
        while (!open.empty()) {
            const VarnicaState state = open.back();
            open.pop_back();
            (void)expected.evaluate(state);
            (void)branched.evaluate(state);
            const std::vector<VarnicaState> children = expected.branch(state);
            const bool leaf_parent = state.items.size() >= 2 &&
                                     state.items.size() + 1 == c.settings.l_max &&
                                     !children.empty();
            leaf_parents += leaf_parent ? 1 : 0;
            const std::vector<VarnicaState> branched_children = branched.branch(state);
            EXPECT_EQ(items_of(branched_children),
                      leaf_parent ? std::vector<std::vector<Attribute>>{} : items_of(children));
            committed.prepare(state, kInfinity, kInfinity, scratch, work);
            EXPECT_EQ(work.children.size(), leaf_parent ? 0 : children.size());
            (void)committed.commit(state, work, kInfinity);
            for (const VarnicaState& child : children) {
                if (leaf_parent) {
                    (void)expected.evaluate(child);
                } else {
                    open.push_back(child);
                }
            }
        }
        SCOPED_TRACE(::testing::Message() << "round " << round);
        EXPECT_EQ(offers_text(branched), offers_text(expected));
        EXPECT_EQ(offers_text(committed), offers_text(expected));
        offered += (*expected.rule_set()).lock()->offered();
    }
    EXPECT_GT(offered, 500u);
    EXPECT_GT(leaf_parents, 200u);
}

}  // namespace
}  // namespace varnica
