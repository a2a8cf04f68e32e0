// What one rule search is asked for and how it computes it: the caller's arguments, the
// restrictions that the search problem keeps for the whole search, and the tunings.
//
// The binding fills a RuleSearchArguments from Python's values and hands it to the driver,
// which passes `settings` on to the search problem unchanged. The rule types arrive from
// Python as small integer codes and are turned into RuleType at the binding; so is the
// measure type (see measures/measures.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/transaction_store.hpp"
#include "matrix/transactions.hpp"
#include "measures/measures.hpp"

namespace varnica {

// An optional list of the caller's: absent or present, possibly empty.
using AttributeList = std::optional<std::vector<Attribute>>;
using ConstraintList = std::optional<std::vector<std::pair<Attribute, Attribute>>>;

// Which rules are sought: X -> A, X -> not A, both, or none.
enum class RuleType : std::uint8_t { positive, negative, both, none };

// The caller's code: 1 positive, 2 negative, 3 both; every other code seeks no rule.
constexpr RuleType rule_type_from_code(std::uint8_t code) noexcept {
    switch (code) {
        case 1:
            return RuleType::positive;
        case 2:
            return RuleType::negative;
        case 3:
            return RuleType::both;
        default:
            return RuleType::none;
    }
}

constexpr bool seeks_positive(RuleType type) noexcept {
    return type == RuleType::positive || type == RuleType::both;
}
constexpr bool seeks_negative(RuleType type) noexcept {
    return type == RuleType::negative || type == RuleType::both;
}

// Which generalisations a rule must beat to be kept.
enum class Generalisations : std::uint8_t {
    // Its immediate generalisations that were offered before it: the extension's test, which
    // depends on the order of expansion and so on the numbering of the items.
    cached,
    // Every rule with the same consequent and sign on a non-empty proper subset of its
    // antecedent, valued from the data whether or not the search reached it: the kept rules
    // are a set defined without reference to the search order.
    all,
    // None: the rules of best value, whatever their generalisations score; order-free too.
    none,
};

// The caller's restrictions and limits, fixed for one search.
struct VarnicaSettings {
    AttributeList required_consequents;  // absent: every consequent; present and empty: none
    AttributeList excluded_consequents;
    AttributeList excluded_attributes;
    ConstraintList constraints;  // (b, a): no rule with b in its antecedent and consequent a
    AttributeList consequent_only;
    std::uint64_t l_max = 3;
    std::uint64_t min_fr = 1;
    double min_cf = 0.0;
    RuleType t_type = RuleType::positive;
    MeasureType measure_type = MeasureType::fisher;
    Generalisations generalisations = Generalisations::cached;
};

// One call of find_rules_from_data, converted.
struct RuleSearchArguments {
    std::uint64_t k = 0;  // largest attribute index; the matrix gets k + 1 columns (k < 2^64 - 1)
    std::uint64_t q = 100;
    double m_threshold = 0.05;  // the caller's threshold, before internal_threshold
    VarnicaSettings settings;
};

// How the search counts the children of a state when frequencies are incremental.
enum class ChildCounting {
    by_columns,  // one AND-and-count of the state's rows with each candidate's column
    by_rows,     // the attributes of the state's rows (row lists), wherever they can be built
    cheaper,     // whichever of the two costs less for the state at hand
};

// How the search computes what it needs; every tuning gives bit-identical rules. Each switch
// names one speed-up; the reference tuning, every speed-up off, is the plain algorithm that
// the others are tested against.
struct SearchTuning {
    // Bound once per distinct state frequency, over the distinct supports only; otherwise
    // over every attribute for every call.
    bool memoised_bound = true;
    // The memo covers the frequencies below this (every one when it exceeds the rows); larger
    // ones are bounded afresh. A search whose rows live elsewhere keeps the memo from growing
    // with them.
    std::uint64_t bound_memo_frequencies = std::numeric_limits<std::uint64_t>::max();
    // Children's frequencies from the parent's rows, antecedent frequencies counted once per
    // antecedent, all into reused scratch; otherwise a fresh count of the store for every
    // child and every antecedent.
    bool incremental_frequency = true;
    ChildCounting child_counting = ChildCounting::cheaper;
    // Before computing a rule's measure, compare a cheap floor of it with the generalisations'
    // values and drop the rule when even the floor cannot beat them; otherwise compute every
    // measure.
    bool floor_rejection = true;
    // Fisher values of recent count triples kept in a small direct-mapped memo; otherwise
    // every value is computed afresh.
    bool measure_memo = true;
    // Start loading the measure cache's slots of a state's lookups before the first of them.
    bool prefetch_cache = true;
    // Cache only the rules of states that can still have children; otherwise cache every
    // offered rule.
    bool cache_only_expandable = true;
    // Skip the measure (and the caching) of a rule whose floor is already worse than what both
    // the rule set and the solver still take; otherwise value every rule. Needs
    // floor_rejection.
    bool skip_unwanted_rules = true;
    // Build no child whose bound is worse than the solver's threshold (the solver would drop
    // it); otherwise build every frequent child.
    bool prune_children = true;
    // Columns as bits or as row ids by what they hold; otherwise as the tuning says.
    ColumnLayout column_layout = ColumnLayout::by_cost;
    // Where every generalisation is tested, bound a child from its parent's counts (see
    // order_free_bound.hpp); otherwise by the extension's bound. The rules are the same: that
    // answer does not depend on the order of expansion.
    bool order_free_bound = true;
    // With the order-free bound, test the terms of a child that decide whether it is dropped
    // against the rules that every rule of the term must beat (valued from the counts that
    // branching has), and bound the later terms of a child already kept together; otherwise
    // every term alone.
    bool generalisation_bound = true;
    // Where every generalisation is tested, value and offer the rules of a root's pair children
    // when the root is expanded (see rule_evaluator.hpp); otherwise when each pair is.
    bool pair_rules_at_root = true;
    // With pair_rules_at_root: before the search, offer the pairs' rules of the roots that are
    // cheap to count, the most frequent of them first (see VarnicaProblem::offer_pair_rules_ahead).
    bool pair_rules_ahead = true;
    // Where every generalisation is tested, value and offer the rules of the children of a state
    // one attribute short of l_max when it is expanded, and queue none of them (see
    // rule_evaluator.hpp); otherwise queue them and value each at its turn.
    bool leaf_rules_at_parent = true;
    // With the order-free bound under positive searches: leave out, as they are counted, the
    // children of a frequency at which the extension's bound already fails the threshold (a
    // later step would drop each of them by that bound), and count no candidate of a lower
    // support; otherwise bound every frequent child first.
    bool frequency_cutoff = true;
    // With frequency_cutoff, leaves valued at their parent and the table of pairs: count no
    // leaf whose every rule its pairs and its parent's counts show to be unwanted, whatever
    // its frequency (see RuleEvaluator::leaf_unwanted_uncounted); otherwise count every leaf
    // that is not that rare.
    bool unwanted_leaves_uncounted = true;
    // Under the cached test on several threads, hand states to the workers only while preparing
    // them costs more than handing them over (see search_in_parallel); otherwise from the start.
    bool hand_over_by_cost = true;

