// The engine's search against the driver's: the same rules, bit for bit, for every thread count.
#include "rules/engine_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/stop.hpp"
#include "rules/count_exchange.hpp"
#include "rules/driver.hpp"
#include "rules/varnica_problem.hpp"

namespace varnica {
namespace {

struct Case {
    std::vector<std::vector<Attribute>> rows;
    RuleSearchArguments arguments;
    std::string description;
};

Transactions transactions(const Case& c) {
    Transactions data;
    for (const auto& row : c.rows) {
        data.add_row(row);
    }
    return data;
}

AttributeList some_attributes(std::mt19937_64& random, std::uint64_t k) {
    if (random() % 3 != 0) {
        return std::nullopt;
    }
    std::vector<Attribute> list;
    for (std::uint64_t n = random() % 3; n > 0; --n) {
        list.push_back(random() % (k + 1));
    }
    return list;
}

// Data full of ties: attributes come in copies (equal supports, equal frequencies, equal bounds
// and equal rule values), and rows repeat, so that the order in which equal states leave the
// open list decides which rules are reported.
Case tied_case(std::mt19937_64& random, std::size_t max_rows) {
    Case c;
    const std::uint64_t groups = 2 + random() % 5;
    const std::uint64_t copies = 1 + random() % 3;
    const std::uint64_t k = groups * copies - 1;
    const std::size_t distinct_rows = 3 + random() % 12;
    const std::size_t n_rows = distinct_rows + random() % max_rows;
    std::vector<std::vector<Attribute>> patterns;
    for (std::size_t r = 0; r < distinct_rows; ++r) {
        std::vector<Attribute> row;
        for (std::uint64_t g = 0; g < groups; ++g) {
            if (random() % 2 == 0) {
                for (std::uint64_t copy = 0; copy < copies; ++copy) {
                    row.push_back(g * copies + copy);
                }
            }
        }
        patterns.push_back(row);
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
        c.rows.push_back(patterns[random() % patterns.size()]);
    }
    RuleSearchArguments& arguments = c.arguments;
    arguments.k = k;
    arguments.q = std::vector<std::uint64_t>{1, 3, 10, 40, 1000}[random() % 5];
    arguments.settings.l_max = 2 + random() % 4;
    const auto rule_code = static_cast<std::uint8_t>(random() % 4);
    const auto measure_code = static_cast<std::uint8_t>(random() % 7);
    arguments.settings.t_type = rule_type_from_code(rule_code);
    arguments.settings.measure_type = measure_type_from_code(measure_code);
    arguments.m_threshold = std::vector<double>{0.01, 0.05, 0.5, 1.0, 10.0}[random() % 5];
    arguments.settings.min_fr = random() % 3;
    arguments.settings.min_cf = static_cast<double>(random() % 3) / 4.0;
    arguments.settings.required_consequents = some_attributes(random, k);
    arguments.settings.excluded_consequents = some_attributes(random, k);
    arguments.settings.excluded_attributes = some_attributes(random, k);
    arguments.settings.consequent_only = some_attributes(random, k);
    if (random() % 4 == 0) {
        arguments.settings.constraints =
            std::vector<std::pair<Attribute, Attribute>>{{random() % (k + 1), random() % (k + 1)}};
    }
    std::ostringstream description;
    description << "k=" << k << " copies=" << copies << " rows=" << n_rows << " q=" << arguments.q
                << " l_max=" << arguments.settings.l_max << " t_type=" << int{rule_code}
                << " measure=" << int{measure_code};
    c.description = description.str();
    return c;
}

void expect_same_rules(const std::vector<Rule>& found, const std::vector<Rule>& expected) {
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(to_diagnostic_text(found[i]), to_diagnostic_text(expected[i]));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(found[i].measure_value),
                  std::bit_cast<std::uint64_t>(expected[i].measure_value));
    }
}

// Under the cached test the workers take states from the start, however little they cost, so
// that every parallel path runs.
EngineResult engine_search(const Case& c, std::size_t threads, SearchTuning tuning = build_tuning) {
    tuning.hand_over_by_cost = false;
    EngineControl control;
    return run_engine_search(transactions(c), c.arguments, threads, control, tuning);
}

