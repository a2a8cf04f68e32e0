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
// The operations take the problem read-only and change only the measure cache and the rule
// set, each behind its own lock. What keeps the hot paths fast (the bound memo, the memo of
// antecedent frequencies, the row lists' counters and the scratch buffers, all exact) is
// private to the problem and unguarded, so one problem serves one search thread at a time
// (the solver runs everything on the caller's thread).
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
#include "rules/search_settings.hpp"

namespace varnica {

struct VarnicaState {
    Itemset items;                // strictly ascending, never empty
    std::uint64_t frequency = 0;  // rows that contain every attribute of `items`

    bool operator==(const VarnicaState&) const = default;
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
    // get_measure, answered from the memo where the tuning keeps one.
    double remembered_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                              std::uint64_t frequency_a) const;
    // The terms of every attribute with an antecedent of `frequency` rows: the whole bound
    // of positive searches.
    double bound_at_frequency(std::uint64_t frequency) const;
    double memoised_bound(std::uint64_t frequency) const;
    // The bound of the reference tuning: every term computed afresh, in attribute order.
    double reference_bound(std::span<const Attribute> items, std::uint64_t frequency) const;
    // The bound of the memoised tuning; the same value as reference_bound.
    double memoised_state_bound(std::span<const Attribute> items, std::uint64_t frequency) const;
    // The terms at `frequency` of every attribute, except the negative terms of `items`.
    double bound_without_own_negatives(std::span<const Attribute> items,
                                       std::uint64_t frequency) const;
    // The antecedent frequency g of the negative term of the attribute at `position` in a
    // state: fr(items without it), or for a single attribute the largest later support.
    std::uint64_t negative_antecedent_bound(std::span<const Attribute> items,
                                            std::size_t position) const;
    double positive_term(std::uint64_t frequency, std::uint64_t support) const;
    double negative_term(std::uint64_t antecedent_frequency, std::uint64_t support) const;
    void offer(const VarnicaState& state, double unwanted_above, std::size_t consequent_position,
               std::span<const Attribute> antecedent, bool is_negative, std::uint64_t frequency_x,
               double& best) const;
    // fX of S without the consequent at `consequent_position` (`antecedent` holds it); `hash`
    // is the memo's hash of that antecedent when it has two or more attributes.
    std::uint64_t antecedent_frequency(std::span<const Attribute> items,
                                       std::size_t consequent_position,
                                       std::span<const Attribute> antecedent,
                                       std::uint64_t hash) const;
    // Fills pair_frequencies_.
    void count_pairs();
    // fr({first, second}) for first < second, from pair_lists_.
    std::uint64_t pair_frequency(Attribute first, Attribute second) const;

    TransactionStore matrix_;
    Measures measures_;
    VarnicaSettings settings_;
    ListMembership lists_;  // the lists of `settings_`, indexed
    SearchTuning tuning_;
    // The cache is a concurrent map reached from a read-only problem, as `evaluate`'s
    // contract allows.
    mutable MeasureCache cache_;
    SharedRuleSet rule_set_;

    // The supports in order of first appearance by attribute index, each once, and how many
    // attributes have each.
    std::vector<std::uint64_t> distinct_supports_;
    std::vector<std::uint64_t> distinct_support_counts_;
    // later_supports_max_[a]: the largest support of the attributes after a (0 for the last).
    std::vector<std::uint64_t> later_supports_max_;
    mutable std::vector<double> bound_memo_;  // by frequency, NaN where not yet computed
    // By frequency, beside bound_memo_ under negative searches: how many attributes reach the
    // memoised value by their negative term, or kReachedByPositiveTerm.
    mutable std::vector<std::uint64_t> bound_memo_negative_reach_;
    static constexpr std::uint64_t kReachedByPositiveTerm = ~std::uint64_t{0};
    // The last state bounded and its bound: the solver asks each child's bound twice.
    mutable Itemset last_bound_items_;
    mutable std::uint64_t last_bound_frequency_ = 0;
    mutable double last_bound_ = std::numeric_limits<double>::quiet_NaN();
    // For the antecedent counts of bounds: the branch's rows stay in row_scratch_ meanwhile.
    mutable RowSetScratch bound_row_scratch_;
    // fr({a, b}) at a * n_cols + b for a < b, under negative searches over few attributes
    // (empty otherwise).
    std::vector<std::uint32_t> pair_frequencies_;
    // Wider data under negative searches: the partners b > a met in a's rows, ascending, with
    // fr({a, b}), filled on first use.
    struct PairCount {
        Attribute partner;
        std::uint32_t frequency;
    };
    mutable std::vector<std::vector<PairCount>> pair_lists_;
    mutable std::vector<bool> pair_lists_filled_;
    mutable std::vector<std::uint64_t> pair_count_scratch_;  // per attribute, zero between uses
    mutable std::vector<Attribute> pair_touched_scratch_;
    mutable std::vector<Attribute> bound_antecedent_scratch_;
    // The attributes that can be children (support at least min_fr), ascending. Only the
    // children are restricted to them: the bound takes the terms of every attribute.
    std::vector<Attribute> frequent_attributes_;
    mutable RowSetScratch row_scratch_;
    mutable std::vector<std::uint64_t> child_counts_;  // per attribute, zero between calls
    mutable std::vector<Attribute> touched_scratch_;   // attributes met by a row count
    // fX of the antecedents of two or more attributes met so far.
    mutable ItemsetTable<std::uint64_t> antecedent_frequencies_;
    mutable std::vector<Attribute> antecedent_scratch_;           // S without the consequent
    mutable std::vector<std::uint64_t> antecedent_hash_scratch_;  // by consequent position
    // The Fisher values of the count triples met last, one per slot by hash; a slot whose
    // frequency_xa is all ones is empty (no count reaches 2^64 - 1).
    struct RememberedMeasure {
        std::uint64_t frequency_xa = ~std::uint64_t{0};
        std::uint64_t frequency_x = 0;
        std::uint64_t frequency_a = 0;
        double value = 0.0;
    };
    mutable std::vector<RememberedMeasure> measure_memo_;
};

}  // namespace varnica
