// The rule search written as a search problem for the best-first solver: the roots, the bound
// and the branching, with the evaluation of a state handed to the rule evaluator and every
// count taken through the child counter.
//
// A state is an itemset with the number of rows that contain all of it. The roots are the
// frequent single attributes; a child adds one attribute larger than every attribute present,
// so each itemset occurs at most once in the tree. A state of m attributes stands for the m
// rules that take one of its attributes as consequent and the rest as antecedent (and their
// negative forms): `evaluate` scores them, offers the good ones to the rule set and returns
// the best value offered, which the solver records for pruning.
//
// The bound of a state is the best value that the most extreme contingency table allows for
// any rule that the state or a state below it can produce. Every attribute counts as a
// consequent, those of the state included: the state's own rules have their consequents
// inside it, and a bound that left them out would let the solver drop a state whose own rules
// still reach the threshold. A positive rule below a state of frequency f has an antecedent
// of at most f rows; so has a negative rule whose consequent lies outside the state. A
// negative rule X -> not A is valued in the state X u {A}, so for an attribute A inside the
// state its antecedents are the sets S' - {A} with S' below S, of up to fr(S - {A}) rows (for
// a single attribute, the largest support of the later attributes, from which its
// antecedents are drawn), and those rows can all lack A. The terms at f are memoised per
// frequency; the terms of the state's own attributes under negative searches depend on its
// items, and take their pair frequencies from the child counter, each pair counted once.
// Where every generalisation is tested, the answer does not depend on the order of expansion,
// and branching gives each child the tighter bound of order_free_bound.hpp, made from the
// counts of its siblings; `bound` itself (the roots, the solver's own calls) stays the one above.
//
// The operations take the problem read-only (the solver's interface), and change only the
// shared memos (each safe to share between threads), the measure cache and the rule set. The
// memos and buffers of one search thread (see search_scratch.hpp) are passed explicitly to the
// operations that a parallel search runs on several threads; the solver's operations (`bound`,
// `branch`, `evaluate`) use the problem's own, so one solver runs one problem at a time.
//
// For a parallel search the expansion of a state is split in two: `prepare` does its pure work
// (children's frequencies, candidate rules with their counts, floors and values), which any
// thread may do ahead of the state's turn with the thresholds it last saw; `commit` then makes
// the expansion's decisions in the solver's order and gives what `evaluate` would have given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "matrix/transaction_store.hpp"
#include "measures/measures.hpp"
#include "platform/stop.hpp"
#include "rules/child_counter.hpp"
#include "rules/itemset.hpp"
#include "rules/list_membership.hpp"
#include "rules/measure_cache.hpp"
#include "rules/rule_evaluator.hpp"
#include "rules/rule_set.hpp"
#include "rules/search_scratch.hpp"
#include "rules/search_settings.hpp"

namespace varnica {

// The pure work of expanding one state.
struct StateWork {
    std::vector<RuleCandidate> candidates;  // in `evaluate`'s order of offers
    std::vector<ChildCount> children;       // ascending, none worse than the threshold it saw
    std::vector<double> child_bounds;       // children[i]'s bound, to queue it with
    // Of a state whose children's rules are valued at it (a root's pairs, or leaves): those
    // rules, offered by `commit` after the state's own. Where the children then have nothing
    // left to do (leaves, or pairs where l_max is 2), `children` is empty.
    std::vector<ChildRule> child_rules;
    // The state's bound from its own children's counts (-inf where none is made): when it is
    // worse than the solver's threshold at the state's turn, the state yields nothing.
    double turn_bound = -std::numeric_limits<double>::infinity();
};

class OrderFreeBranching;

class VarnicaProblem {
  public:
    using State = VarnicaState;
    using Value = double;

    // A search over a local store.
    VarnicaProblem(TransactionStore matrix, Measures measures, SharedRuleSet rule_set,
                   VarnicaSettings settings, SearchTuning tuning = build_tuning);
    // A search whose counts come from `source`.
    VarnicaProblem(std::unique_ptr<CountSource> source, Measures measures, SharedRuleSet rule_set,
                   VarnicaSettings settings, SearchTuning tuning = build_tuning);
    // Its parts refer to one another: it stays where it was made.
    VarnicaProblem(const VarnicaProblem&) = delete;
    VarnicaProblem& operator=(const VarnicaProblem&) = delete;
    ~VarnicaProblem();

    // The frequent single attributes that are not excluded, ascending, in an array of exactly
    // their number: one very long transaction makes millions of them.
    std::vector<VarnicaState> initial_states() const;
    // How many roots there are, and each of them in order, for a caller that keeps them in a
    // container of its own.
    std::size_t root_count() const;
    template <class Visit>
    void for_each_root(Visit&& visit) const {
        for (Attribute a = 0; a < counter_.n_cols(); ++a) {
            if (is_root(a)) {
                visit(VarnicaState{{a}, counter_.supports()[a]});
            }
        }
    }

    // The least value that the most extreme table allows over every consequent, +inf when
    // no rule is sought.
    double bound(const VarnicaState& state) const;
    double bound(std::span<const Attribute> items, std::uint64_t frequency) const;

