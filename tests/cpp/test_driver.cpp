/*
 * Runs the whole rule search on small hand-made data and on seeded random data and checks the
 * rules it returns. The hand-made cases state exact rules, frequencies and measure values that can
 * be worked out from the row counts. The random cases are checked twice: expect_valid recounts the
 * rows by plain scans and tests each rule against the caller's settings, and the result of each
 * tuning is compared with that of the reference tuning. Rows stay as plain vectors, turned into a
 * new Transactions for each run, so the same rows serve both the searches and the recounts.
 */
#include "rules/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fatal.hpp"
#include "rules/rule_set.hpp"
#include "rules/varnica_problem.hpp"

namespace varnica {
namespace {

// Builds a new Transactions on each call, so a test can hand a temporary to every run and still
// keep its own rows for counting.
Transactions rows_of(const std::vector<std::vector<Attribute>>& rows) {
    Transactions data;
    for (const auto& row : rows) {
        data.add_row(row);
    }
    return data;
}

// An empty row is a real row: repeated({}, 5) gives five rows without attributes, which still
// raise the number of rows the measures see. times must not be negative, as the cast would turn it
// into a huge size.
std::vector<std::vector<Attribute>> repeated(std::vector<Attribute> row, int times) {
    return std::vector<std::vector<Attribute>>(static_cast<std::size_t>(times), row);
}

// Takes a by value and appends to that copy, so the caller's groups stay as they were; the rows of
// b follow those of a.
std::vector<std::vector<Attribute>> joined(std::vector<std::vector<Attribute>> a,
                                           const std::vector<std::vector<Attribute>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// k is the highest attribute number, not the number of attributes: data over 0, 1 and 2 needs k =
// 2. Everything else keeps its default, so the tests that use this also depend on the default
// threshold and measure.
RuleSearchArguments with_k(std::uint64_t k) {
    RuleSearchArguments arguments;
    arguments.k = k;
    return arguments;
}

// For positive rules only, since it expects is_negative to be false. The value may differ from the
// expected one by a few units in the last place; the frequencies must match exactly.
void expect_rule(const Rule& rule, std::vector<Attribute> antecedent, Attribute consequent,
                 double value, std::uint64_t fx, std::uint64_t fxa, std::uint64_t fa) {
    EXPECT_EQ(rule.antecedent, antecedent);
    EXPECT_EQ(rule.consequent, consequent);
    EXPECT_FALSE(rule.is_negative);
    EXPECT_DOUBLE_EQ(rule.measure_value, value);
    EXPECT_EQ(rule.frequency_x, fx);
    EXPECT_EQ(rule.frequency_xa, fxa);
    EXPECT_EQ(rule.frequency_a, fa);
}

// Attributes 0 and 1 each fill the same 5 of 10 rows. Of the C(10, 5) = 252 ways to place five
// rows, one overlaps this fully, so p = 1/252 and the value is -ln 252, about -5.53. Attribute 2
// shares no row with the others and so gives no positive rule.
TEST(Driver, TwoGroupsOfFiveRows) {
    const auto rules =
        find_rules_from_data(rows_of(joined(repeated({0, 1}, 5), repeated({2}, 5))), with_k(2));
    ASSERT_EQ(rules.size(), 2u);
    expect_rule(rules[0], {0}, 1, -std::log(252.0), 5, 5, 5);
    expect_rule(rules[1], {1}, 0, -std::log(252.0), 5, 5, 5);
    // Both rules rest on the same counts, so their values must be identical, which is stricter
    // than the tolerance in expect_rule.
    EXPECT_EQ(rules[0].measure_value, rules[1].measure_value);
}

TEST(Driver, StateWhoseOnlyRulesLieInsideItIsStillSearched) {
    // [0, 1] has no attribute outside it; its bound still counts its own consequents.
    const auto rules =
        find_rules_from_data(rows_of(joined(repeated({0, 1}, 5), repeated({}, 5))), with_k(1));
    // The five empty rows bring the total to 10, so the counts and the value -ln 252 are those of
    // the two-group test.
    ASSERT_EQ(rules.size(), 2u);
    expect_rule(rules[0], {0}, 1, -std::log(252.0), 5, 5, 5);
    expect_rule(rules[1], {1}, 0, -std::log(252.0), 5, 5, 5);
}

// 50 rows of 0, 40 of 1 and one of both: the pair's state has frequency 1, yet its negative
// rules are far below ln 0.05; a bound that gave its own attributes antecedents of one row
// dropped it at the default threshold and kept it at 0.5.
TEST(Driver, NegativeRulesOfARareStateAreFoundAtEveryThreshold) {
    // Of these 91 rows 51 hold 0, 41 hold 1 and one holds both. For 0 against the absence of 1
    // that gives frequency_x = 51, frequency_a = 91 - 41 = 50 and frequency_xa = 51 - 1 = 50.
    const auto rows = joined(joined(repeated({0}, 50), repeated({1}, 40)), repeated({0, 1}, 1));
    for (const double m_threshold : {0.05, 0.5}) {
        for (const SearchTuning tuning : {SearchTuning::fast(), SearchTuning::reference()}) {
            RuleSearchArguments arguments = with_k(1);
            arguments.settings.t_type = RuleType::negative;
            arguments.m_threshold = m_threshold;
            const auto rules = run_rule_search(rows_of(rows), arguments, tuning);
            ASSERT_EQ(rules.size(), 2u) << "m_threshold " << m_threshold;
            EXPECT_EQ(rules[0].antecedent, std::vector<Attribute>{1});
            EXPECT_EQ(rules[0].consequent, 0u);
            EXPECT_EQ(rules[1].antecedent, std::vector<Attribute>{0});
            EXPECT_EQ(rules[1].consequent, 1u);
            EXPECT_TRUE(rules[0].is_negative && rules[1].is_negative);
            // One shared row is the least possible, as 51 + 41 - 91 = 1, so p is the single term
            // 51 / C(91, 41), whose logarithm is about -56.2. It is the same whichever attribute
            // is the antecedent.
            EXPECT_NEAR(rules[0].measure_value, -56.2, 0.05);
        }
    }
}

TEST(Driver, NothingToFind) {
    const auto two_groups = joined(repeated({0, 1}, 5), repeated({2}, 5));
    EXPECT_TRUE(find_rules_from_data(Transactions(), with_k(3)).empty());  // no rows, no roots
    // These codes stand for no rule type and become RuleType::none, under which the search returns
    // nothing instead of failing.
    for (std::uint8_t t_type : {0, 4, 200}) {
        RuleSearchArguments arguments = with_k(2);
        arguments.settings.t_type = rule_type_from_code(t_type);
        EXPECT_TRUE(find_rules_from_data(rows_of(two_groups), arguments).empty());
    }
    // l_max counts the consequent as well as the antecedent, so the shortest rule needs 2; limits
    // of 0 and 1 leave no room for one.
    for (std::uint64_t l_max : {0u, 1u}) {
        RuleSearchArguments arguments = with_k(2);
        arguments.settings.l_max = l_max;
        EXPECT_TRUE(find_rules_from_data(rows_of(two_groups), arguments).empty());
    }
    // q caps the number of rules returned, so 0 must give an empty result even on data that has
    // rules to find.
    RuleSearchArguments none_wanted = with_k(2);
    none_wanted.q = 0;
    EXPECT_TRUE(find_rules_from_data(rows_of(two_groups), none_wanted).empty());
    // Three rows allow no one-sided p-value as small as 0.05.
    EXPECT_TRUE(find_rules_from_data(rows_of({{0, 1}, {0, 1}, {2}}), with_k(2)).empty());
}

TEST(Driver, EveryRuleTypeCodeNamesAType) {
    EXPECT_EQ(rule_type_from_code(1), RuleType::positive);
    EXPECT_EQ(rule_type_from_code(2), RuleType::negative);
    EXPECT_EQ(rule_type_from_code(3), RuleType::both);
    // 255 is the largest value the one-byte code can take. What a search does with RuleType::none
    // is checked in NothingToFind.
    for (const std::uint8_t unlisted : {0, 4, 200, 255}) {
        EXPECT_EQ(rule_type_from_code(unlisted), RuleType::none) << int{unlisted};
    }
}

TEST(Driver, FisherScoresWithANegatedThresholdUnderAnUnlistedMeasureType) {
    // [0] -> 1 has p = 0.5 here: far above 0.05, but ln 0.5 is below -0.05.
    const auto rows = joined(joined(repeated({0, 1}, 2), {{0}, {1}}), repeated({}, 2));
    // Six rows, 0 and 1 in three each and together in two: p = (9 + 1) / 20 = 0.5. The default
    // threshold becomes ln 0.05, about -3.0, and ln 0.5, about -0.69, does not get down to it.
    RuleSearchArguments fisher = with_k(1);
    EXPECT_TRUE(find_rules_from_data(rows_of(rows), fisher).empty());
    // With an unlisted measure the threshold is -0.05 instead of ln 0.05, so the same value of
    // -0.69 now passes and both directions are returned.
    RuleSearchArguments unlisted = with_k(1);
    unlisted.settings.measure_type = measure_type_from_code(7);
    const auto rules = find_rules_from_data(rows_of(rows), unlisted);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_NEAR(rules[0].measure_value, std::log(0.5), 1e-12);
    EXPECT_EQ(rules[0].antecedent, std::vector<Attribute>{0});
    EXPECT_EQ(rules[1].antecedent, std::vector<Attribute>{1});
}

TEST(Driver, RoomForQRulesThatCannotExistIsFatal) {
    // 2^62 entries of even four bytes would need 2^64 bytes, so no room for them can exist. The
    // data is a single row, which leaves q as the only reason to fail, and it must fail as
    // FatalError, not as an exception of the standard library.
    for (std::uint64_t q : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 62}) {
        RuleSearchArguments arguments = with_k(2);
        arguments.q = q;
        EXPECT_THROW(find_rules_from_data(rows_of({{0, 1}}), arguments), FatalError);
    }
    RuleSearchArguments large = with_k(2);
    large.q = std::uint64_t{1} << 40;  // reserves a bounded room and finds the same rules
    EXPECT_EQ(
        find_rules_from_data(rows_of(joined(repeated({0, 1}, 5), repeated({2}, 5))), large).size(),
        2u);
}

TEST(Driver, StopCheckEndsTheCall) {
    RuleSearchArguments arguments = with_k(1);
    struct Stopped {};
    // The callback throws a type local to this test, so the expectation holds only if the search
    // calls it and lets its exception through unchanged. The null pointer is its argument, which
    // it ignores.
    const StopCheck stop([](void*) { throw Stopped{}; }, nullptr);
    EXPECT_THROW(find_rules_from_data(rows_of(repeated({0, 1}, 5)), arguments, stop), Stopped);
}

// ---- random data: validity of every rule, and every tuning against the reference one ----

struct RandomCase {
    // Kept as plain vectors so that expect_valid can count frequencies without using the search's
    // own storage.
    std::vector<std::vector<Attribute>> rows;
    RuleSearchArguments arguments;
    std::string description;
};

// Two times in three there is no list at all, which differs from an empty one: without
// required_consequents any consequent will do, while an empty list allows none. Values run from 0
// to k + 1 and may repeat.
AttributeList random_list(std::mt19937_64& random, std::uint64_t k) {
    if (random() % 3 != 0) {
        return std::nullopt;
    }
    std::vector<Attribute> list;
    for (std::uint64_t n = random() % 3; n > 0; --n) {
        list.push_back(random() % (k + 2));  // now and then an attribute that does not exist
    }
    return list;
}

// The order of the random() calls fixes every case that follows. Adding, removing or moving a draw
// changes the later rounds and with them the totals that the random test expects at its end.
RandomCase random_case(std::mt19937_64& random) {
    RandomCase c;
    const std::uint64_t k = 2 + random() % 7;
    // A quarter of the cases have 150 to 249 rows, the others 5 to 64.
    const std::size_t n_rows = random() % 4 == 0 ? 150 + random() % 100 : 5 + random() % 60;
    // Correlated attributes: each row draws a "topic" that raises some attributes' chances.
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::vector<Attribute> row;
        const std::uint64_t topic = random() % 3;
        for (Attribute a = 0; a <= k; ++a) {
            // With topic 1, attributes 1, 4 and 7 each enter the row with probability 0.7 and the
            // others with 0.2. Attributes of one group thus tend to occur together, which gives
            // the search rules to find.
            const bool likely = a % 3 == topic;
            if (random() % 10 < (likely ? 7u : 2u)) {
                row.push_back(a);
            }
        }
        c.rows.push_back(std::move(row));
    }
    RuleSearchArguments& arguments = c.arguments;
    arguments.k = k;
    arguments.q = 1 + random() % 40;
    // From 2 to 4 items including the consequent, so antecedents have one to three attributes.
    arguments.settings.l_max = 2 + random() % 3;
    const auto t_code = static_cast<std::uint8_t>(1 + random() % 3);
    const auto measure_code = static_cast<std::uint8_t>(random() % 7);
    arguments.settings.t_type = rule_type_from_code(t_code);
    arguments.settings.measure_type = measure_type_from_code(measure_code);
    // Codes 1 and 2 draw from thresholds up to 1.0; the other codes, 0 included, draw from 0.01 to
    // 0.2.
    arguments.m_threshold = measure_code <= 2 && measure_code != 0
                                ? std::vector<double>{0.05, 0.5, 1.0}[random() % 3]
                                : std::vector<double>{0.01, 0.05, 0.2}[random() % 3];
    arguments.settings.min_fr = random() % 4;
    // Gives 0, 0.25 or 0.5, which a double holds exactly, so a confidence equal to the limit is
    // not lost to rounding of the limit.
    arguments.settings.min_cf = static_cast<double>(random() % 3) / 4.0;
    arguments.settings.required_consequents = random_list(random, k);
    arguments.settings.excluded_consequents = random_list(random, k);
    arguments.settings.excluded_attributes = random_list(random, k);
    arguments.settings.consequent_only = random_list(random, k);
    if (random() % 3 == 0) {
        // The first of the pair is an antecedent attribute and the second a consequent; a rule
        // that has both is forbidden.
        arguments.settings.constraints =
            std::vector<std::pair<Attribute, Attribute>>{{random() % (k + 1), random() % (k + 1)}};
    }
    std::ostringstream description;
    description << "k=" << k << " rows=" << n_rows << " q=" << arguments.q
                << " l_max=" << arguments.settings.l_max << " t_type=" << int{t_code}
                << " measure=" << int{measure_code} << " min_fr=" << arguments.settings.min_fr;
    c.description = description.str();
    return c;
}

// A missing list counts as listing nothing. That suits the exclusions, but for
// required_consequents a missing list means no restriction, so the caller has to test for that
// case first.
bool listed(const AttributeList& list, Attribute a) {
    return list && std::find(list->begin(), list->end(), a) != list->end();
}

// Adds 1 for each row that holds all the items. A row that repeats an attribute still counts once,
// and an empty item list would match every row.
std::uint64_t count_rows(const std::vector<std::vector<Attribute>>& rows,
                         const std::vector<Attribute>& items) {
    std::uint64_t count = 0;
    for (const auto& row : rows) {
        count += std::all_of(items.begin(), items.end(), [&row](Attribute a) {
            return std::find(row.begin(), row.end(), a) != row.end();
        });
    }
    return count;
}

// Checks each returned rule against brute-force counts and the caller's restrictions.
void expect_valid(const RandomCase& c, const std::vector<Rule>& rules) {
    const RuleSearchArguments& arguments = c.arguments;
    const Measures measures(c.rows.size());
    const std::uint64_t n = c.rows.size();
    // The caller's threshold is brought to the scale of measure_value, where lower is better, so
    // the two can be compared directly below.
    const double threshold =
        internal_threshold(arguments.settings.measure_type, arguments.m_threshold);
    EXPECT_LE(rules.size(), arguments.q);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        SCOPED_TRACE(to_diagnostic_text(rule));
        ASSERT_FALSE(rule.antecedent.empty());
        // Sorted without equal neighbours means strictly ascending, so no attribute occurs twice
        // in an antecedent.
        EXPECT_TRUE(std::is_sorted(rule.antecedent.begin(), rule.antecedent.end()) &&
                    std::adjacent_find(rule.antecedent.begin(), rule.antecedent.end()) ==
                        rule.antecedent.end());
        EXPECT_LE(rule.antecedent.size() + 1, arguments.settings.l_max);
        std::vector<Attribute> itemset = rule.antecedent;
        itemset.push_back(rule.consequent);
        const std::uint64_t fx = count_rows(c.rows, rule.antecedent);
        const std::uint64_t fs = count_rows(c.rows, itemset);
        const std::uint64_t fa = count_rows(c.rows, {rule.consequent});
        EXPECT_EQ(rule.frequency_x, fx);
        // A negative rule counts the rows that hold the antecedent but lack the consequent. If 51
        // rows hold the antecedent and one of them the consequent, frequency_xa is 50.
        EXPECT_EQ(rule.frequency_xa, rule.is_negative ? fx - fs : fs);
        EXPECT_EQ(rule.frequency_a, rule.is_negative ? n - fa : fa);
        // min_fr applies to the rows that hold antecedent and consequent together, for negative
        // rules too, and not to their frequency_xa.
        EXPECT_GE(fs, arguments.settings.min_fr);
        // Compared exactly, as the measure is computed again from the same integer counts.
        EXPECT_EQ(rule.measure_value, get_measure(arguments.settings.measure_type, measures,
                                                  rule.frequency_xa, fx, rule.frequency_a, n));
        EXPECT_LT(rule.measure_value, 0.0);
        EXPECT_LE(rule.measure_value, threshold);
        // An antecedent that occurs in no row would make this 0 / 0, and the comparison with NaN
        // would fail, so such a rule cannot pass.
        EXPECT_GE(static_cast<double>(rule.frequency_xa) / static_cast<double>(fx),
                  arguments.settings.min_cf);
        EXPECT_TRUE(arguments.settings.t_type == RuleType::both ||
                    rule.is_negative == (arguments.settings.t_type == RuleType::negative));
        EXPECT_TRUE(!arguments.settings.required_consequents ||
                    listed(arguments.settings.required_consequents, rule.consequent));
        EXPECT_FALSE(listed(arguments.settings.excluded_consequents, rule.consequent));
        // excluded_attributes bars an attribute from both sides of a rule, whereas
        // consequent_only, checked below, bars it from the antecedent only.
        for (const Attribute a : itemset) {
            EXPECT_FALSE(listed(arguments.settings.excluded_attributes, a));
        }
        for (const Attribute a : rule.antecedent) {
            EXPECT_FALSE(listed(arguments.settings.consequent_only, a));
            if (arguments.settings.constraints) {
                for (const auto& [b, consequent] : *arguments.settings.constraints) {
                    EXPECT_FALSE(b == a && consequent == rule.consequent);
                }
            }
        }
        if (i > 0) {
            // Strictly less, so the list must be in order and no two neighbours may compare equal;
            // a rule returned twice in a row would fail here.
            EXPECT_TRUE(compare_entries(RuleEntry{rules[i - 1], true}, RuleEntry{rule, true}) < 0);
        }
    }
}

