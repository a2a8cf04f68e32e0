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
//
// A rule is kept only if it is strictly better than every generalisation, and below 0, and the
// values of some generalisations follow from counts that branching has anyway. Below a child
// C = P u {b}, every rule with a later consequent a has an antecedent that strictly contains P,
// so it must beat P -> a, valued from fr(P u {a}), fr(P) and the support of a; when the extreme
// table of a's term does not beat that value, no rule below C with consequent a can be kept, and
// the term drops out. The same holds for an attribute c of P (of two or more) against P - {c}
// -> c, one of P's own rules. "Beat" is read as the evaluator reads it: strictly below, a value
// that is not a number imposes nothing, and 0 caps every one; the value is the very measure
// function on the very counts. A term is tested only where it decides whether the child is
// dropped, and each rule is valued at most once per branched state (GeneralisationValues).
// Where a term's class also holds the rule that it is tested against (b's rules below C hold
// P -> b, and a state at its turn holds its own rules), a tested term at or below the threshold
// stays there (the extreme, or that rule's value), so those terms stay untested.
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

// The rules of one branched state P that bound the rules below its children, valued when first
// asked: P - {c} -> c and its negation for each attribute c of P (two or more), and P -> a and
// its negation for each frequent child P u {a}. Each slot holds min(value, 0), 0 for a value
// that is not a number, and NaN while not yet valued; the slots live in a thread's scratch.
struct GeneralisationValues {
    std::span<const Attribute> items;  // P
    std::uint64_t frequency = 0;       // fr(P)
    // fr(P - {items[p]}) for each position p, when P has two attributes or more.
    std::span<const std::uint64_t> antecedent_frequencies;
    std::span<const ChildCount> children;  // P's frequent children, ascending
    std::span<double> own;                 // 2 per attribute of P: positive, negative
    std::span<double> later;               // 2 per child: positive, negative
};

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
    // The parent's rules and the child's position among its children (`later` follows it),
    // where the terms are to be tested against them; null for the terms alone. Only the terms
    // at or below `threshold` (the child is dropped when its bound is above it) are tested.
    const GeneralisationValues* parent = nullptr;
    std::size_t position = 0;
    double threshold = std::numeric_limits<double>::infinity();
    // With the parent's rules: the terms of least_later_terms for `later`, 2 per attribute.
    std::span<const double> later_terms = {};
    // Beside each of `later` (or empty): whether it is rare, and gives no term (only where every
    // term it could give is known to be above `threshold`, see least_later_terms).
    std::span<const std::uint8_t> rare_later = {};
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
    // Into `terms` (unless null), 2 per child, the positive term at co-occurrence x and the
    // negative one at f - x that least[] is made of (NaN where none is made), which are the
    // terms of every child of frequency at least x (at least f - x).
    // The children marked in `rare` (empty: none) give no term: the caller knows every
    // term they could give to be above the threshold by which it drops children, so that a bound
    // made without them keeps its value wherever that is at or below the threshold, and stays
    // above it wherever it was above.
    void least_later_terms(std::span<const Attribute> parent_items, std::uint64_t parent_frequency,
                           std::span<const ChildCount> children, std::vector<double>& least,
                           std::vector<double>* terms = nullptr,
                           std::span<const std::uint8_t> rare = {}) const;

    // The least term over every consequent that a rule below the child can have; +inf when no
    // rule below it can be kept.
    double child_bound(const ChildBoundQuery& query) const;

    // The same for a state at its turn, from its own frequent children (ascending, with
    // `least` as least_later_terms gives it for them) and, under negative searches, the
    // frequencies of its items without each one in turn: tighter than the untested bound it
    // was queued with, as its children's counts are exact where its parent's only bounded them
    // (a tested bound may be tighter still; the search drops the state when either fails).
    // Children marked in `rare` give no term, as in least_later_terms.
    double state_bound(std::span<const Attribute> items, std::uint64_t frequency,
                       std::span<const ChildCount> children, std::span<const double> least,
                       std::span<const std::uint64_t> antecedent_frequencies, double floor,
                       std::span<const std::uint8_t> rare = {}) const;

    // The term that a later attribute of `co_occurrence` with a state gives its bound (+inf
    // where the search seeks no positive rules), the least that it gives at any co-occurrence
    // up to that.
    double later_term_at(Attribute attribute, std::uint64_t co_occurrence) const {
        return positive_ ? positive_term(co_occurrence, supports_[attribute])
                         : std::numeric_limits<double>::infinity();
    }

  private:
    // The capped value of the rule of these counts held in `slot` (valued into it if needed),
    // to test a term of this extreme against; +inf, without valuing it, where the rule's floor
    // shows that the extreme passes.
    double generalisation(double extreme, double& slot, std::uint64_t frequency_xa,
                          std::uint64_t frequency_x, std::uint64_t frequency_a) const;
    // The same for P - {items[p]} -> items[p] (or its negation), in its slot of `values`.
    double own_generalisation(const GeneralisationValues& values, std::size_t p, bool negative,
                              double extreme) const;
    // The same for P -> children[j] (or its negation).
    double later_generalisation(const GeneralisationValues& values, std::size_t j, bool negative,
                                double extreme) const;
    // min(value, 0) of the rule of these counts; 0 where it is not a number.
    double capped_value(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                        std::uint64_t frequency_a) const;
    // `extreme` where it beats `generalisation` (a slot's value), else +inf: no rule of a term
    // whose every rule must beat that value and is no better than `extreme` can be kept.
    static double tested_term(double extreme, double generalisation) noexcept;
    // The child bound with its deciding terms tested against the parent's rules.
    double tested_child_bound(const ChildBoundQuery& query) const;
    // The least of r and the terms of the query's later attributes.
    double with_later_terms(const ChildBoundQuery& query, double r) const;
    // Walks the query's later attributes in order while a term from there on could still be
    // below r, calling add_terms(j, support, x, r) for each that may be a consequent (x its
    // co-occurrence with the parent) to lower r; past the visit limit the rest are bounded
    // together by their least terms and the floor. Returns r.
    template <class AddTerms>
    double over_later_attributes(const ChildBoundQuery& query, double r,
                                 AddTerms&& add_terms) const;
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
