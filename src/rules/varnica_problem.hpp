// The rule search written as a search problem for the best-first solver.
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
// items, and take their pair frequencies from the store, each pair counted once.
//
// The operations take the problem read-only and change only the measure cache, the rule set,
// the memo of antecedent frequencies, the bound memo and the pair lists, each safe to share
// between threads. The memos and buffers of one search thread (see search_scratch.hpp) are
// passed explicitly to the operations that a parallel search runs on several threads; the
// solver's operations (`bound`, `branch`, `evaluate`) use the problem's own, so one solver
// runs one problem at a time.
//
// For a parallel search the expansion of a state is split in two: `prepare` does its pure work
// (children's frequencies, candidate rules with their counts, floors and values), which any
// thread may do ahead of the state's turn with the thresholds it last saw; `commit` then makes
// the expansion's decisions in the solver's order and gives what `evaluate` would have given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "matrix/transaction_store.hpp"
#include "measures/measures.hpp"
#include "platform/poison_mutex.hpp"
#include "platform/shared_owner.hpp"
#include "rules/itemset.hpp"
#include "rules/itemset_table.hpp"
#include "rules/list_membership.hpp"
#include "rules/measure_cache.hpp"
#include "rules/rule_set.hpp"
#include "rules/search_scratch.hpp"
#include "rules/search_settings.hpp"

namespace varnica {

struct VarnicaState {
    Itemset items;                // strictly ascending, never empty
    std::uint64_t frequency = 0;  // rows that contain every attribute of `items`

    bool operator==(const VarnicaState&) const = default;
};

// A frequent child of a state: the attribute it adds and its frequency.
struct ChildCount {
    Attribute attribute = 0;
    std::uint64_t frequency = 0;
};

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

// The pure work of expanding one state.
struct StateWork {
    std::vector<RuleCandidate> candidates;  // in `evaluate`'s order of offers
    std::vector<ChildCount> children;       // ascending, none worse than the threshold it saw
};

class VarnicaProblem {
  public:
    using State = VarnicaState;
    using Value = double;

    VarnicaProblem(TransactionStore matrix, Measures measures, SharedRuleSet rule_set,
                   VarnicaSettings settings, SearchTuning tuning = build_tuning);

    // The frequent single attributes that are not excluded, ascending.
    std::vector<VarnicaState> initial_states() const;

    // The least value that the most extreme table allows over every consequent, +inf when
    // no rule is sought.
    double bound(const VarnicaState& state) const;
    double bound(std::span<const Attribute> items, std::uint64_t frequency) const;

    // The frequent extensions by one larger attribute, ascending, within l_max and the
    // attribute restrictions.
    std::vector<VarnicaState> branch(const VarnicaState& state) const;
    // The same without the children whose bound is worse than the solver's threshold, where
    // the tuning allows.
    std::vector<VarnicaState> branch(const VarnicaState& state, double solver_threshold) const;

    // Offers the state's good rules to the rule set; the least value offered, if any.
    std::optional<double> evaluate(const VarnicaState& state) const;
    // The same, told the solver's threshold: where the tuning allows, a rule is not valued
    // when neither the rule set nor the solver could take it (see SearchProblem for what may
    // then be returned).
    std::optional<double> evaluate(const VarnicaState& state, double solver_threshold) const;

    // Memos and buffers for one more search thread.
    SearchScratch make_scratch() const;

    // `bound` for any thread of a search.
    double bound(std::span<const Attribute> items, std::uint64_t frequency,
                 SearchScratch& scratch) const;

    // The state's work, done with thresholds that are no stricter than those the solver will
    // have at the state's turn (any that it read earlier are, since thresholds only tighten).
    void prepare(const VarnicaState& state, double solver_threshold, double rule_set_threshold,
                 SearchScratch& scratch, StateWork& work) const;

    // Offers the prepared state's rules that pass at the state's turn, in the solver's order:
    // exactly what `evaluate(state, solver_threshold)` offers and returns then. The children
    // left for the solver to test are `work.children`.
    std::optional<double> commit(const VarnicaState& state, const StateWork& work,
                                 double solver_threshold) const;

    // The value of a rule with these counts under the problem's measure type.
    double get_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                       std::uint64_t frequency_a, std::uint64_t n) const;

    const TransactionStore& matrix() const noexcept { return matrix_; }
    const Measures& measures() const noexcept { return measures_; }
    const VarnicaSettings& settings() const noexcept { return settings_; }
    SearchTuning tuning() const noexcept { return tuning_; }
    // The shared handles that `evaluate` writes through.
    MeasureCache& cache() const noexcept { return cache_; }
    const SharedRuleSet& rule_set() const noexcept { return rule_set_; }

    // Hands the problem's holder of the rule set to the driver for the take-back.
    SharedRuleSet release_rule_set() noexcept { return std::move(rule_set_); }