Transactions transactions(const RandomCase& c) {
    return rows_of(c.rows);
}

struct TunedCase {
    SearchTuning tuning;
    std::string name;
};

// The tunings tried under one generalisation test: every switch of the table off alone where
// it acts (the switches it needs stay on), and under the cached test some combinations of the
// ways of counting and storing.
std::vector<TunedCase> tuned_cases(Generalisations test) {
    const ActsUnder acting =
        test == Generalisations::cached ? ActsUnder::cached_test : ActsUnder::every_generalisation;
    std::vector<TunedCase> cases{{SearchTuning::fast(), "fast"}};
    for (const TuningSwitch& entry : tuning_switches) {
        // A switch that acts under every test is tried with the cached test only; the list for the
        // other test holds just the switches marked every_generalisation, so the shared ones are
        // not run twice.
        const bool acts =
            entry.acts_under == acting ||
            (entry.acts_under == ActsUnder::every_test && acting == ActsUnder::cached_test);
        // Switches that need workers get no case of their own here.
        if (acts && !entry.needs_workers) {
            cases.push_back({entry.off_in(SearchTuning::fast()), std::string(entry.name)});
        }
    }
    if (test == Generalisations::cached) {
        // Differs from the reference tuning in the column layout alone, so a mismatch in this case
        // points at the id columns.
        SearchTuning reference_on_ids = SearchTuning::reference();
        reference_on_ids.column_layout = ColumnLayout::all_ids;
        cases.push_back({SearchTuning{.cache_only_expandable = false, .skip_unwanted_rules = false},
                         "cache_only_expandable, skip_unwanted_rules"});
        cases.push_back({SearchTuning{.child_counting = ChildCounting::by_rows,
                                      .column_layout = ColumnLayout::all_ids},
                         "by_rows on ids"});
        cases.push_back({SearchTuning{.child_counting = ChildCounting::by_columns,
                                      .column_layout = ColumnLayout::all_ids},
                         "by_columns on ids"});
        cases.push_back({reference_on_ids, "reference on ids"});
    }
    return cases;
}

