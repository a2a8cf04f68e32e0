// The bound made from a parent's counts, where every generalisation is tested, and the one made
// at a state's turn from its own children's counts: no rule below a state beats either (brute
// force over the state's whole subtree), neither is looser than the bound before it, branching
// prunes by both, and the search finds the same rules with them as without them. Its terms tested
// against the generalisations that branching can value, a child's bound holds for every rule
// below that the search keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rule_search_support.hpp"
#include "rules/driver.hpp"
#include "rules/engine_search.hpp"
#include "rules/order_free_bound.hpp"

namespace varnica {
namespace {

using namespace search_test;  // NOLINT(google-build-using-namespace): the shared test helpers

struct RandomCase {
    Rows rows;
    std::uint64_t n_cols = 0;
    VarnicaSettings settings;
    std::string description;
};

AttributeList some_attributes(std::mt19937_64& random, std::uint64_t n_cols) {
    if (random() % 3 != 0) {
        return std::nullopt;
    }
    std::vector<Attribute> list;
    for (std::uint64_t n = random() % 3; n > 0; --n) {
        list.push_back(random() % n_cols);
    }
    return list;
}

// Small data with structure (rows drawn from a few patterns, some disturbed) or without, every
// rule type and measure, and the caller's lists now and then.
RandomCase random_case(std::mt19937_64& random) {
    RandomCase c;
    c.n_cols = 3 + random() % 6;
    c.rows.resize(5 + random() % 50);
    std::vector<std::vector<Attribute>> patterns(1 + random() % 3);
    for (auto& pattern : patterns) {
        for (Attribute a = 0; a < c.n_cols; ++a) {
            if (random() % 2 == 0) {
                pattern.push_back(a);
            }
        }
    }
    const bool patterned = random() % 2 == 0;
    const std::uint64_t density = 2 + random() % 4;
    for (auto& row : c.rows) {
        if (patterned && random() % 5 != 0) {
            row = patterns[random() % patterns.size()];
            if (random() % 3 == 0) {
                const Attribute flip = random() % c.n_cols;
                const auto at = std::find(row.begin(), row.end(), flip);
                if (at == row.end()) {
                    row.insert(std::upper_bound(row.begin(), row.end(), flip), flip);
                } else {
                    row.erase(at);
                }
            }
        } else {
            for (Attribute a = 0; a < c.n_cols; ++a) {
                if (random() % density == 0) {
                    row.push_back(a);
                }
            }
        }
    }
    VarnicaSettings& s = c.settings;
    s.generalisations = Generalisations::all;
    s.l_max = 2 + random() % 4;
    s.min_fr = random() % 3;
    s.min_cf = random() % 4 == 0 ? 0.5 : 0.0;
    s.t_type = rule_type_from_code(static_cast<std::uint8_t>(1 + random() % 3));
    const std::uint8_t measures[] = {1, 3, 4, 5, 0};
    const std::uint8_t measure = measures[random() % 5];
    s.measure_type = measure_type_from_code(measure);
    s.required_consequents = some_attributes(random, c.n_cols);
    s.excluded_consequents = some_attributes(random, c.n_cols);
    s.excluded_attributes = some_attributes(random, c.n_cols);
    s.consequent_only = some_attributes(random, c.n_cols);
    if (random() % 3 == 0) {
        s.constraints.emplace();
        s.constraints->emplace_back(random() % c.n_cols, random() % c.n_cols);
    }
    std::ostringstream text;
    text << c.rows.size() << " rows, " << c.n_cols << " columns, l_max " << s.l_max << ", min_fr "
         << s.min_fr << ", min_cf " << s.min_cf << ", type " << static_cast<int>(s.t_type)
         << ", measure " << static_cast<int>(measure) << (s.required_consequents ? ", req" : "")
         << (s.excluded_consequents ? ", exc" : "") << (s.excluded_attributes ? ", ex-attr" : "")
         << (s.consequent_only ? ", only" : "") << (s.constraints ? ", constraint" : "");
    c.description = text.str();
    return c;
}

bool listed(const AttributeList& list, Attribute a) {
    return list && std::find(list->begin(), list->end(), a) != list->end();
}

// The value of every rule Y -> A (negated or not) over the non-empty proper subsets Y of X, the
// least of them and 0, as the test against every generalisation reads them: a value that is not
// a number takes no part.
double least_generalisation(const RandomCase& c, const VarnicaProblem& problem,
                            const std::vector<Attribute>& antecedent, Attribute consequent,
                            bool negative) {
    const std::uint64_t n = c.rows.size();
    const std::uint64_t support = count_rows(c.rows, {consequent});
    double least = 0.0;
    const std::uint64_t full = (std::uint64_t{1} << antecedent.size()) - 1;
    for (std::uint64_t mask = 1; mask < full; ++mask) {
        std::vector<Attribute> y;
        for (std::size_t i = 0; i < antecedent.size(); ++i) {
            if ((mask >> i) & 1) {
                y.push_back(antecedent[i]);
            }
        }
        const std::uint64_t fy = count_rows(c.rows, y);
        y.push_back(consequent);
        std::sort(y.begin(), y.end());
        const std::uint64_t fya = count_rows(c.rows, y);
        const double value = negative ? problem.get_measure(fy - fya, fy, n - support, n)
                                      : problem.get_measure(fya, fy, support, n);
        if (value < least) {
            least = value;
        }
    }
    return least;
}

// The least value of every rule that the search could keep from a state at or below `items`:
// brute force over the itemsets that extend it by later attributes (as branching does) and
// every rule of each that the evaluator would value, with the lists read as written. With
// `kept_only`, only the rules that the test against every generalisation keeps: below 0 and
// strictly below every generalisation's value.
double best_rule_below(const RandomCase& c, const VarnicaProblem& problem,
                       const std::vector<Attribute>& items, bool kept_only = false) {
    const VarnicaSettings& s = c.settings;
    const std::uint64_t n = c.rows.size();
    std::vector<Attribute> later;
    for (Attribute a = items.back() + 1; a < c.n_cols; ++a) {
        if (!listed(s.excluded_attributes, a) && count_rows(c.rows, {a}) >= s.min_fr) {
            later.push_back(a);
        }
    }
    double best = kInfinity;
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << later.size()); ++mask) {
        std::vector<Attribute> itemset = items;
        for (std::size_t i = 0; i < later.size(); ++i) {
            if ((mask >> i) & 1) {
                itemset.push_back(later[i]);
            }
        }
        const std::uint64_t f = count_rows(c.rows, itemset);
        std::size_t only = 0;
        for (const Attribute a : itemset) {
            only += listed(s.consequent_only, a) ? 1 : 0;
        }
        if (itemset.size() > s.l_max || itemset.size() < 2 || f < s.min_fr || only > 1) {
            continue;
        }
        for (std::size_t p = 0; p < itemset.size(); ++p) {
            const Attribute a = itemset[p];
            std::vector<Attribute> antecedent = itemset;
            antecedent.erase(antecedent.begin() + static_cast<std::ptrdiff_t>(p));
            bool forbidden = (s.required_consequents && !listed(s.required_consequents, a)) ||
                             listed(s.excluded_consequents, a);
            for (const Attribute b : antecedent) {
                forbidden = forbidden || listed(s.consequent_only, b);
                if (s.constraints) {
                    for (const auto& [from, to] : *s.constraints) {
                        forbidden = forbidden || (from == b && to == a);
                    }
                }
            }
            if (forbidden) {
                continue;
            }
            const std::uint64_t fx = count_rows(c.rows, antecedent);
            const std::uint64_t support = count_rows(c.rows, {a});
            for (const bool negative : {false, true}) {
                if (negative ? !seeks_negative(s.t_type) : !seeks_positive(s.t_type)) {
                    continue;
                }
                const std::uint64_t fxa = negative ? fx - f : f;
                const std::uint64_t fa = negative ? n - support : support;
                if (!(static_cast<double>(fxa) / static_cast<double>(fx) >= s.min_cf)) {
                    continue;
                }
                const double value = problem.get_measure(fxa, fx, fa, n);
                if (kept_only &&
                    !(value < least_generalisation(c, problem, antecedent, a, negative))) {
                    continue;
                }
                if (value < best) {
                    best = value;
                }
            }
        }
    }
    return best;
}

