// The evaluation of a state: its candidate rules, their tests, the memos they read and the
// offers to the cache and the rule set.
//
// A state of m attributes stands for the m rules that take one of its attributes as consequent
// and the rest as antecedent, and their negative forms. A rule is a candidate when the caller's
// lists allow it and its confidence reaches min_cf; it is offered when its value is below that
// of its generalisations: those cached so far (its immediate generalisations offered earlier,
// `Generalisations::cached`) or every one, valued from the data (`Generalisations::all`).
//
// Where every generalisation is tested, the rules of a state of two attributes have none to beat
// (their antecedents are single attributes), so their fate is known once the pair is counted,
// which expanding its root does for every frequent partner. Where the tuning allows, they are
// valued and offered there (`prepare_child_rules`, `offer_child_rules`) and the pair state offers
// none of its own later: its rules reach the rule set while the search is still at the roots, and
// the threshold tightens before the pairs are queued. Likewise the children of a state one
// attribute short of l_max: they can have no children of their own, and what is offered no
// longer depends on when, so their rules are valued as their parent is expanded and they are not
// queued at all, which saves each of them a bound, a trip through the open list and a lookup of
// its counts (most states of a deep search on dense data are such leaves).
//
// The evaluator owns the memos of this: the measure cache of offered rules, the antecedent
// frequencies (which the bound also reads) and the least values within an itemset. Its
// operations are read-only apart from the offers, which write the measure cache and the rule
// set; a parallel search makes the offers on one thread, in the solver's order, and everything
// else on any thread (see VarnicaProblem::prepare and commit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "measures/measures.hpp"
#include "rules/child_counter.hpp"
#include "rules/itemset.hpp"
#include "rules/list_membership.hpp"
#include "rules/measure_cache.hpp"
#include "rules/rule_set.hpp"
#include "rules/search_scratch.hpp"
#include "rules/search_settings.hpp"

namespace varnica {

// A rule of a state that passed every test that a later threshold or a later cache entry
// cannot undo, with its value.
struct RuleCandidate {
    std::size_t consequent_position = 0;
    bool is_negative = false;
    std::uint64_t frequency_x = 0;
    std::uint64_t frequency_xa = 0;
    std::uint64_t frequency_a = 0;
    double floor = 0.0;
    double value = 0.0;
};

// A rule of the child state {parent's items, partner} (positions as in that itemset), valued
// when the parent is expanded, with the bound that the child is queued with (-inf: queued in any
// case) or would be where it is not queued.
struct ChildRule {
    Attribute partner = 0;
    double child_bound = 0.0;
    RuleCandidate rule;
};

// What the parent P of a leaf valued at P's expansion tells about the leaf's antecedents: fr(P),
// the antecedent frequency of the rule whose consequent is the leaf's last attribute, and
// fr(P - {a}) for each attribute a of P, which bounds the frequencies of the other antecedents
// from below (see least_leaf_antecedent_frequency). The latter are counted on first ask.
struct LeafParent {
    std::span<const Attribute> items;  // P
    std::uint64_t frequency = 0;       // fr(P)
    // By position in P: fr(P - {items[p]}), or kNotCounted.
    std::span<std::uint64_t> antecedents;
    static constexpr std::uint64_t kNotCounted = ~std::uint64_t{0};
};

// The counts about a leaf C = P u {b} and its rule X -> a, a in P and X = C - {a}, from which
// least_leaf_antecedent_frequency bounds fr(X).
struct LeafAntecedentCounts {
    std::uint64_t n_rows = 0;
    std::uint64_t leaf = 0;               // fr(C) = fr(X u {a})
    std::uint64_t parent = 0;             // fr(P)
    std::uint64_t parent_antecedent = 0;  // fr(P - {a})
    std::uint64_t support = 0;            // fr(a)
    std::uint64_t support_last = 0;       // fr(b)
    std::uint64_t most_both = 0;          // fr(a, b) or more, up to min(fr(a), fr(b))
};

// The least fr(X) that these counts allow: fr(C) + max(0, fr(P - {a}) - fr(P) -
// fr(not a, not b)), as no more rows of P - {a} without a lack b than lack both a and b.
std::uint64_t least_leaf_antecedent_frequency(const LeafAntecedentCounts& counts) noexcept;

class RuleEvaluator {
  public:
    // Reads the counts through `counter` and the lists of `lists`, both of which must outlive it.
    RuleEvaluator(const ChildCounter& counter, const Measures& measures,
                  const VarnicaSettings& settings, const ListMembership& lists,
                  SharedRuleSet rule_set, SearchTuning tuning);

    // Offers the state's good rules; the least value offered, if any. `solver_threshold` as in
    // VarnicaProblem::evaluate.
    std::optional<double> evaluate(const VarnicaState& state, double solver_threshold,
                                   SearchScratch& scratch) const;
    // The candidates that `evaluate` would offer, tested against thresholds no stricter than
    // those at the state's turn and the cache as it is now.
    void prepare(const VarnicaState& state, double solver_threshold, double rule_set_threshold,
                 SearchScratch& scratch, std::vector<RuleCandidate>& candidates) const;
    // Offers the prepared candidates that pass at the state's turn: what `evaluate` offers then.
    std::optional<double> commit(const VarnicaState& state,
                                 std::span<const RuleCandidate> candidates,
                                 double solver_threshold) const;