// Each entry's needs are entries before it, on in the fast tuning; turning every entry off in
// turn leaves the reference tuning but for the bound memo's size, so no switch is missing.
TEST(Driver, TheTuningTableNamesEverySwitchAndItsNeeds) {
    SearchTuning every_off = SearchTuning::fast();
    for (std::size_t i = 0; i < tuning_switches.size(); ++i) {
        const TuningSwitch& entry = tuning_switches[i];
        SCOPED_TRACE(entry.name);
        // Turning a switch off must change the fast tuning; an entry that changed nothing would
        // make its comparison with the reference an empty one.
        EXPECT_NE(entry.off_in(SearchTuning::fast()), SearchTuning::fast());
        for (const std::string_view needed : entry.needs) {
            // Empty names fill the unused places in needs.
            if (needed.empty()) {
                continue;
            }
            // Looks only at entries before i, so a need that is misspelt, or listed after the
            // switch that depends on it, ends at begin() + i and fails.
            const auto* found =
                std::find_if(tuning_switches.begin(), tuning_switches.begin() + i,
                             [&](const TuningSwitch& e) { return e.name == needed; });
            EXPECT_NE(found, tuning_switches.begin() + i) << needed;
        }
        entry.turn_off(every_off);
    }
    // The memo's size is a number that no entry of the table sets, so it is copied by hand. Any
    // other field still different afterwards belongs to a switch missing from the table.
    every_off.bound_memo_frequencies = SearchTuning::reference().bound_memo_frequencies;
    EXPECT_EQ(every_off, SearchTuning::reference());
}