// The order-free bound as the search uses it, with the leaves queued so that branching gives
// every state of the tree to check; and with its terms alone (the one below tests them against
// generalisations).
constexpr SearchTuning kTested = [] {
    SearchTuning tuning = SearchTuning::fast();
    tuning.leaf_rules_at_parent = false;
    return tuning;
}();
constexpr SearchTuning kUntested = [] {
    SearchTuning tuning = kTested;
    tuning.generalisation_bound = false;
    return tuning;
}();

TEST(OrderFreeBound, NoRuleBelowAStateBeatsItsBound) {
    std::mt19937_64 random(2027);
    std::size_t states = 0;
    std::size_t tighter = 0;          // states whose bound is above the extension's
    std::size_t with_turn_bound = 0;  // states that can have children
    std::size_t tighter_at_turn = 0;
    std::size_t pruned = 0;
    for (int round = 0; round < 500; ++round) {
        const RandomCase c = random_case(random);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const auto problem = make_problem(c.rows, c.n_cols, c.settings, kUntested);
        struct Open {
            VarnicaState state;
            double bound;
        };
        std::vector<Open> open;
        for (const VarnicaState& root : problem.initial_states()) {
            open.push_back({root, problem.bound(root)});
        }
        std::vector<VarnicaState> children;
        std::vector<double> bounds;
        std::vector<VarnicaState> kept;
        std::vector<double> kept_bounds;
        while (!open.empty()) {
            const Open at = open.back();
            open.pop_back();
            ++states;
            const std::vector<Attribute> items = at.state.items.to_vector();
            const double best = best_rule_below(c, problem, items);
            EXPECT_LE(at.bound, best) << "state of " << items.size() << " attributes";
            // The extension's bound of the same state, which problem.bound gives in this mode.
            // In a state of no rows it takes co-occurrence 0, which the order-free terms avoid.
            const double extension = problem.bound(at.state);
            if (at.state.frequency != 0) {
                EXPECT_GE(at.bound, extension);
            }
            tighter += at.bound > extension ? 1 : 0;

            // Bounded again at its turn from its children's counts: still below every rule,
            // and never looser than the bound it was queued with.
            const double turn = problem.branch(at.state, kInfinity, children, bounds);
            ASSERT_EQ(bounds.size(), children.size());
            EXPECT_EQ(items_of(children), items_of(problem.branch(at.state)));
            const bool has_turn_bound = items.size() < c.settings.l_max;
            if (has_turn_bound) {
                EXPECT_LE(turn, best) << "at its turn, state of " << items.size();
                if (at.state.frequency != 0) {
                    EXPECT_GE(turn, at.bound);
                }
                tighter_at_turn += turn > at.bound ? 1 : 0;
                ++with_turn_bound;
            } else {
                EXPECT_EQ(turn, -kInfinity);
            }
            // Given a threshold, branching keeps exactly the children whose bound passes it,
            // and none when the state's own bound does not.
            std::vector<double> thresholds = bounds;
            if (has_turn_bound && std::isfinite(turn)) {
                thresholds.push_back(std::nextafter(turn, -kInfinity));
            }
            for (const double threshold : thresholds) {
                EXPECT_EQ(problem.branch(at.state, threshold, kept, kept_bounds), turn);
                std::vector<VarnicaState> expected;
                for (std::size_t i = 0; i < children.size() && !(turn > threshold); ++i) {
                    if (!(bounds[i] > threshold)) {
                        expected.push_back(children[i]);
                    }
                }
                EXPECT_EQ(items_of(kept), items_of(expected));
                pruned += children.size() - kept.size();
            }
            for (std::size_t i = 0; i < children.size(); ++i) {
                open.push_back({children[i], bounds[i]});
            }
        }
    }
    EXPECT_GT(states, 5000u);
    EXPECT_GT(tighter, states / 4);
    EXPECT_GT(tighter_at_turn, with_turn_bound / 4);
    EXPECT_GT(pruned, 1000u);
}