TEST(EngineSearch, TiedDataGiveTheDriversRulesForEveryThreadCount) {
    std::mt19937_64 random(7031);
    std::size_t rules_seen = 0;
    for (int round = 0; round < 150; ++round) {
        const Case c = tied_case(random, 80);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const std::vector<Rule> expected = find_rules_from_data(transactions(c), c.arguments);
        for (const std::size_t threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            const EngineResult result = engine_search(c, threads);
            EXPECT_TRUE(result.completed);
            EXPECT_GE(result.counters.rules_offered, result.rules.size());
            expect_same_rules(result.rules, expected);
        }
        // Handed over only where preparing the states costs enough.
        EngineControl control;
        expect_same_rules(run_engine_search(transactions(c), c.arguments, 8, control).rules,
                          expected);
        rules_seen += expected.size();
    }
    EXPECT_GT(rules_seen, 1000u);
}

// Every generalisation tested, or none, every thread pops, expands and offers in whatever order
// the threads meet: the rules are those of one thread, bit for bit, for every thread count, on
// data full of ties (at the q-th place too) and under every measure, rule type, list and
// threshold.
TEST(EngineSearch, OrderFreeSearchGivesTheRulesOfOneThreadForEveryThreadCount) {
    std::mt19937_64 random(2525);
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t rules_seen = 0;
    for (int round = 0; round < 150; ++round) {
        Case c = tied_case(random, 80);
        c.arguments.settings.generalisations =
            round % 3 == 2 ? Generalisations::none : Generalisations::all;
        const SearchTuning tuning = round % 5 == 4 ? SearchTuning::reference() : build_tuning;
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const EngineResult alone = engine_search(c, 1, tuning);
        EXPECT_TRUE(alone.completed);
        for (const std::size_t threads : {std::size_t{2}, std::size_t{3}, std::size_t{8}, cores}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            const EngineResult result = engine_search(c, threads, tuning);
            EXPECT_TRUE(result.completed);
            EXPECT_GE(result.counters.rules_offered, result.rules.size());
            expect_same_rules(result.rules, alone.rules);
        }
        rules_seen += alone.rules.size();
    }
    EXPECT_GT(rules_seen, 1000u);
}