TEST(Driver, RandomSearchesGiveValidRulesAndEveryTuningAgreesBitForBit) {
    // The standard fixes the output of this generator for a given seed, and the cases use plain
    // remainders instead of library distributions, so each run sees the same 400 cases.
    std::mt19937_64 random(20240611);
    std::size_t rules_seen = 0;
    std::size_t longer_antecedents = 0;
    std::size_t negative_rules = 0;
    std::size_t both_ways = 0;  // searches of both signs that found something
    const std::vector<TunedCase> cached_cases = tuned_cases(Generalisations::cached);
    const std::vector<TunedCase> order_free_cases = tuned_cases(Generalisations::all);
    for (int round = 0; round < 400; ++round) {
        const RandomCase c = random_case(random);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        std::vector<Rule> fast;
        for (const Generalisations test : {Generalisations::cached, Generalisations::all}) {
            SCOPED_TRACE(test == Generalisations::cached ? "cached" : "all");
            RuleSearchArguments arguments = c.arguments;
            arguments.settings.generalisations = test;
            // Each generalisation test gets its own reference run, and tunings are compared only
            // within one test; nothing here requires the two tests to give the same rules.
            const std::vector<Rule> reference =
                run_rule_search(transactions(c), arguments, SearchTuning::reference());
            std::vector<Rule> fast_here =
                run_rule_search(transactions(c), arguments, SearchTuning::fast());
            // Only the fast result is checked against the raw rows. The other tunings are tied to
            // it by having to equal the same reference.
            expect_valid(c, fast_here);
            for (const TunedCase& tuned_case :
                 test == Generalisations::cached ? cached_cases : order_free_cases) {
                SCOPED_TRACE(tuned_case.name);
                const std::vector<Rule> tuned =
                    tuned_case.tuning == SearchTuning::fast()
                        ? fast_here
                        : run_rule_search(transactions(c), arguments, tuned_case.tuning);
                // Ends the test on a difference in length, since the loop below uses one index for
                // both lists.
                ASSERT_EQ(tuned.size(), reference.size());
                for (std::size_t i = 0; i < tuned.size(); ++i) {
                    EXPECT_EQ(to_diagnostic_text(tuned[i]), to_diagnostic_text(reference[i]));
                    // Comparing the bits is stricter than ==, which treats 0.0 and -0.0 as equal.
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(tuned[i].measure_value),
                              std::bit_cast<std::uint64_t>(reference[i].measure_value));
                }
            }
            // The totals below count the rules of the cached test only, so a rule found under both
            // tests is not counted twice.
            if (test == Generalisations::cached) {
                fast = std::move(fast_here);
            }
        }
        rules_seen += fast.size();
        negative_rules += static_cast<std::size_t>(
            std::count_if(fast.begin(), fast.end(), [](const Rule& r) { return r.is_negative; }));
        both_ways += c.arguments.settings.t_type == RuleType::both && !fast.empty() ? 1 : 0;
        longer_antecedents += static_cast<std::size_t>(std::count_if(
            fast.begin(), fast.end(), [](const Rule& r) { return r.antecedent.size() > 1; }));
    }
    // The cases are not vacuous, negative and both-way searches among them, and
    // generalisations are tested often.
    EXPECT_GT(rules_seen, 1000u);
    EXPECT_GT(negative_rules, 300u);
    EXPECT_GT(both_ways, 50u);
    EXPECT_GT(longer_antecedents, 200u);
}