    // Whether a root's expansion values and offers the rules of its pair children, and the pair
    // states then offer none.
    bool values_pairs_at_root() const noexcept { return pairs_at_root_; }
    // Whether the state's expansion values and offers its children's rules: a root's pairs
    // (where values_pairs_at_root), or the leaves of a state one attribute short of l_max
    // (which are then not queued).
    bool values_child_rules(const VarnicaState& state) const noexcept {
        return (pairs_at_root_ && state.items.size() == 1) || values_leaves_at(state);
    }
    // Whether the state's children are leaves whose rules its expansion values.
    bool values_leaves_at(const VarnicaState& state) const noexcept {
        return leaves_at_parent_ && state.items.size() >= 2 &&
               state.items.size() + 1 == settings_.l_max;
    }
    // Whether every rule is skipped before anything else is looked up where the extreme table
    // of its co-occurrence fails the thresholds: positive Fisher searches that skip unwanted
    // rules.
    bool skips_by_extreme_table() const noexcept {
        return reads_rule_set_threshold() && settings_.measure_type == MeasureType::fisher &&
               !seeks_negative(settings_.t_type);
    }
    // The rules of the children {state, children[i].attribute} that a child's own evaluation
    // would offer under thresholds no stricter than these (those at its turn are stricter), in
    // the order of the children and, within one, of the child's own offers. `child_bounds`
    // holds the children's bounds, or is empty where every child is queued.
    void prepare_child_rules(const VarnicaState& state, std::span<const ChildCount> children,
                             std::span<const double> child_bounds, double solver_threshold,
                             double rule_set_threshold, SearchScratch& scratch,
                             std::vector<ChildRule>& rules) const;
    // Offers, in order, the prepared child rules that pass the threshold tests at the state's
    // turn and whose child is queued, or would be (bound not worse than `solver_threshold`).
    // Returns whether any was offered.
    bool offer_child_rules(const VarnicaState& state, std::span<const ChildRule> rules,
                           double solver_threshold) const;
    // Before the search: values the rules of the root's frequent pair children (`children`,
    // bounded by `child_bounds`) as prepare_child_rules does.
    void prepare_pair_rules_ahead(const VarnicaState& root, std::span<const ChildCount> children,
                                  std::span<const double> child_bounds, double solver_threshold,
                                  double rule_set_threshold, SearchScratch& scratch,
                                  std::vector<ChildRule>& rules) const {
        prepare_child_rules(root, children, child_bounds, solver_threshold, rule_set_threshold,
                            scratch, rules);
    }
    // Offers them as offer_child_rules does, and remembers that they were offered, so that the
    // root's expansion prepares none again.
    void offer_pair_rules_ahead(const VarnicaState& root, std::span<const ChildRule> rules,
                                double solver_threshold);
    // Remembers that the root's pairs' rules were offered (by offer_child_rules, on any thread).
    void mark_pair_rules_offered(Attribute root);

    // fX of the state's items without the one at `position` (`antecedent` holds them), through
    // the antecedent memo where the tuning keeps it; `hash` is the memo's hash of that
    // antecedent when it has two or more attributes. `rows` is the count's scratch.
    std::uint64_t antecedent_frequency(std::span<const Attribute> items, std::size_t position,
                                       std::span<const Attribute> antecedent, std::uint64_t hash,
                                       RowSetScratch& rows) const;

    // The state as the parent of the leaves valued at it, over the scratch's slots, which keep
    // the antecedent frequencies already counted where they were last made for this state.
    LeafParent leaf_parent(const VarnicaState& state, SearchScratch& scratch) const;
    // Whether every positive rule of the leaf {parent's items, last}, valued at the parent's
    // expansion under `unwanted_above`, is sure to be unwanted when the leaf holds at most
    // `most_frequency` rows, so that the leaf need not be counted. Counts only into the
    // scratch's rows for bounds, so it may be asked while children are being counted.
    bool leaf_unwanted_uncounted(const LeafParent& parent, const PairTable::View& pairs,
                                 Attribute last, std::uint64_t most_frequency,
                                 double unwanted_above, SearchScratch& scratch) const;

    // The value of a rule with these counts under the search's measure type.
    double get_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                       std::uint64_t frequency_a, std::uint64_t n) const;
    // Whether the tests read the rule set's threshold (to skip rules nobody could take).
    bool reads_rule_set_threshold() const noexcept {
        return tuning_.skip_unwanted_rules && tuning_.floor_rejection;
    }

    // The measure cache that the offers write.
    MeasureCache& cache() const noexcept { return cache_; }
    const SharedRuleSet& rule_set() const noexcept { return rule_set_; }
    SharedRuleSet release_rule_set() noexcept { return std::move(rule_set_); }

    // Sizes a thread's memo of measure values.
    void size_scratch(EvaluatorScratch& scratch) const;
    void count_memory() const;
    // Heap bytes of the measure cache and the memos.
    std::size_t memo_bytes() const {
        return cache_.bytes() + antecedent_memo_.bytes() + least_memo_.bytes();
    }