    // The frequent extensions by one larger attribute, ascending, within l_max and the
    // attribute restrictions. Where the rules of pairs are valued at their root (see
    // rule_evaluator.hpp), branching a root also offers its pair children's rules: the
    // branching of every overload below does, and `prepare` with `commit` does instead.
    std::vector<VarnicaState> branch(const VarnicaState& state) const;
    // The same without the children whose bound is worse than the solver's threshold, where
    // the tuning allows.
    std::vector<VarnicaState> branch(const VarnicaState& state, double solver_threshold) const;

    // branch(state, solver_threshold) with the bound to queue each child with: bound(child),
    // or where every generalisation is tested the tighter bound made from the state's counts.
    // Returns the state's own bound made from its children's counts, -inf where none is made
    // (see bounds_at_turn); when that is worse than the threshold, no child is given.
    double branch(const VarnicaState& state, double solver_threshold,
                  std::vector<VarnicaState>& children, std::vector<double>& bounds) const;
    // Whether branching bounds the state itself again from its children's counts. A state
    // whose bound then is worse than the solver's threshold has no rule, and none below it,
    // that the solver or the rule set could take: the search may drop it unevaluated. Only
    // where every generalisation is tested, since there no rule's test reads what was offered.
    bool bounds_at_turn() const noexcept { return order_free_ != nullptr; }
    // The threshold that the search prunes by, given the solver's: where every generalisation
    // is tested (and the tuning allows) the tighter of it and the rule set's, since no rule
    // worse than the rule set's threshold can ever be retained and, the answer being defined
    // without the search order, dropping a state changes no other rule's fate.
    double pruning_threshold(double solver_threshold) const;
    // The same, told the rule set's threshold.
    double pruning_threshold(double solver_threshold, double rule_set_threshold) const;

    // Offers the state's good rules to the rule set; the least value offered, if any.
    std::optional<double> evaluate(const VarnicaState& state) const;
    // The same, told the solver's threshold: where the tuning allows, a rule is not valued
    // when neither the rule set nor the solver could take it (see SearchProblem for what may
    // then be returned).
    std::optional<double> evaluate(const VarnicaState& state, double solver_threshold) const;

    // Before the search, where the rules of pairs are valued at their root and the tuning allows:
    // values and offers those of the roots that are cheap to count (of support at most n / 16,
    // while their supports add up to at most 4n), the most frequent first, polling `stop`
    // before each. Their roots' expansions then
    // offer none again. The search's order of expansion (by bound) reaches the strong rules of
    // wide sparse data only after every frequent root, whose pairs are mostly independent and
    // which queue millions of them meanwhile; under every-generalisation testing the order of
    // the offers changes no rule, and the threshold starts where those cheaper roots put it.
    // With `threads` > 1 each of that many threads takes the next root, values its pairs' rules
    // and offers them at once: as the answer does not depend on the order of the offers, the
    // rules are those of one thread.
    void offer_pair_rules_ahead(double solver_threshold, const StopCheck& stop = {},
                                std::size_t threads = 1);

    // Memos and buffers for one more search thread.
    SearchScratch make_scratch() const;

    // `bound` for any thread of a search.
    double bound(std::span<const Attribute> items, std::uint64_t frequency,
                 SearchScratch& scratch) const;

    // The state's work, done with thresholds that are no stricter than those the solver will
    // have at the state's turn (any that it read earlier are, since thresholds only tighten).
    void prepare(const VarnicaState& state, double solver_threshold, double rule_set_threshold,
                 SearchScratch& scratch, StateWork& work) const;

    // Adds to `forecast` what `prepare` of the state will ask of the counts (a superset: the
    // counts of its children, of its rules' antecedents, of its children's bounds and, tested
    // against every generalisation, of its subsets).
    void forecast(const VarnicaState& state, CountForecast& forecast) const;

    // Offers the prepared state's rules that pass at the state's turn, in the solver's order:
    // exactly what `evaluate(state, solver_threshold)` offers and returns then. The children
    // left for the solver to test are `work.children`.
    std::optional<double> commit(const VarnicaState& state, const StateWork& work,
                                 double solver_threshold) const;

    // The value of a rule with these counts under the problem's measure type.
    double get_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                       std::uint64_t frequency_a, std::uint64_t n) const {
        return evaluator_.get_measure(frequency_xa, frequency_x, frequency_a, n);
    }

    const ChildCounter& counter() const noexcept { return counter_; }
    const Measures& measures() const noexcept { return measures_; }
    const VarnicaSettings& settings() const noexcept { return settings_; }
    SearchTuning tuning() const noexcept { return tuning_; }
    // The shared handles that `evaluate` writes through.
    MeasureCache& cache() const noexcept { return evaluator_.cache(); }
    const SharedRuleSet& rule_set() const noexcept { return evaluator_.rule_set(); }

    // Hands the problem's holder of the rule set to the driver for the take-back.
    SharedRuleSet release_rule_set() noexcept { return evaluator_.release_rule_set(); }