    static constexpr SearchTuning fast() { return {}; }
    static constexpr SearchTuning reference() {
        return {
            .memoised_bound = false,
            .incremental_frequency = false,
            .child_counting = ChildCounting::by_columns,
            .floor_rejection = false,
            .measure_memo = false,
            .prefetch_cache = false,
            .cache_only_expandable = false,
            .skip_unwanted_rules = false,
            .prune_children = false,
            .column_layout = ColumnLayout::all_bits,
            .order_free_bound = false,
            .generalisation_bound = false,
            .pair_rules_at_root = false,
            .pair_rules_ahead = false,
            .leaf_rules_at_parent = false,
            .frequency_cutoff = false,
            .unwanted_leaves_uncounted = false,
            .hand_over_by_cost = false,
        };
    }
    constexpr bool operator==(const SearchTuning&) const = default;

    // The store the driver builds for this tuning.
    constexpr StoreOptions store_options() const {
        const bool lists = incremental_frequency && child_counting != ChildCounting::by_columns;
        return {column_layout, !lists ? RowListPolicy::none
                               : child_counting == ChildCounting::by_rows
                                   ? RowListPolicy::always
                                   : RowListPolicy::when_small};
    }
};

// The search under which a switch changes what is computed: every one, only the cached test
// (the measure cache), or only where every generalisation is tested (the answer is then defined
// without the order of expansion, which these switches rely on).
enum class ActsUnder : std::uint8_t { every_test, cached_test, every_generalisation };

// One way of turning a speed-up off: the table below names every switch of SearchTuning, what
// it speeds up, the switches it acts only with, and the search it acts under. The random
// equivalence tests take their cases from it (each switch off alone, under the search where it
// acts, with the switches it needs left on); turning off every entry in order gives
// SearchTuning::reference() but for the bound memo's size.
struct TuningSwitch {
    std::string_view name;  // the field, and the value it takes when off where not false
    std::string_view speeds_up;
    void (*turn_off)(SearchTuning&);
    std::array<std::string_view, 2> needs{};  // names of entries that must be on; empty: none
    ActsUnder acts_under = ActsUnder::every_test;
    // Acts only where workers prepare states for a committer (the engine on several threads).
    bool needs_workers = false;

