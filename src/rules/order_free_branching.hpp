// How a search that tests every generalisation branches a state: the children's bounds made
// from the state's own counts (order_free_bound.hpp), the state bounded again at its turn, and
// the children left out as they are counted where no rule of theirs could be taken.
//
// Only where every generalisation is tested does no rule's fate depend on the order of
// expansion; there any valid bound leaves the answer as it is, and a leaf may be left out once
// its pairs show it too rare or its rules unwanted. VarnicaProblem hands its branching to this
// strategy in that setting and keeps the extension's branching for the others, so that each
// reads as one path. It works with the problem's counter, evaluator and memoised bound, and
// lives as long as the problem that made it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rules/child_counter.hpp"
#include "rules/itemset.hpp"
#include "rules/order_free_bound.hpp"
#include "rules/search_scratch.hpp"

namespace varnica {

class VarnicaProblem;

class OrderFreeBranching {
  public:
    explicit OrderFreeBranching(const VarnicaProblem& problem);
    OrderFreeBranching(const OrderFreeBranching&) = delete;
    OrderFreeBranching& operator=(const OrderFreeBranching&) = delete;

    // VarnicaProblem::count_children for a state that may have children (within l_max, at most
    // one consequent-only attribute): the frequent children, the bound of each into `bounds`
    // (unless null), and the state's bound at its turn; no child where that fails the solver's
    // threshold. `prunes`: children whose bound fails the threshold may be left out.
    double count_children(const VarnicaState& state, bool holds_consequent_only, bool prunes,
                          double solver_threshold, double rule_set_threshold,
                          SearchScratch& scratch, std::vector<ChildCount>& children,
                          std::vector<double>* bounds) const;

  private:
    // Whether children are marked rare under `threshold` (see mark_rare_children).
    bool marks_rare_children(double threshold) const noexcept;
    // Where they are: a frequency below which every child is rare (at least min_fr),
    // remembered in the scratch for the threshold last asked about.
    std::uint64_t least_passing_frequency(double threshold, SearchScratch& scratch) const;
    // Under every-generalisation testing with positive rules only: marks in `rare` (sized to
    // the children) those whose frequency fails `threshold` by the extension's bound there, and
    // whether any is marked; otherwise leaves `rare` empty.
    bool mark_rare_children(std::span<const ChildCount> children, double threshold,
                            std::vector<std::uint8_t>& rare) const;
    // The state's order-free bound from the counts of all its frequent children.
    // Children marked in `rare` give no term (see mark_rare_children).
    double order_free_state_bound(const VarnicaState& state, std::span<const ChildCount> children,
                                  std::span<const std::uint8_t> rare, SearchScratch& scratch) const;
    // The order-free bounds of every child in `children`, into `bounds`; a child whose bound is
    // sure to be above `dropped_above` may get any bound above it instead.
    // Tested against `values` (the state's), unless null. Children marked in `rare`
    // (whose bound is sure to be above `dropped_above`) get +inf and give no term.
    void order_free_child_bounds(const VarnicaState& state, std::span<const ChildCount> children,
                                 double dropped_above, std::span<const std::uint8_t> rare,
                                 const GeneralisationValues* values, SearchScratch& scratch,
                                 std::vector<double>& bounds) const;
    // The extension's bound at this frequency where the tuning memoises it (no later term of
    // the order-free bound is below it), else -inf.
    double order_free_floor(std::uint64_t frequency) const;
    // The state's rules for the order-free bounds to test their terms against, not yet valued,
    // in the scratch's slots.
    GeneralisationValues generalisation_values(const VarnicaState& state,
                                               std::span<const ChildCount> children,
                                               SearchScratch& scratch) const;

    const VarnicaProblem& problem_;
    OrderFreeBound bound_;
};

}  // namespace varnica