// Wide data whose supports run from a few rows to most of them: the store keeps some columns as
// bits and the rest as row ids, and states mix both. Every tuning gives the reference's rules.
TEST(Driver, ColumnsOfBothFormsGiveTheReferenceRules) {
    std::mt19937_64 random(77);
    std::vector<std::vector<Attribute>> rows(3000);
    for (auto& row : rows) {
        for (Attribute a = 0; a < 120; ++a) {
            // Probability about 0.6 / (a + 1): supports from some 1800 rows down to about 15.
            if (random() % 1000 < 600 / (a + 1)) {
                row.push_back(a);
            }
        }
        // The planted pair goes at the end even if the row already holds 100, 101 or a higher
        // number, so add_row also receives rows that are unsorted or repeat an attribute.
        if (random() % 10 == 0 && row.size() > 1) {  // a planted dependency among rare items
            row.push_back(100);
            row.push_back(101);
        }
    }
    for (const RuleType type : {RuleType::positive, RuleType::both}) {
        for (const std::uint64_t l_max : {3u, 4u}) {
            RuleSearchArguments arguments;
            // The highest attribute number, as the rows use 0 to 119; the store built at the end
            // takes the number of attributes instead, 120.
            arguments.k = 119;
            arguments.settings.l_max = l_max;
            arguments.settings.t_type = type;
            const std::vector<Rule> reference =
                run_rule_search(rows_of(rows), arguments, SearchTuning::reference());
            // A full 100 rules makes sure that the comparisons below have something to compare.
            ASSERT_EQ(reference.size(), 100u);
            for (const SearchTuning tuning :
                 {SearchTuning::fast(), SearchTuning{.child_counting = ChildCounting::by_rows},
                  SearchTuning{.child_counting = ChildCounting::by_columns}}) {
                const std::vector<Rule> tuned = run_rule_search(rows_of(rows), arguments, tuning);
                ASSERT_EQ(tuned.size(), reference.size());
                for (std::size_t i = 0; i < tuned.size(); ++i) {
                    EXPECT_EQ(to_diagnostic_text(tuned[i]), to_diagnostic_text(reference[i]));
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(tuned[i].measure_value),
                              std::bit_cast<std::uint64_t>(reference[i].measure_value));
                }
            }
        }
    }
    // Both forms are really there.
    const TransactionStore store = TransactionStore::from_rows(rows_of(rows), 120);
    // Attribute 0 is in about 1800 of the 3000 rows and 119 in about 15, so the two lie at
    // opposite ends of the range of supports.
    EXPECT_TRUE(store.is_dense(0));
    EXPECT_FALSE(store.is_dense(119));
}