    // The worse of the two thresholds where the tuning skips unwanted rules, else +inf.
    double unwanted_above(double solver_threshold, double rule_set_threshold) const;

  private:
    // Calls `accept(candidate, antecedent)` for each of the state's rules that passes its tests
    // against `unwanted_above` and the cache as it is now, in the order of offers.
    // `parent` is given for a leaf valued at its parent's expansion.
    template <class Accept>
    void value_rules(std::span<const Attribute> items, std::uint64_t frequency,
                     double unwanted_above, SearchScratch& scratch, Accept&& accept,
                     const LeafParent* parent = nullptr) const;
    // Whether the state's own rules were offered when its root was expanded.
    bool offered_at_root(const VarnicaState& state) const noexcept {
        return pairs_at_root_ && state.items.size() == 2;
    }
    // Whether the positive rules of a state of `frequency` rows with a consequent of `support`
    // are unwanted whatever their antecedent (never when that cannot be told without it).
    bool positive_rule_unwanted(std::uint64_t frequency, std::uint64_t support,
                                double unwanted_above) const;
    // The same for the positive rule of a leaf, valued at its parent's expansion, whose
    // consequent is the attribute at `position` (not the last), judged by a least antecedent
    // frequency that the parent's counts and a pair give.
    bool leaf_rule_unwanted(std::span<const Attribute> items, std::size_t position,
                            std::uint64_t frequency, std::uint64_t support,
                            const LeafParent& parent, double unwanted_above,
                            SearchScratch& scratch) const;
    // least_leaf_antecedent_frequency for the leaf's rule whose consequent is the parent's
    // attribute at `position`, the leaf of `leaf` rows (or at most that many), b its last
    // attribute of `support_last`, and fr(a, b) at most `most_both`.
    std::uint64_t least_leaf_antecedent(const LeafParent& parent, std::size_t position,
                                        std::uint64_t leaf, std::uint64_t support_last,
                                        std::uint64_t most_both, SearchScratch& scratch) const;
    // Whether the first term of the Fisher tail of these counts is above `unwanted_above` by
    // the margin of positive_rule_unwanted: then so is the value of every rule whose tail is
    // no smaller.
    bool first_term_fails(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                          std::uint64_t frequency_a, double unwanted_above) const;
    // fr(P - {P[position]}) of a leaf's parent, counted on first ask.
    std::uint64_t parent_antecedent_frequency(const LeafParent& parent, std::size_t position,
                                              SearchScratch& scratch) const;
    // Announces the memo and cache slots that value_rules will read; `known_last` where the
    // antecedent of the last attribute's rules is known without a lookup.
    void prefetch(std::span<const Attribute> items, bool skipping, bool known_last,
                  SearchScratch& scratch) const;
    // get_measure, answered from the thread's memo where the tuning keeps one.
    double remembered_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                              std::uint64_t frequency_a, SearchScratch& scratch) const;
    // The least cached value of the rule's immediate generalisations, and 0 when it is less.
    double cached_generalisation(std::span<const Attribute> items, std::size_t consequent_position,
                                 bool is_negative) const;
    // The least value of every generalisation of the rule (same consequent and sign, a
    // non-empty proper subset of its antecedent), valued from the data, and 0 when it is less.
    // Once that least value is at or below `enough`, the rest are not valued, and a value at
    // or below `enough` is returned.
    double exact_generalisation(std::span<const Attribute> items, std::size_t consequent_position,
                                bool is_negative, double enough, SearchScratch& scratch) const;
    // The least value of the rules Y -> consequent (the sign given) over the non-empty
    // Y within `itemset` without the consequent, `itemset` itself included; memoised.
    double least_within(std::span<const Attribute> itemset, Attribute consequent, bool is_negative,
                        SearchScratch& scratch) const;
    // The rows that contain every attribute of `itemset` (ascending, non-empty), memoised.
    std::uint64_t itemset_frequency(std::span<const Attribute> itemset,
                                    SearchScratch& scratch) const;
    // Caches the rule where it can be read later and hands it to the rule set.
    void offer(std::span<const Attribute> items, const RuleCandidate& candidate,
               std::span<const Attribute> antecedent) const;

    const ChildCounter& counter_;
    const Measures& measures_;
    const VarnicaSettings& settings_;
    const ListMembership& lists_;
    SearchTuning tuning_;
    bool pairs_at_root_ = false;
    bool leaves_at_parent_ = false;
    // By attribute: whether the root's pairs' rules were offered before the search. Written only
    // then, read-only while the search runs.
    std::vector<bool> offered_ahead_;
    AntecedentMemo antecedent_memo_;
    LeastWithinMemo least_memo_;
    // The offers write the cache from `evaluate`, which the solver's interface makes read-only
    // (SearchProblem lets it change what the problem reaches through its own guarded handles):
    // the cache is a concurrent map, and only the thread that commits writes it.
    mutable MeasureCache cache_;
    SharedRuleSet rule_set_;
};

}  // namespace varnica