// Tested against the generalisations that branching can value, the bounds of children hold for
// the rules that the search keeps (not for every rule below), and are never looser than the
// untested ones, over each state's whole subtree; given a threshold, branching drops no child
// that the fully tested bound keeps and gives each child kept a bound no higher than that one.
TEST(OrderFreeBound, NoKeptRuleBelowAStateBeatsItsTestedBound) {
    std::mt19937_64 random(3031);
    std::size_t states = 0;
    std::size_t tighter = 0;
    std::size_t below_some_rule = 0;  // states whose bound a rule below, not kept, beats
    std::size_t pruned = 0;  // children dropped by a threshold that the untested bounds keep
    for (int round = 0; round < 500; ++round) {
        const RandomCase c = random_case(random);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const auto tested = make_problem(c.rows, c.n_cols, c.settings, kTested);
        const auto untested = make_problem(c.rows, c.n_cols, c.settings, kUntested);
        struct Open {
            VarnicaState state;
            double bound;
            double untested_bound;
        };
        std::vector<Open> open;
        for (const VarnicaState& root : tested.initial_states()) {
            open.push_back({root, tested.bound(root), untested.bound(root)});
        }
        std::vector<VarnicaState> children;
        std::vector<double> bounds;
        std::vector<VarnicaState> untested_children;
        std::vector<double> untested_bounds;
        while (!open.empty()) {
            const Open at = open.back();
            open.pop_back();
            ++states;
            const std::vector<Attribute> items = at.state.items.to_vector();
            const double best = best_rule_below(c, tested, items, true);
            EXPECT_LE(at.bound, best) << "state of " << items.size() << " attributes";
            EXPECT_GE(at.bound, at.untested_bound);
            tighter += at.bound > at.untested_bound ? 1 : 0;
            below_some_rule += at.bound > best_rule_below(c, tested, items) ? 1 : 0;

            const double turn = tested.branch(at.state, kInfinity, children, bounds);
            const double untested_turn =
                untested.branch(at.state, kInfinity, untested_children, untested_bounds);
            ASSERT_EQ(items_of(children), items_of(untested_children));
            // A state at its turn is bounded as before.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(turn),
                      std::bit_cast<std::uint64_t>(untested_turn));
            // Given a threshold, branching keeps the children whose bound tested at that
            // threshold passes it: at least those that the fully tested bounds keep, at most
            // those that the untested ones keep, each with a bound between the two.
            for (const double threshold : untested_bounds) {
                std::vector<VarnicaState> kept;
                std::vector<double> kept_bounds;
                tested.branch(at.state, threshold, kept, kept_bounds);
                ASSERT_EQ(kept.size(), kept_bounds.size());
                std::size_t k = 0;
                for (std::size_t i = 0; i < children.size() && !(turn > threshold); ++i) {
                    const bool untested_keeps = !(untested_bounds[i] > threshold);
                    const bool keeps = k < kept.size() && kept[k].items == children[i].items;
                    EXPECT_TRUE(untested_keeps || !keeps);
                    EXPECT_TRUE(keeps || bounds[i] > threshold);
                    if (keeps) {
                        EXPECT_LE(kept_bounds[k], bounds[i]);
                        EXPECT_GE(kept_bounds[k], untested_bounds[i]);
                        ++k;
                    }
                    pruned += untested_keeps && !keeps ? 1 : 0;
                }
                EXPECT_EQ(k, kept.size());
            }
            for (std::size_t i = 0; i < children.size(); ++i) {
                open.push_back({children[i], bounds[i], untested_bounds[i]});
            }
        }
    }
    EXPECT_GT(states, 5000u);
    EXPECT_GT(tighter, states / 30);
    EXPECT_GT(below_some_rule, states / 30);
    EXPECT_GT(pruned, 500u);
}