    // Records what the search's structures hold into the profiling counters (nothing in
    // builds without them).
    void count_memory() const;

  private:
    // get_measure, answered from the thread's memo where the tuning keeps one.
    double remembered_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                              std::uint64_t frequency_a, SearchScratch& scratch) const;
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
    // `solver_threshold` where the tuning allows.
    void count_children(const VarnicaState& state, double solver_threshold, SearchScratch& scratch,
                        std::vector<ChildCount>& children) const;
    // The worse of the two thresholds where the tuning skips unwanted rules, else +inf.
    double unwanted_above(double solver_threshold, double rule_set_threshold) const;
    // Calls `accept(candidate)` for each of the state's rules that passes its tests against
    // `unwanted_above` and the cache as it is now, in the order of offers.
    template <class Accept>
    void value_rules(const VarnicaState& state, double unwanted_above, SearchScratch& scratch,
                     Accept&& accept) const;
    // The least cached value of the rule's immediate generalisations, and 0 when it is less.
    double generalisation(const Itemset& items, std::size_t consequent_position,
                          bool is_negative) const;
    // The least value of every generalisation of the rule (same consequent and sign, a
    // non-empty proper subset of its antecedent), valued from the data, and 0 when it is less.
    double exact_generalisation(const Itemset& items, std::size_t consequent_position,
                                bool is_negative, SearchScratch& scratch) const;
    // The least value of the rules Y -> consequent (the sign given) over the non-empty
    // Y within `itemset` without the consequent, `itemset` itself included; memoised.
    double least_within(std::span<const Attribute> itemset, Attribute consequent, bool is_negative,
                        SearchScratch& scratch) const;
    // The rows that contain every attribute of `itemset` (ascending, non-empty), memoised.
    std::uint64_t itemset_frequency(std::span<const Attribute> itemset,
                                    SearchScratch& scratch) const;
    // Caches the rule where it can be read later and hands it to the rule set.
    void offer(const VarnicaState& state, const RuleCandidate& candidate,
               std::span<const Attribute> antecedent) const;
    // fX of S without the consequent at `consequent_position` (`antecedent` holds it); `hash`
    // is the memo's hash of that antecedent when it has two or more attributes.
    std::uint64_t antecedent_frequency(std::span<const Attribute> items,
                                       std::size_t consequent_position,
                                       std::span<const Attribute> antecedent, std::uint64_t hash,
                                       SearchScratch& scratch) const;
    // Fills pair_frequencies_.
    void count_pairs();
    // fr({first, second}) for first < second, from pair_lists_.
    std::uint64_t pair_frequency(Attribute first, Attribute second, SearchScratch& scratch) const;

    TransactionStore matrix_;
    Measures measures_;
    VarnicaSettings settings_;
    ListMembership lists_;  // the lists of `settings_`, indexed
    SearchTuning tuning_;
    // The cache and the memo are concurrent maps reached from a read-only problem, as
    // `evaluate`'s contract allows.
    mutable MeasureCache cache_;
    mutable AntecedentMemo antecedent_memo_;
    // With every generalisation tested: least_within's values, by (itemset, consequent, flag).
    mutable MeasureCache least_memo_;
    mutable BoundMemo bound_memo_;
    SharedRuleSet rule_set_;

    // The supports in order of first appearance by attribute index, each once, and how many
    // attributes have each.
    std::vector<std::uint64_t> distinct_supports_;
    std::vector<std::uint64_t> distinct_support_counts_;
    // later_supports_max_[a]: the largest support of the attributes after a (0 for the last).
    std::vector<std::uint64_t> later_supports_max_;
    // Whether the bound of a state takes the negative terms of its own attributes apart (a
    // memoised bound under negative searches).
    bool own_negative_terms_ = false;
    // fr({a, b}) at a * n_cols + b for a < b, under negative searches over few attributes
    // (empty otherwise).
    std::vector<std::uint32_t> pair_frequencies_;
    // Wider data under negative searches: the partners b > a met in a's rows, ascending, with
    // fr({a, b}), each list filled once, by the first thread that asks for it.
    mutable PairLists pair_lists_;
    // The attributes that can be children (support at least min_fr), ascending. Only the
    // children are restricted to them: the bound takes the terms of every attribute.
    std::vector<Attribute> frequent_attributes_;
    // Whether the store's row lists serve counting children by rows.
    bool counts_by_rows_ = false;
    // The memos and buffers of the solver's operations, which run on one thread at a time.
    mutable SearchScratch scratch_;
};

// The problem of one search over the caller's data and arguments, its rule set made and
// shared with it.
VarnicaProblem make_rule_search_problem(Transactions data, RuleSearchArguments arguments,
                                        SearchTuning tuning, const StopCheck& stop = {});
// The internal threshold that the solver and the rule set start from.
double rule_search_threshold(const RuleSearchArguments& arguments);

}  // namespace varnica
