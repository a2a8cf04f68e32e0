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
// an antecedent of the state's frequency and any consequent. Every attribute counts as a
// consequent, those of the state included: the state's own rules have their consequents
// inside it, and a bound that left them out would let the solver drop a state whose own rules
// still reach the threshold. So the bound depends on the frequency alone and is memoised per
// frequency.
//
// The operations take the problem read-only and change only the measure cache and the rule
// set, each behind its own lock. What keeps the hot paths fast (the bound memo, the memo of
// antecedent frequencies, the row lists' counters and the scratch buffers, all exact) is
// private to the problem and unguarded, so one problem serves one search thread at a time
// (the solver runs everything on the caller's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
    double bound_over(std::uint64_t frequency, bool distinct_supports_only) const;
    double memoised_bound(std::uint64_t frequency) const;
    void offer(const VarnicaState& state, double unwanted_above, std::size_t consequent_position,
               std::span<const Attribute> antecedent, bool is_negative, std::uint64_t frequency_x,
               double& best) const;
    // fX of S without the consequent at `consequent_position` (`antecedent` holds it); `hash`
    // is the memo's hash of that antecedent when it has two or more attributes.
    std::uint64_t antecedent_frequency(std::span<const Attribute> items,
                                       std::size_t consequent_position,
                                       std::span<const Attribute> antecedent,
                                       std::uint64_t hash) const;
    TransactionStore matrix_;
    Measures measures_;
    VarnicaSettings settings_;
    ListMembership lists_;  // the lists of `settings_`, indexed
    SearchTuning tuning_;
    // The cache is a concurrent map reached from a read-only problem, as `evaluate`'s
    // contract allows.
    mutable MeasureCache cache_;
    SharedRuleSet rule_set_;

    // The supports in order of first appearance by attribute index, each once.
    std::vector<std::uint64_t> distinct_supports_;
    mutable std::vector<double> bound_memo_;  // by frequency, NaN where not yet computed
    // The attributes that can be children (support at least min_fr), ascending.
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