Transactions data_of(const RandomCase& c) {
    Transactions data;
    for (const auto& row : c.rows) {
        data.add_row(row);
    }
    return data;
}

RuleSearchArguments arguments_of(const RandomCase& c) {
    RuleSearchArguments arguments;
    arguments.k = c.n_cols - 1;
    arguments.q = 1 + c.rows.size() % 7;
    arguments.m_threshold = 0.5;
    arguments.settings = c.settings;
    return arguments;
}

// A child's bound that visits only the first later attributes bounds the rest by their least
// terms and the floor: never above the bound that visits them all, and equal when it may visit
// every one. (The search's limit is larger than these data have attributes.)
TEST(OrderFreeBound, VisitingFewerLaterAttributesOnlyLoosensTheBound) {
    std::mt19937_64 random(99);
    std::size_t looser = 0;
    for (int round = 0; round < 300; ++round) {
        const RandomCase c = random_case(random);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        const std::uint64_t n = c.rows.size();
        const Measures measures(n);
        const VarnicaSettings& s = c.settings;
        const ListMembership lists{AttributeSet(s.required_consequents, c.n_cols),
                                   AttributeSet(s.excluded_consequents, c.n_cols),
                                   AttributeSet(s.excluded_attributes, c.n_cols),
                                   ConstraintSet(s.constraints, c.n_cols),
                                   AttributeSet(s.consequent_only, c.n_cols)};
        std::vector<std::uint64_t> supports;
        for (Attribute a = 0; a < c.n_cols; ++a) {
            supports.push_back(count_rows(c.rows, {a}));
        }
        const OrderFreeBound order_free(measures, s, lists, supports, n);
        for (Attribute first = 0; first < c.n_cols; ++first) {
            const std::vector<Attribute> parent = {first};
            const std::uint64_t f = supports[first];
            std::vector<ChildCount> children;
            for (Attribute a = first + 1; a < c.n_cols; ++a) {
                children.push_back({a, count_rows(c.rows, {first, a})});
            }
            std::vector<double> least;
            order_free.least_later_terms(parent, f, children, least);
            for (std::size_t i = 0; i < children.size(); ++i) {
                const std::vector<Attribute> items = {first, children[i].attribute};
                const std::vector<std::uint64_t> antecedents = {supports[items[1]], f};
                ChildBoundQuery query{
                    .items = items,
                    .frequency = children[i].frequency,
                    .parent_frequency = f,
                    .later = std::span<const ChildCount>(children).subspan(i + 1),
                    .later_least = std::span<const double>(least).subspan(i + 1),
                    .antecedent_frequencies = antecedents,
                };
                const double exact = order_free.child_bound(query);
                for (std::size_t visits = 0; visits <= children.size() - i; ++visits) {
                    query.visits = visits;
                    const double cut = order_free.child_bound(query);
                    EXPECT_LE(cut, exact) << visits;
                    looser += cut < exact ? 1 : 0;
                    if (visits == children.size() - i - 1) {
                        EXPECT_EQ(cut, exact);
                    }
                }
            }
        }
    }
    EXPECT_GT(looser, 100u);
}