    constexpr SearchTuning off_in(SearchTuning tuning) const {
        turn_off(tuning);
        return tuning;
    }
};

inline constexpr std::array<TuningSwitch, 20> tuning_switches{{
    {"memoised_bound", "the bound once per state frequency, over distinct supports",
     [](SearchTuning& t) { t.memoised_bound = false; }},
    {"incremental_frequency", "children and antecedents counted from the parent's rows, once",
     [](SearchTuning& t) { t.incremental_frequency = false; }},
    {"child_counting=by_rows",
     "children counted by columns or rows, whichever is cheaper",
     [](SearchTuning& t) { t.child_counting = ChildCounting::by_rows; },
     {"incremental_frequency"}},
    {"child_counting=by_columns",
     "children counted by columns or rows, whichever is cheaper",
     [](SearchTuning& t) { t.child_counting = ChildCounting::by_columns; },
     {"incremental_frequency"}},
    {"floor_rejection", "rules dropped by a floor of their value before it is computed",
     [](SearchTuning& t) { t.floor_rejection = false; }},
    {"measure_memo", "Fisher values of recent count triples remembered",
     [](SearchTuning& t) { t.measure_memo = false; }},
    {"prefetch_cache", "the memos' slots of a state's lookups loaded ahead",
     [](SearchTuning& t) { t.prefetch_cache = false; }},
    {"cache_only_expandable",
     "only the rules of states that can have children cached",
     [](SearchTuning& t) { t.cache_only_expandable = false; },
     {},
     ActsUnder::cached_test},
    {"skip_unwanted_rules",
     "rules whose floor no threshold takes left unvalued",
     [](SearchTuning& t) { t.skip_unwanted_rules = false; },
     {"floor_rejection"}},
    {"prune_children", "children that the solver would drop never built",
     [](SearchTuning& t) { t.prune_children = false; }},
    {"column_layout=all_ids", "columns as bits or row ids by what they hold",
     [](SearchTuning& t) { t.column_layout = ColumnLayout::all_ids; }},
    {"column_layout=all_bits", "columns as bits or row ids by what they hold",
     [](SearchTuning& t) { t.column_layout = ColumnLayout::all_bits; }},
    {"order_free_bound",
     "a child bounded from its parent's counts",
     [](SearchTuning& t) { t.order_free_bound = false; },
     {},
     ActsUnder::every_generalisation},
    {"generalisation_bound",
     "a child's terms tested against what its rules must beat",
     [](SearchTuning& t) { t.generalisation_bound = false; },
     {"order_free_bound"},
     ActsUnder::every_generalisation},
    {"pair_rules_at_root",
     "a root's pairs' rules valued and offered at the root",
     [](SearchTuning& t) { t.pair_rules_at_root = false; },
     {},
     ActsUnder::every_generalisation},
    {"pair_rules_ahead",
     "the pairs' rules of cheap roots offered before the search",
     [](SearchTuning& t) { t.pair_rules_ahead = false; },
     {"pair_rules_at_root"},
     ActsUnder::every_generalisation},
    {"leaf_rules_at_parent",
     "the leaves' rules valued at their parent, the leaves not queued",
     [](SearchTuning& t) { t.leaf_rules_at_parent = false; },
     {},
     ActsUnder::every_generalisation},
    {"frequency_cutoff",
     "children too rare for any bound left out as they are counted",
     [](SearchTuning& t) { t.frequency_cutoff = false; },
     {"order_free_bound"},
     ActsUnder::every_generalisation},
    {"unwanted_leaves_uncounted",
     "leaves whose every rule is unwanted left uncounted",
     [](SearchTuning& t) { t.unwanted_leaves_uncounted = false; },
     {"frequency_cutoff", "leaf_rules_at_parent"},
     ActsUnder::every_generalisation},
    {"hand_over_by_cost",
     "states handed to workers only while preparing them costs more",
     [](SearchTuning& t) { t.hand_over_by_cost = false; },
     {},
     ActsUnder::cached_test,
     true},
}};

#if defined(VARNICA_REFERENCE) && VARNICA_REFERENCE
inline constexpr SearchTuning build_tuning = SearchTuning::reference();
#else
inline constexpr SearchTuning build_tuning = SearchTuning::fast();
#endif

}  // namespace varnica