// Over more attributes than a table of every pair holds, negative searches count each
// attribute's pairs from its rows when first asked; every tuning still agrees bit for bit.
TEST(Driver, WideNegativeSearchesAgreeWithTheReferenceTuning) {
    std::mt19937_64 random(4242);
    std::vector<std::vector<Attribute>> rows(160);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // 2 avoids the rows that hold both 0 and 1; some of 2200 rare attributes in every row.
        rows[r] = std::vector<std::vector<Attribute>>{{0, 1}, {0, 2}, {1, 2}, {2}}[r % 4];
        // Three draws from 6 to 2205, which is why k is 2205 below. With 480 draws over 2200
        // numbers most of these attributes occur once or not at all.
        for (int i = 0; i < 3; ++i) {
            rows[r].push_back(6 + random() % 2200);
        }
    }
    for (const RuleType t_type : {RuleType::negative, RuleType::both}) {
        RuleSearchArguments arguments = with_k(2205);
        arguments.settings.t_type = t_type;
        arguments.q = 10;
        const std::vector<Rule> reference =
            run_rule_search(rows_of(rows), arguments, SearchTuning::reference());
        const std::vector<Rule> fast =
            run_rule_search(rows_of(rows), arguments, SearchTuning::fast());
        ASSERT_EQ(fast.size(), reference.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(to_diagnostic_text(fast[i]), to_diagnostic_text(reference[i]));
        }
        // Makes sure the planted dependency is found: 2 is missing from exactly the 40 rows that
        // hold both 0 and 1, so those attributes speak strongly against it.
        EXPECT_TRUE(std::any_of(fast.begin(), fast.end(),
                                [](const Rule& r) { return r.is_negative && r.consequent == 2; }));
    }
}

}  // namespace
}  // namespace varnica