std::vector<Rule> engine_rules(const RandomCase& c, std::size_t threads, SearchTuning tuning,
                               std::uint64_t& expanded) {
    EngineControl control;
    EngineResult result = run_engine_search(data_of(c), arguments_of(c), threads, control, tuning);
    expanded = result.counters.states_expanded;
    return result.rules;
}

// The answer does not depend on the order of expansion, so the bound changes no rule: with and
// without it, for one thread and several, and through the driver's solver, bit for bit.
TEST(OrderFreeBound, TheSameRulesWithAndWithoutIt) {
    std::mt19937_64 random(404);
    std::uint64_t with_bound = 0;
    std::uint64_t without_bound = 0;
    SearchTuning plain = SearchTuning::fast();
    plain.order_free_bound = false;
    for (int round = 0; round < 200; ++round) {
        const RandomCase c = random_case(random);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << c.description);
        std::uint64_t expanded = 0;
        const std::vector<Rule> expected = engine_rules(c, 1, plain, expanded);
        without_bound += expanded;
        const std::vector<Rule> got = engine_rules(c, 1, SearchTuning::fast(), expanded);
        with_bound += expanded;
        std::uint64_t ignored = 0;
        for (const std::vector<Rule>& rules :
             {got, engine_rules(c, 3, SearchTuning::fast(), ignored),
              engine_rules(c, 2, SearchTuning::reference(), ignored),
              engine_rules(c, 1, kUntested, ignored),
              run_rule_search(data_of(c), arguments_of(c), SearchTuning::fast())}) {
            ASSERT_EQ(rules.size(), expected.size());
            for (std::size_t i = 0; i < rules.size(); ++i) {
                EXPECT_EQ(to_diagnostic_text(rules[i]), to_diagnostic_text(expected[i]));
                EXPECT_EQ(std::bit_cast<std::uint64_t>(rules[i].measure_value),
                          std::bit_cast<std::uint64_t>(expected[i].measure_value));
            }
        }
    }
    EXPECT_LT(with_bound, without_bound);
}

}  // namespace
}  // namespace varnica