// Races show as rare differences: one search with ties at the q-th place, many times over on
// many threads, always gives the same list.
TEST(EngineSearch, OrderFreeSearchRepeatedOnManyThreadsAlwaysGivesTheSameRules) {
    std::mt19937_64 random(31);
    Case c;
    c.arguments.k = 29;
    c.arguments.q = 25;
    c.arguments.settings.l_max = 4;
    c.arguments.settings.t_type = RuleType::both;
    c.arguments.settings.generalisations = Generalisations::all;
    for (int r = 0; r < 300; ++r) {
        std::vector<Attribute> row;
        for (Attribute a = 0; a < 30; a += 2) {
            // Attributes in equal pairs: ties of value at every place of the list.
            if (random() % 10 < (a % 6 == static_cast<Attribute>(r % 3) * 2 ? 7u : 3u)) {
                row.push_back(a);
                row.push_back(a + 1);
            }
        }
        c.rows.push_back(row);
    }
    const EngineResult alone = engine_search(c, 1);
    ASSERT_EQ(alone.rules.size(), 25u);
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (int repeat = 0; repeat < 100; ++repeat) {
        const std::size_t threads = repeat % 2 == 0 ? 8 : std::max<std::size_t>(cores, 4);
        SCOPED_TRACE(::testing::Message() << "repeat " << repeat << ", " << threads << " threads");
        const EngineResult result = engine_search(c, threads);
        ASSERT_TRUE(result.completed);
        expect_same_rules(result.rules, alone.rules);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

TEST(EngineSearch, ReferenceTuningGivesTheDriversRulesInParallelToo) {
    std::mt19937_64 random(99);
    for (int round = 0; round < 40; ++round) {
        const Case c = tied_case(random, 40);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const std::vector<Rule> expected =
            run_rule_search(transactions(c), c.arguments, SearchTuning::reference());
        expect_same_rules(engine_search(c, 4, SearchTuning::reference()).rules, expected);
    }
}

TEST(EngineSearch, LargerSearchesKeepTheirCountersAndRules) {
    // Enough states that the workers run ahead of the committer.
    std::mt19937_64 random(5);
    Case c;
    c.arguments.k = 23;
    c.arguments.settings.l_max = 5;
    c.arguments.q = 200;
    c.arguments.settings.t_type = RuleType::both;
    for (int r = 0; r < 600; ++r) {
        std::vector<Attribute> row;
        for (Attribute a = 0; a <= 23; ++a) {
            if (random() % 10 < (a % 4 == static_cast<Attribute>(r % 4) ? 7u : 3u)) {
                row.push_back(a);
            }
        }
        c.rows.push_back(row);
    }
    const std::vector<Rule> expected = find_rules_from_data(transactions(c), c.arguments);
    const EngineResult alone = engine_search(c, 1);
    expect_same_rules(alone.rules, expected);
    for (const std::size_t threads : {2u, 8u, 16u}) {
        const EngineResult result = engine_search(c, threads);
        expect_same_rules(result.rules, expected);
        EXPECT_EQ(result.counters.states_expanded, alone.counters.states_expanded);
        EXPECT_EQ(result.counters.states_queued_max, alone.counters.states_queued_max);
        EXPECT_EQ(result.counters.rules_offered, alone.counters.rules_offered);
        EXPECT_LE(result.counters.states_prepared_ahead, result.counters.states_expanded);
    }
}

// Wide data whose supports run from a few rows to most of them, so that the store keeps some
// columns as bits and the rest as row ids and the workers count children and antecedents in
// both forms, by rows and by columns.
TEST(EngineSearch, ColumnsOfBothFormsGiveTheDriversRulesInParallel) {
    std::mt19937_64 random(77);
    Case c;
    c.arguments.k = 119;
    c.arguments.settings.l_max = 4;
    c.arguments.settings.t_type = RuleType::both;
    for (int r = 0; r < 2000; ++r) {
        std::vector<Attribute> row;
        for (Attribute a = 0; a < 120; ++a) {
            if (random() % 1000 < 600 / (a + 1)) {
                row.push_back(a);
            }
        }
        c.rows.push_back(row);
    }
    const std::vector<Rule> expected = find_rules_from_data(transactions(c), c.arguments);
    ASSERT_EQ(expected.size(), 100u);
    for (const SearchTuning tuning :
         {SearchTuning::fast(), SearchTuning{.child_counting = ChildCounting::by_rows},
          SearchTuning{.child_counting = ChildCounting::by_columns},
          SearchTuning{.column_layout = ColumnLayout::all_ids}}) {
        for (const std::size_t threads : {2u, 8u}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            expect_same_rules(engine_search(c, threads, tuning).rules, expected);
        }
    }
}

// Over more attributes than a table of every pair takes, negative bounds read the pair lists
// that the first thread to ask for an attribute fills; every thread count gives the driver's
// rules.
TEST(EngineSearch, WideNegativeSearchesGiveTheDriversRules) {
    std::mt19937_64 random(2049);
    Case c;
    c.arguments.k = 2199;
    c.arguments.settings.l_max = 3;
    c.arguments.q = 50;
    for (int r = 0; r < 1500; ++r) {
        // Attributes 0 and 1 exclude each other: strong negative rules.
        std::vector<Attribute> row{static_cast<Attribute>(r % 2)};
        for (int i = 0; i < 6; ++i) {
            // Skewed: low attributes are common, so that pairs and triples of them recur.
            const Attribute a = random() % (1 + random() % 2200);
            if (std::find(row.begin(), row.end(), a) == row.end()) {
                row.push_back(a);
            }
        }
        std::sort(row.begin(), row.end());
        c.rows.push_back(row);
    }
    for (const RuleType type : {RuleType::negative, RuleType::both}) {
        c.arguments.settings.t_type = type;
        const std::vector<Rule> expected = find_rules_from_data(transactions(c), c.arguments);
        ASSERT_GT(expected.size(), 10u);
        for (const std::size_t threads : {1u, 4u, 8u}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            expect_same_rules(engine_search(c, threads).rules, expected);
        }
    }
}

// The rows holding every attribute of `itemset`, found row by row.
std::vector<const std::vector<Attribute>*> rows_holding(const Case& c,
                                                        std::span<const Attribute> itemset) {
    std::vector<const std::vector<Attribute>*> holding;
    for (const std::vector<Attribute>& row : c.rows) {
        if (std::all_of(itemset.begin(), itemset.end(), [&](Attribute a) {
                return std::find(row.begin(), row.end(), a) != row.end();
            })) {
            holding.push_back(&row);
        }
    }
    return holding;
}

struct CountedRun {
    EngineResult result;
    std::uint64_t calls = 0;
};

// The engine's search over an exchange whose requests this thread answers by brute force, as
// the binding's supervisor does; after `answered` batches it closes the exchange instead.
CountedRun counted_search(const Case& c, std::size_t threads,
                          std::size_t answered = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::uint64_t> supports;
    for (Attribute a = 0; a <= c.arguments.k; ++a) {
        const Attribute one[] = {a};
        supports.push_back(rows_holding(c, one).size());
    }
    const VarnicaSettings& settings = c.arguments.settings;
    const std::vector<Attribute> excluded =
        settings.excluded_attributes.value_or(std::vector<Attribute>{});
    CountExchange exchange(supports, c.rows.size(), settings.min_fr, excluded);
    EngineControl control;
    std::optional<EngineResult> result;
    std::exception_ptr failure;
    std::thread search([&] {
        try {
            result = run_engine_search(std::make_unique<ExchangeCounts>(exchange), c.arguments,
                                       threads, control);
        } catch (...) {
            failure = std::current_exception();
        }
        exchange.finish();
    });
    std::size_t batches = 0;
    for (;;) {
        const CountExchange::Wake wake = exchange.wait_for_batch(0.01);
        if (wake == CountExchange::Wake::finished) {
            break;
        }
        if (wake != CountExchange::Wake::batch) {
            continue;
        }
        const std::vector<CountRequest> requests = exchange.take();
        if (batches == answered) {
            exchange.close();
            continue;
        }
        CountAnswers answers;
        for (const CountRequest& request : requests) {
            EXPECT_FALSE(request.itemset.empty());
            EXPECT_TRUE(std::is_sorted(request.itemset.begin(), request.itemset.end()));
            EXPECT_TRUE(std::is_sorted(request.candidates.begin(), request.candidates.end()));
            EXPECT_TRUE(request.candidates.empty() ||
                        request.candidates.front() > request.itemset.back());
            const auto holding = rows_holding(c, request.itemset);
            answers.frequencies.push_back(holding.size());
            const auto count_with = [&](Attribute candidate) {
                return static_cast<std::uint64_t>(
                    std::count_if(holding.begin(), holding.end(), [&](const auto* row) {
                        return std::find(row->begin(), row->end(), candidate) != row->end();
                    }));
            };
            if (request.every_joinable && request.candidates.empty()) {
                // Only the extensions with rows, last first: the order is free.
                for (Attribute a = static_cast<Attribute>(supports.size());
                     a-- > request.itemset.back() + 1;) {
                    if (const std::uint64_t count = count_with(a); count != 0) {
                        answers.attributes.push_back(a);
                        answers.counts.push_back(count);
                    }
                }
            } else {
                for (const Attribute candidate : request.candidates) {
                    answers.attributes.push_back(candidate);
                    answers.counts.push_back(count_with(candidate));
                }
            }
            answers.ends.push_back(answers.attributes.size());
        }
        exchange.answer(requests, answers);
        ++batches;
    }
    search.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return CountedRun{std::move(*result), exchange.calls()};
}

TEST(EngineSearch, CountsFromAnExchangeGiveTheDriversRules) {
    std::mt19937_64 random(4242);
    for (int round = 0; round < 60; ++round) {
        Case c = tied_case(random, 60);
        if (round % 2 == 1) {
            c.arguments.settings.generalisations = Generalisations::all;
        }
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const std::vector<Rule> expected = engine_search(c, 1).rules;
        for (const std::size_t threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            const CountedRun run = counted_search(c, threads);
            EXPECT_TRUE(run.result.completed);
            expect_same_rules(run.result.rules, expected);
        }
    }
}

// Wider than a table of every pair: negative bounds take each attribute's partners from the
// exchange.
TEST(EngineSearch, CountsFromAnExchangeServeWideNegativeSearches) {
    std::mt19937_64 random(2050);
    Case c;
    c.arguments.k = 2199;
    c.arguments.settings.l_max = 3;
    c.arguments.q = 30;
    c.arguments.settings.t_type = RuleType::both;
    for (int r = 0; r < 300; ++r) {
        std::vector<Attribute> row{static_cast<Attribute>(r % 2)};
        for (int i = 0; i < 5; ++i) {
            const Attribute a = random() % (1 + random() % 2200);
            if (std::find(row.begin(), row.end(), a) == row.end()) {
                row.push_back(a);
            }
        }
        std::sort(row.begin(), row.end());
        c.rows.push_back(row);
    }
    const std::vector<Rule> expected = find_rules_from_data(transactions(c), c.arguments);
    ASSERT_GT(expected.size(), 5u);
    for (const std::size_t threads : {1u, 4u}) {
        const CountedRun run = counted_search(c, threads);
        expect_same_rules(run.result.rules, expected);
        EXPECT_LT(run.calls * 5, run.result.counters.states_expanded);
    }
}

TEST(EngineSearch, AClosedExchangeStopsTheSearch) {
    std::mt19937_64 random(3);
    Case c = tied_case(random, 60);
    c.arguments.settings.l_max = 5;
    for (const std::size_t threads : {1u, 4u}) {
        for (const std::size_t answered : {0u, 1u, 2u}) {
            EXPECT_THROW((void)counted_search(c, threads, answered), Interrupted);
        }
    }
}

TEST(EngineSearch, RequestsEndTheSearch) {
    std::mt19937_64 random(1);
    const Case c = tied_case(random, 60);
    for (const std::size_t threads : {1u, 4u}) {
        EngineControl interrupted;
        interrupted.request(EngineControl::Request::interrupt);
        EXPECT_THROW((void)run_engine_search(transactions(c), c.arguments, threads, interrupted),
                     Interrupted);
        EngineControl out_of_time;
        out_of_time.request(EngineControl::Request::time_up);
        const EngineResult result =
            run_engine_search(transactions(c), c.arguments, threads, out_of_time);
        EXPECT_FALSE(result.completed);
        // The first request holds: a later one does not replace it.
        out_of_time.request(EngineControl::Request::interrupt);
        EXPECT_EQ(out_of_time.requested(), EngineControl::Request::time_up);
    }
}

// Wide data for searches that test every generalisation: tens of attributes of skewed supports,
// so that each root has many pairs, a few patterns planted in some rows, and mostly a small q,
// so that the rule set fills from the first roots' pairs and its threshold prunes what follows.
Case wide_case(std::mt19937_64& random) {
    Case c;
    const std::uint64_t k = 20 + random() % 40;
    const std::size_t n_rows = 40 + random() % 160;
    std::vector<std::vector<Attribute>> patterns(1 + random() % 3);
    for (auto& pattern : patterns) {
        for (std::uint64_t n = 2 + random() % 3; n > 0; --n) {
            pattern.push_back(random() % (k + 1));
        }
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::vector<Attribute> row;
        if (random() % 4 == 0) {
            row = patterns[random() % patterns.size()];
        }
        for (Attribute a = 0; a <= k; ++a) {
            // About 0.8 / (a / 2 + 1): supports from most rows down to a few, many of them
            // rare enough for their pairs to be valued ahead of the search.
            if (random() % 1000 < 800 / (a / 2 + 1)) {
                row.push_back(a);
            }
        }
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        c.rows.push_back(row);
    }
    RuleSearchArguments& arguments = c.arguments;
    arguments.k = k;
    arguments.q = std::vector<std::uint64_t>{1, 3, 10, 30, 1000}[random() % 5];
    VarnicaSettings& s = arguments.settings;
    s.generalisations = Generalisations::all;
    s.l_max = 2 + random() % 3;
    const auto rule_code = static_cast<std::uint8_t>(1 + random() % 3);
    const auto measure_code = static_cast<std::uint8_t>(random() % 7);
    s.t_type = rule_type_from_code(rule_code);
    s.measure_type = measure_type_from_code(measure_code);
    arguments.m_threshold = measure_code == 1 ? std::vector<double>{0.05, 1.0}[random() % 2] : 0.01;
    s.min_fr = 1 + random() % 3;
    s.min_cf = random() % 4 == 0 ? 0.5 : 0.0;
    s.required_consequents = some_attributes(random, k);
    s.consequent_only = some_attributes(random, k);
    if (random() % 4 == 0) {
        s.constraints =
            std::vector<std::pair<Attribute, Attribute>>{{random() % (k + 1), random() % (k + 1)}};
    }
    std::ostringstream description;
    description << "k=" << k << " rows=" << n_rows << " q=" << arguments.q << " l_max=" << s.l_max
                << " t_type=" << int{rule_code} << " measure=" << int{measure_code};
    c.description = description.str();
    return c;
}

// Valuing a root's pairs' rules as it is expanded, or those of the cheap roots ahead of the
// search, leaves every rule as it was: one thread or three, and the driver's solver. The threshold
// tightens sooner, so fewer states are queued, and fewer expanded in all, though not in every case:
// the open list then holds fewer states, and the order in which states of equal bound leave a heap
// depends on what else it holds, so the rules offered before a given state, and the threshold
// there, can differ (by a state or two here).
TEST(EngineSearch, PairRulesOfferedAtTheirRootChangeNoRuleAndQueueFewerStates) {
    std::mt19937_64 random(5150);
    SearchTuning at_pairs = SearchTuning::fast();
    at_pairs.pair_rules_at_root = false;
    SearchTuning not_ahead = SearchTuning::fast();
    not_ahead.pair_rules_ahead = false;
    std::uint64_t expanded_at_pairs = 0;
    std::uint64_t expanded_at_roots = 0;
    std::uint64_t queued_at_pairs = 0;
    std::uint64_t queued_at_roots = 0;
    std::size_t rules_seen = 0;
    std::size_t more_states = 0;
    for (int round = 0; round < 150; ++round) {
        const Case c = wide_case(random);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const EngineResult before = engine_search(c, 1, at_pairs);
        const EngineResult alone = engine_search(c, 1, SearchTuning::fast());
        expect_same_rules(alone.rules, before.rules);
        more_states += alone.counters.states_expanded > before.counters.states_expanded ? 1 : 0;
        expect_same_rules(engine_search(c, 3, SearchTuning::fast()).rules, before.rules);
        expect_same_rules(engine_search(c, 2, not_ahead).rules, before.rules);
        expect_same_rules(run_rule_search(transactions(c), c.arguments, SearchTuning::fast()),
                          before.rules);
        expanded_at_pairs += before.counters.states_expanded;
        expanded_at_roots += alone.counters.states_expanded;
        queued_at_pairs += before.counters.states_queued_max;
        queued_at_roots += alone.counters.states_queued_max;
        rules_seen += before.rules.size();
    }
    EXPECT_LT(expanded_at_roots, expanded_at_pairs);
    EXPECT_LT(queued_at_roots * 10, queued_at_pairs * 9);
    EXPECT_LT(more_states, 10u);
    EXPECT_GT(rules_seen, 1000u);
}

// Valuing the leaves at their parent leaves every rule as it was, for one thread, three and the
// driver's solver, and saves queuing them: the states
// expanded are then mostly fewer, as the leaves are never expanded themselves.
TEST(EngineSearch, LeavesValuedAtTheirParentChangeNoRuleAndExpandFewerStates) {
    std::mt19937_64 random(7331);
    SearchTuning queued = SearchTuning::fast();
    queued.leaf_rules_at_parent = false;
    std::uint64_t expanded_queued = 0;
    std::uint64_t expanded_at_parents = 0;
    std::size_t rules_seen = 0;
    for (int round = 0; round < 150; ++round) {
        Case c = wide_case(random);
        c.arguments.settings.l_max = 3 + round % 3;
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description
                                          << ", then l_max=" << c.arguments.settings.l_max);
        const EngineResult before = engine_search(c, 1, queued);
        const EngineResult alone = engine_search(c, 1, SearchTuning::fast());
        expect_same_rules(alone.rules, before.rules);
        expect_same_rules(engine_search(c, 3, SearchTuning::fast()).rules, before.rules);
        expect_same_rules(run_rule_search(transactions(c), c.arguments, SearchTuning::fast()),
                          before.rules);
        expanded_queued += before.counters.states_expanded;
        expanded_at_parents += alone.counters.states_expanded;
        rules_seen += before.rules.size();
    }
    EXPECT_LT(expanded_at_parents * 10, expanded_queued * 9);
    EXPECT_GT(rules_seen, 1000u);
}

// Children too rare for the extension's bound at their frequency to pass the threshold are left
// out of the bounds of their siblings and of their parent at its turn; every bound that passes
// stays what it was, so the very same states are expanded, with the same rules, whether the
// cut is made or not, on one thread; three threads (which cut by the thresholds each of them last
// read) give the same rules. Mostly positive searches and small q, where the cut applies early.
TEST(EngineSearch, RareChildrenLeftOutChangeNoStateAndNoRule) {
    std::mt19937_64 random(6113);
    SearchTuning uncut = SearchTuning::fast();
    uncut.frequency_cutoff = false;
    std::size_t rules_seen = 0;
    std::uint64_t states_seen = 0;
    for (int round = 0; round < 150; ++round) {
        Case c = wide_case(random);
        if (random() % 4 != 0) {
            c.arguments.settings.t_type = RuleType::positive;
        }
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const EngineResult before = engine_search(c, 1, uncut);
        const EngineResult alone = engine_search(c, 1, SearchTuning::fast());
        expect_same_rules(alone.rules, before.rules);
        EXPECT_EQ(alone.counters.states_expanded, before.counters.states_expanded);
        EXPECT_EQ(alone.counters.states_queued_max, before.counters.states_queued_max);
        expect_same_rules(engine_search(c, 3, SearchTuning::fast()).rules, before.rules);
        expect_same_rules(run_rule_search(transactions(c), c.arguments, SearchTuning::fast()),
                          before.rules);
        rules_seen += before.rules.size();
        states_seen += before.counters.states_expanded;
    }
    EXPECT_GT(rules_seen, 1000u);
    EXPECT_GT(states_seen, 1000u);
}

// Leaves valued at their parent that are too rare to pass are left out; those that a pair of
// theirs shows to be that rare are not even counted, nor those whose every rule their pairs and
// their parent's counts show to be unwanted, and the parent's bound at its turn is made without
// them. Positive Fisher searches (where leaves take no bound of their own) on data counted by
// columns: the very same states and rules as with no rare child left out, with one thread, and
// the same rules with three.
TEST(EngineSearch, RareLeavesLeftOutUncountedChangeNoStateAndNoRule) {
    std::mt19937_64 random(6121);
    SearchTuning cut = SearchTuning::fast();
    cut.child_counting = ChildCounting::by_columns;
    SearchTuning uncut = cut;
    uncut.frequency_cutoff = false;
    std::size_t rules_seen = 0;
    std::uint64_t states_seen = 0;
    for (int round = 0; round < 120; ++round) {
        Case c = wide_case(random);
        c.arguments.settings.t_type = RuleType::positive;
        c.arguments.settings.measure_type = MeasureType::fisher;
        c.arguments.settings.l_max = 3 + random() % 3;
        c.arguments.m_threshold = 0.01;
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << ": " << c.description
                     << ", then positive Fisher, l_max " << c.arguments.settings.l_max);
        const EngineResult before = engine_search(c, 1, uncut);
        const EngineResult alone = engine_search(c, 1, cut);
        expect_same_rules(alone.rules, before.rules);
        EXPECT_EQ(alone.counters.states_expanded, before.counters.states_expanded);
        expect_same_rules(engine_search(c, 3, cut).rules, before.rules);
        expect_same_rules(run_rule_search(transactions(c), c.arguments, cut), before.rules);
        rules_seen += before.rules.size();
        states_seen += before.counters.states_expanded;
    }
    EXPECT_GT(rules_seen, 1000u);
    EXPECT_GT(states_seen, 1000u);
}