    // Records what the search's structures hold into the profiling counters (nothing in
    // builds without them).
    void count_memory() const;
    // Heap bytes of the data the search counts from, and of its memos and caches (the
    // bound's, the counter's, the evaluator's and the solver's scratch).
    std::size_t data_bytes() const noexcept { return counter_.data_bytes(); }
    std::size_t memo_bytes() const;

  private:
    // Branches where every generalisation is tested, with the problem's bounds and counts.
    friend class OrderFreeBranching;

    bool is_root(Attribute attribute) const;

    // The least value of the bound at `frequency` over every attribute, and how many
    // attributes reach it by their negative term (kReachedByPositiveTerm when a positive term
    // does), the whole bound of positive searches.
    struct FrequencyBound {
        double value = 0.0;
        std::uint64_t negative_reach = 0;
    };
    FrequencyBound bound_at_frequency(std::uint64_t frequency) const;
    FrequencyBound memoised_bound(std::uint64_t frequency) const;
    // The bound of the reference tuning: every term computed afresh, in attribute order.
    double reference_bound(std::span<const Attribute> items, std::uint64_t frequency,
                           SearchScratch& scratch) const;
    // The bound of the memoised tuning; the same value as reference_bound.
    double memoised_state_bound(std::span<const Attribute> items, std::uint64_t frequency,
                                SearchScratch& scratch) const;
    // The terms at `frequency` of every attribute, except the negative terms of `items`.
    double bound_without_own_negatives(std::span<const Attribute> items,
                                       std::uint64_t frequency) const;
    // The antecedent frequency g of the negative term of the attribute at `position` in a
    // state: fr(items without it), or for a single attribute the largest later support.
    std::uint64_t negative_antecedent_bound(std::span<const Attribute> items, std::size_t position,
                                            SearchScratch& scratch) const;
    double positive_term(std::uint64_t frequency, std::uint64_t support) const;
    double negative_term(std::uint64_t antecedent_frequency, std::uint64_t support) const;
    // The frequent children, ascending, leaving out those whose bound is worse than
    // `solver_threshold` where the tuning allows, and into `bounds` (unless null) the bound
    // of each child kept.
    // Returns the state's bound at its turn as `branch` does; when it is worse than the
    // threshold, no child is given. Leaves valued at the state whose rules are all unwanted
    // under the two thresholds may be left out too.
    double count_children(const VarnicaState& state, double solver_threshold,
                          double rule_set_threshold, SearchScratch& scratch,
                          std::vector<ChildCount>& children, std::vector<double>* bounds) const;
    // The rule set's threshold where the evaluator reads it, else +inf.
    double rule_set_threshold() const;
    // The pair rules of a cheap root, valued ahead of the search under thresholds no stricter
    // than those at its turn; none where its bound fails them.
    struct RootAhead {
        bool expanded = false;
        std::vector<ChildRule> rules;
    };
    void prepare_root_ahead(Attribute root, double solver_threshold, double rule_set_threshold,
                            SearchScratch& scratch, RootAhead& prepared) const;
    // Offers what was prepared for the root where its bound passes the threshold now, and tells
    // whether it did.
    bool commit_root_ahead(Attribute root, const RootAhead& prepared, double solver_threshold,
                           SearchScratch& scratch) const;
    // Where the state's children's rules are valued at it: values them and offers those of the
    // children queued or that would be (`bounds` as in RuleEvaluator::prepare_child_rules).
    void offer_child_rules_now(const VarnicaState& state, std::span<const ChildCount> children,
                               std::span<const double> bounds, double solver_threshold) const;
    // Whether the state's children are queued. They are not where their rules were offered at
    // it and l_max leaves them no children (leaves, or a root's pairs where l_max is 2):
    // expanding one would do nothing.
    bool queues_children(const VarnicaState& state) const noexcept;
    VarnicaSettings settings_;
    SearchTuning tuning_;
    ListMembership lists_;  // the lists of `settings_`, indexed
    // Whether the bound of a state takes the negative terms of its own attributes apart (a
    // memoised bound under negative searches).
    bool own_negative_terms_ = false;
    ChildCounter counter_;
    Measures measures_;
    RuleEvaluator evaluator_;
    BoundMemo bound_memo_;
    // Where every generalisation is tested and the tuning allows: the branching that bounds the
    // children from the state's counts.
    std::unique_ptr<const OrderFreeBranching> order_free_;

    // The supports in order of first appearance by attribute index, each once, and how many
    // attributes have each.
    std::vector<std::uint64_t> distinct_supports_;
    std::vector<std::uint64_t> distinct_support_counts_;
    // later_supports_max_[a]: the largest support of the attributes after a (0 for the last).
    std::vector<std::uint64_t> later_supports_max_;
    // The buffers of the solver's operations, which the solver's interface makes read-only: the
    // solver runs on one thread, and these are that thread's scratch.
    mutable SearchScratch solver_scratch_;
};

// The problem of one search over the caller's data and arguments, its rule set made and
// shared with it.
VarnicaProblem make_rule_search_problem(Transactions data, RuleSearchArguments arguments,
                                        SearchTuning tuning, const StopCheck& stop = {});
// The internal threshold that the solver and the rule set start from.
double rule_search_threshold(const RuleSearchArguments& arguments);

}  // namespace varnica
