// The bound of a state when the rules kept do not depend on the order of expansion: the tighter
// bound that a search testing every generalisation may use, made from the counts that branching
// the state's parent produced.
//
// Under `Generalisations::cached` a rule's fate depends on what the search has cached before
// it, so that search keeps the extension's bound, which every attribute enters. A search whose
// answer is defined by the data alone may use any bound that no rule below a state can beat, and
// a tighter one pays twice: fewer states are expanded, and the thresholds tighten sooner. Below
// a state C = P u {b} (P its parent, F = fr(C), f = fr(P)) the states are C u Y with Y drawn from
// the frequent children of P after b, so the consequents of the rules below C are:
//   - an attribute a of C: positive rules co-occur in at most F rows; a negative rule
//     X -> not a has X within the rows of C - {a}, so it co-occurs in at most fr(C - {a}) - F;
//   - an attribute a of P's frequent children after b, fr(P u {a}) = x: positive rules co-occur
//     in at most min(F, x) rows, negative ones (rows of C without a, within those of P without
//     a) in at most min(F, f - x).
// No other attribute can be a consequent below C, and so none adds a term. The caller's lists
// take terms out where no rule could ever be kept: a consequent that is not allowed, and every
// consequent but the one consequent-only attribute of a state that holds one (the others would
// have it in their antecedents). A term is the value of the most extreme table of its
// co-occurrence, as in the extension's bound, which relies on the same two facts: a rule is never
// better than the extreme table of its own co-occurrence, and that table improves as the
// co-occurrence grows.
//
// The terms of a child's later attributes are never below the least term that the attribute can
// give to any child of the parent (its co-occurrence with the parent), nor below the extension's
// per-frequency bound; both let the least term be found without visiting every later attribute,
// and bound together the attributes beyond a visit limit. The constraints on pairs and min_cf
// take out no term (the bound is only less tight for it). A state at its turn is bounded the same
// way from its own children's counts, which are exact where its parent's only bounded them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "measures/measures.hpp"
#include "rules/child_counter.hpp"
#include "rules/list_membership.hpp"
#include "rules/search_settings.hpp"

namespace varnica {

// A child of a branched state, with what its bound needs.
struct ChildBoundQuery {
    std::span<const Attribute> items;    // the child's, ascending, at least two
    std::uint64_t frequency = 0;         // F
    std::uint64_t parent_frequency = 0;  // f, the rows of `items` without its last attribute
    // The parent's frequent children after the child's last attribute, ascending, and beside
    // each the least term it can give (see OrderFreeBound::least_later_terms).
    std::span<const ChildCount> later;
    std::span<const double> later_least;
    // Under negative searches fr(items without items[p]) for each position p (f for the last);
    // otherwise empty.
    std::span<const std::uint64_t> antecedent_frequencies;
    // A value that no later attribute's term is below, -inf when none is known.
    double floor = -std::numeric_limits<double>::infinity();
    // How many later attributes to visit at most; those beyond are bounded together by their
    // least terms and the floor (valid, only less tight).
    std::size_t visits = std::numeric_limits<std::size_t>::max();
};

class OrderFreeBound {
  public:
    // Keeps references to all four, which must outlive it.
    OrderFreeBound(const Measures& measures, const VarnicaSettings& settings,
                   const ListMembership& lists, const std::vector<std::uint64_t>& supports,
                   std::uint64_t n_rows);

    // For the frequent children of a state of `parent_frequency` rows, ascending: into `least`,
    // least[i] = min over j >= i of the least term that children[j]'s attribute can give to a
    // child of the state (+inf where it can give none).
    void least_later_terms(std::span<const Attribute> parent_items, std::uint64_t parent_frequency,
                           std::span<const ChildCount> children, std::vector<double>& least) const;

    // The least term over every consequent that a rule below the child can have; +inf when no
    // rule below it can be kept.
    double child_bound(const ChildBoundQuery& query) const;

    // The same for a state at its turn, from its own frequent children (ascending, with
    // `least` as least_later_terms gives it for them) and, under negative searches, the
    // frequencies of its items without each one in turn: tighter than the bound it was queued
    // with, as its children's counts are exact where its parent's only bounded them.
    double state_bound(std::span<const Attribute> items, std::uint64_t frequency,
                       std::span<const ChildCount> children, std::span<const double> least,
                       std::span<const std::uint64_t> antecedent_frequencies, double floor) const;

  private:
    // The least of r and the terms of the query's later attributes.
    double with_later_terms(const ChildBoundQuery& query, double r) const;
    // Whether a rule below a state of `items` may take `consequent`, judged by the lists.
    bool may_be_consequent(Attribute consequent) const noexcept;
    // The one consequent-only attribute of `items`, how many there are.
    std::size_t consequent_only_count(std::span<const Attribute> items) const noexcept;
    double positive_term(std::uint64_t co_occurrence, std::uint64_t support) const;
    double negative_term(std::uint64_t co_occurrence, std::uint64_t support) const;
    // The value of the extreme table of this co-occurrence (at most `support`).
    double extreme_term(std::uint64_t co_occurrence, std::uint64_t support) const;

    const Measures& measures_;
    const VarnicaSettings& settings_;
    const ListMembership& lists_;
    const std::vector<std::uint64_t>& supports_;
    std::uint64_t n_rows_ = 0;
    bool positive_ = false;
    bool negative_ = false;
};

}  // namespace varnica