// The local store's counts, with a request to end the search (as the time limit makes) once
// the children of `calls` states have been counted.
class EndingCounts final : public CountSource {
  public:
    EndingCounts(const Case& c, EngineControl& control, std::uint64_t calls)
        : EndingCounts(std::make_unique<StoreCounts>(
                           TransactionStore::from_rows(transactions(c), c.arguments.k + 1,
                                                       build_tuning.store_options()),
                           build_tuning),
                       control, calls) {}

    void count_children(const ChildQuery& query, CountScratch& scratch,
                        std::vector<ChildCount>& children) const override {
        if (calls_.fetch_add(1) + 1 == limit_) {
            control_.request(EngineControl::Request::time_up);
        }
        inner_->count_children(query, scratch, children);
    }
    void count_itemsets(std::span<const std::span<const Attribute>> itemsets, RowSetScratch& rows,
                        std::span<std::uint64_t> frequencies) const override {
        inner_->count_itemsets(itemsets, rows, frequencies);
    }
    void count_all_pairs(std::span<std::uint32_t> table) const override {
        inner_->count_all_pairs(table);
    }
    bool lists_partners() const noexcept override { return inner_->lists_partners(); }
    void count_partners(Attribute attribute, CountScratch& scratch,
                        std::vector<PairCount>& partners) const override {
        inner_->count_partners(attribute, scratch, partners);
    }
    void size_scratch(CountScratch& scratch) const override { inner_->size_scratch(scratch); }

  private:
    EndingCounts(std::unique_ptr<StoreCounts> inner, EngineControl& control, std::uint64_t calls)
        : CountSource(inner->supports(), inner->n_rows()),
          inner_(std::move(inner)),
          control_(control),
          limit_(calls) {}

    std::unique_ptr<StoreCounts> inner_;
    EngineControl& control_;
    std::uint64_t limit_;
    mutable std::atomic<std::uint64_t> calls_{0};
};

// A search ended early returns some of the rules of the answer's definition (every qualifying
// rule: a complete search with room for all), each once, or when it ended after all its work,
// the complete answer.
TEST(EngineSearch, AnEndedSearchReturnsQualifyingRulesEachOnce) {
    std::mt19937_64 random(6160);
    std::size_t ended_with_rules = 0;
    for (int round = 0; round < 40; ++round) {
        Case c = wide_case(random);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const std::vector<Rule> expected = engine_search(c, 1).rules;
        Case everything = c;
        everything.arguments.q = 1000000;
        std::vector<std::string> qualifying;
        for (const Rule& rule : engine_search(everything, 1).rules) {
            qualifying.push_back(to_diagnostic_text(rule));
        }
        std::sort(qualifying.begin(), qualifying.end());
        for (const std::size_t threads : {1u, 3u}) {
            for (const std::uint64_t calls : {1u, 2u, 6u, 30u}) {
                SCOPED_TRACE(::testing::Message() << threads << " threads, " << calls << " calls");
                EngineControl control;
                const EngineResult result =
                    run_engine_search(std::make_unique<EndingCounts>(c, control, calls),
                                      c.arguments, threads, control);
                if (result.completed) {
                    expect_same_rules(result.rules, expected);
                    continue;
                }
                ASSERT_LE(result.rules.size(), c.arguments.q);
                std::vector<std::string> found;
                for (const Rule& rule : result.rules) {
                    found.push_back(to_diagnostic_text(rule));
                    EXPECT_TRUE(
                        std::binary_search(qualifying.begin(), qualifying.end(), found.back()))
                        << found.back();
                }
                std::sort(found.begin(), found.end());
                EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end());
                ended_with_rules += found.empty() ? 0 : 1;
            }
        }
    }
    EXPECT_GT(ended_with_rules, 40u);
}

}  // namespace
}  // namespace varnica
