#include "rules/order_free_branching.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "rules/varnica_problem.hpp"

namespace varnica {

namespace {

// The later attributes whose terms a child's order-free bound visits one by one. Every child
// that passes the threshold is bounded, so visiting all would cost the square of the children
// per state: on data of thousands of attributes, far more than counting them. Dense data has
// fewer attributes than this after most states' last one, and loses nothing.
constexpr std::size_t kExactLaterTerms = 64;

// Leaves out the leaves whose rules are all unwanted, whatever their frequency, and keeps each
// with the most rows its pairs allow.
class UnwantedLeaves final : public ChildFilter {
  public:
    UnwantedLeaves(const RuleEvaluator& evaluator, const LeafParent& parent, const PairTable& pairs,
                   double unwanted_above, SearchScratch& scratch)
        : evaluator_(evaluator),
          parent_(parent),
          pairs_(pairs.view()),
          unwanted_above_(unwanted_above),
          scratch_(scratch) {}

    bool leaves_out(Attribute attribute, std::uint64_t most_frequency) override {
        if (!evaluator_.leaf_unwanted_uncounted(parent_, pairs_, attribute, most_frequency,
                                                unwanted_above_, scratch_)) {
            return false;
        }
        scratch_.order_free.uncounted_leaves.push_back(ChildCount{attribute, most_frequency});
        return true;
    }

  private:
    const RuleEvaluator& evaluator_;
    const LeafParent& parent_;
    PairTable::View pairs_;
    double unwanted_above_;
    SearchScratch& scratch_;
};

}  // namespace

OrderFreeBranching::OrderFreeBranching(const VarnicaProblem& problem)
    : problem_(problem),
      bound_(problem.measures_, problem.settings_, problem.lists_, problem.counter_.supports(),
             problem.counter_.n_rows()) {}

double OrderFreeBranching::count_children(const VarnicaState& state, bool holds_consequent_only,
                                          bool prunes, double solver_threshold,
                                          double rule_set_threshold, SearchScratch& scratch,
                                          std::vector<ChildCount>& children,
                                          std::vector<double>* bounds) const {
    constexpr double kNoDrop = std::numeric_limits<double>::infinity();
    const Itemset& items = state.items;
    // Leaves valued at this state need no bound of their own where their valuation skips each
    // rule whose extreme table fails the thresholds (the very terms of the bound) before
    // anything else; nor, then, the later terms that only children's bounds read. Those too
    // rare to pass are left out, so where their pairs show them to be that rare they need not
    // be counted either.
    const bool unbounded_leaves =
        problem_.evaluator_.values_leaves_at(state) && problem_.evaluator_.skips_by_extreme_table();
    const bool leaves_out_rare = unbounded_leaves && prunes &&
                                 problem_.counter_.leaves_out_by_pairs() &&
                                 marks_rare_children(solver_threshold);
    const std::uint64_t least_frequency =
        leaves_out_rare ? least_passing_frequency(solver_threshold, scratch) : 0;
    // Nor need the leaves whose every rule their pairs and this state's counts show to be
    // unwanted (they would offer nothing); the thresholds only tighten until the leaves are
    // valued, so those rules are unwanted then too.
    std::vector<ChildCount>& uncounted = scratch.order_free.uncounted_leaves;
    uncounted.clear();
    const double unwanted =
        problem_.evaluator_.unwanted_above(solver_threshold, rule_set_threshold);
    std::optional<LeafParent> parent;
    std::optional<UnwantedLeaves> filter;
    if (leaves_out_rare && problem_.tuning_.unwanted_leaves_uncounted &&
        unwanted < std::numeric_limits<double>::infinity() &&
        problem_.counter_.pair_table() != nullptr) {
        parent.emplace(problem_.evaluator_.leaf_parent(state, scratch));
        filter.emplace(problem_.evaluator_, *parent, *problem_.counter_.pair_table(), unwanted,
                       scratch);
    }
    problem_.counter_.count_children(items, state.frequency, holds_consequent_only, scratch.counts,
                                     children, least_frequency, filter ? &*filter : nullptr);

    // The children too rare to pass stay in the list, where they take their places in the
    // visits of their siblings' bounds (which must not depend on the threshold), but none of
    // their terms is made. The rare leaves left out uncounted would give no term either, and
    // where no visit is limited (a state's own bound) their places are not missed.
    std::vector<std::uint8_t>& rare = scratch.order_free.rare_children;
    const bool cut = prunes && mark_rare_children(children, solver_threshold, rare);
    const bool left_out = least_frequency > problem_.settings_.min_fr || !uncounted.empty();
    std::vector<double>* const later_terms =
        problem_.tuning_.generalisation_bound && !unbounded_leaves ? &scratch.order_free.later_terms
                                                                   : nullptr;
    bound_.least_later_terms(items, state.frequency, children, scratch.order_free.later_least,
                             later_terms, rare);
    double turn_bound = order_free_state_bound(state, children, rare, scratch);
    if (turn_bound > solver_threshold) {
        // The bound that fails is given as it is without the cut, for every threshold.
        if (left_out) {
            problem_.counter_.count_children(items, state.frequency, holds_consequent_only,
                                             scratch.counts, children);
        }
        if (cut || left_out) {
            bound_.least_later_terms(items, state.frequency, children,
                                     scratch.order_free.later_least, later_terms);
            turn_bound = order_free_state_bound(state, children, {}, scratch);
        }
        children.clear();
        return turn_bound;
    }
    // An unwanted leaf left out may still have given the bound its least term, which is
    // never below the term at the most rows its pairs allow. Where that could be below the
    // bound made without them, the leaves are counted after all, so that every bound that
    // passes keeps its value.
    const double margin = 1e-9 * (1.0 + std::fabs(turn_bound));
    if (std::any_of(uncounted.begin(), uncounted.end(), [&](const ChildCount& leaf) {
            return !(bound_.later_term_at(leaf.attribute, leaf.frequency) >= turn_bound + margin);
        })) {
        problem_.counter_.count_children(items, state.frequency, holds_consequent_only,
                                         scratch.counts, children, least_frequency);
        (void)mark_rare_children(children, solver_threshold, rare);
        bound_.least_later_terms(items, state.frequency, children, scratch.order_free.later_least,
                                 later_terms, rare);
        turn_bound = order_free_state_bound(state, children, rare, scratch);
    }
    // Of unbounded leaves, those too rare to pass are left out; the others are valued as if
    // queued in any case.
    if (unbounded_leaves) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (rare.empty() || rare[i] == 0) {
                children[kept++] = children[i];
            }
        }
        children.resize(kept);
        if (bounds != nullptr) {
            bounds->assign(kept, -std::numeric_limits<double>::infinity());
        }
        return turn_bound;
    }
    // The state's rules that its children's terms are tested against, valued as the terms
    // ask for them.
    std::optional<GeneralisationValues> values;
    if (problem_.tuning_.generalisation_bound) {
        values = generalisation_values(state, children, scratch);
    }
    // Every child's bound reads the counts of all the children after it, those that the
    // threshold drops included: they can still join the children kept.
    std::vector<double> own_bounds;
    std::vector<double>& made = bounds != nullptr ? *bounds : own_bounds;
    double dropped_above = kNoDrop;
    if (prunes) {
        dropped_above = solver_threshold;
    }
    order_free_child_bounds(state, children, dropped_above, rare, values ? &*values : nullptr,
                            scratch, made);
    if (prunes) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (!(made[i] > solver_threshold)) {
                children[kept] = children[i];
                made[kept] = made[i];
                ++kept;
            }
        }
        children.resize(kept);
        made.resize(kept);
    }
    return turn_bound;
}

bool OrderFreeBranching::marks_rare_children(double threshold) const noexcept {
    // A child of no rows takes co-occurrence 0, which the order-free terms treat apart; and
    // under negative searches the terms take other counts than the child's frequency.
    return problem_.tuning_.frequency_cutoff && !seeks_negative(problem_.settings_.t_type) &&
           problem_.settings_.min_fr != 0 && threshold < std::numeric_limits<double>::infinity();
}

// Bisection over the frequencies, with the bound only improving as the frequency grows: the
// frequency returned is one above a frequency whose bound fails by the margin, so that every
// lower frequency's bound fails too, however its last bits were rounded.
std::uint64_t OrderFreeBranching::least_passing_frequency(double threshold,
                                                          SearchScratch& scratch) const {
    if (threshold == scratch.order_free.least_passing_threshold) {
        return scratch.order_free.least_passing_frequency;
    }
    const double margin = 1e-9 * (1.0 + std::fabs(threshold));
    // Not a number compares false and passes.
    const auto fails = [&](std::uint64_t frequency) {
        return problem_.memoised_bound(frequency).value > threshold + margin;
    };
    std::uint64_t least = problem_.settings_.min_fr;
    if (fails(least)) {
        std::uint64_t failing = least;                           // fails
        std::uint64_t passing = problem_.counter_.n_rows() + 1;  // taken to pass
        while (passing - failing > 1) {
            const std::uint64_t middle = failing + (passing - failing) / 2;
            (fails(middle) ? failing : passing) = middle;
        }
        least = failing + 1;
    }
    scratch.order_free.least_passing_threshold = threshold;
    scratch.order_free.least_passing_frequency = least;
    return least;
}

// Every term of a child's order-free bound, and of the bound of each sibling for which the child
// is a later attribute, takes a co-occurrence of at most the child's frequency x; without
// negative terms none is below the extension's bound at x (the floor of order_free_child_bounds).
// When that fails the threshold, the child is dropped, and its terms change no bound that
// passes it: a bound at or below the threshold keeps its value, one above stays above (the
// contract of order_free_child_bounds). Leaving such children's terms out before any of that
// work therefore keeps every child that is queued, with its bound, and every state's fate at
// its turn. The rare children stay in the list, where they take their places in the visits of
// their siblings' bounds, so that those visits do not depend on the threshold either.
bool OrderFreeBranching::mark_rare_children(std::span<const ChildCount> children, double threshold,
                                            std::vector<std::uint8_t>& rare) const {
    rare.clear();
    if (!marks_rare_children(threshold)) {
        return false;
    }
    // The bound only improves as the frequency grows: where the least frequent child passes,
    // every child does (and were a bound off by its rounding, fewer children would be marked,
    // which is always safe).
    std::uint64_t least_frequency = std::numeric_limits<std::uint64_t>::max();
    for (const ChildCount& child : children) {
        least_frequency = std::min(least_frequency, child.frequency);
    }
    if (children.empty() || !(problem_.memoised_bound(least_frequency).value > threshold)) {
        return false;
    }
    rare.resize(children.size());
    bool any = false;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const bool fails = problem_.memoised_bound(children[i].frequency).value > threshold;
        rare[i] = fails ? 1 : 0;
        any = any || fails;
    }
    if (!any) {
        rare.clear();
    }
    return any;
}

double OrderFreeBranching::order_free_state_bound(const VarnicaState& state,
                                                  std::span<const ChildCount> children,
                                                  std::span<const std::uint8_t> rare,
                                                  SearchScratch& scratch) const {
    const Itemset& items = state.items;
    std::vector<std::uint64_t>& antecedents = scratch.order_free.child_antecedent_frequencies;
    antecedents.clear();
    if (seeks_negative(problem_.settings_.t_type) && items.size() > 1) {
        for (std::size_t p = 0; p < items.size(); ++p) {
            antecedents.push_back(problem_.negative_antecedent_bound(items, p, scratch));
        }
    }
    return bound_.state_bound(items, state.frequency, children, scratch.order_free.later_least,
                              antecedents, order_free_floor(state.frequency), rare);
}

double OrderFreeBranching::order_free_floor(std::uint64_t frequency) const {
    return problem_.tuning_.memoised_bound && frequency != 0
               ? problem_.memoised_bound(frequency).value
               : -std::numeric_limits<double>::infinity();
}

GeneralisationValues OrderFreeBranching::generalisation_values(const VarnicaState& state,
                                                               std::span<const ChildCount> children,
                                                               SearchScratch& scratch) const {
    const Itemset& items = state.items;
    constexpr double kNotValued = std::numeric_limits<double>::quiet_NaN();
    // Exact for two attributes or more, and the very antecedents of the state's own rules
    // (which its evaluation reads next).
    std::vector<std::uint64_t>& antecedents = scratch.order_free.state_antecedent_frequencies;
    antecedents.clear();
    if (items.size() > 1) {
        for (std::size_t p = 0; p < items.size(); ++p) {
            antecedents.push_back(problem_.negative_antecedent_bound(items, p, scratch));
        }
    }
    scratch.order_free.own_generalisations.assign(2 * items.size(), kNotValued);
    scratch.order_free.later_generalisations.assign(2 * children.size(), kNotValued);
    return GeneralisationValues{
        .items = items,
        .frequency = state.frequency,
        .antecedent_frequencies = antecedents,
        .children = children,
        .own = scratch.order_free.own_generalisations,
        .later = scratch.order_free.later_generalisations,
    };
}

void OrderFreeBranching::order_free_child_bounds(
    const VarnicaState& state, std::span<const ChildCount> children, double dropped_above,
    std::span<const std::uint8_t> rare, const GeneralisationValues* values, SearchScratch& scratch,
    std::vector<double>& bounds) const {
    bounds.clear();
    bounds.reserve(children.size());
    const Itemset& items = state.items;
    const bool negative = seeks_negative(problem_.settings_.t_type);
    std::vector<Attribute>& child_items = scratch.order_free.child_items;
    std::vector<std::uint64_t>& antecedents = scratch.order_free.child_antecedent_frequencies;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const ChildCount& child = children[i];
        // Its bound is no better than the extension's at its frequency, which fails.
        if (!rare.empty() && rare[i] != 0) {
            bounds.push_back(std::numeric_limits<double>::infinity());
            continue;
        }
        child_items.assign(items.begin(), items.end());
        child_items.push_back(child.attribute);
        antecedents.clear();
        if (negative) {
            // fr(child without items[p]) for each p, the parent's frequency for the last: the
            // counts that the extension's bound takes for the same child (and that the child's
            // own rules take when it is expanded).
            for (std::size_t p = 0; p + 1 < child_items.size(); ++p) {
                antecedents.push_back(problem_.negative_antecedent_bound(child_items, p, scratch));
            }
            antecedents.push_back(state.frequency);
        }
        // No later attribute's term is below the extension's terms at the child's frequency
        // (which at frequency 0 takes the co-occurrence 0 that the order-free terms avoid).
        const double floor = order_free_floor(child.frequency);
        // Without negative terms no term at all is below it: on sparse data most children fail
        // the threshold by it already, and their terms need not be visited.
        if (!negative && floor > dropped_above) {
            bounds.push_back(floor);
            continue;
        }
        bounds.push_back(bound_.child_bound(ChildBoundQuery{
            .items = child_items,
            .frequency = child.frequency,
            .parent_frequency = state.frequency,
            .later = children.subspan(i + 1),
            .later_least = std::span<const double>(scratch.order_free.later_least).subspan(i + 1),
            .antecedent_frequencies = antecedents,
            .floor = floor,
            .visits = kExactLaterTerms,
            .parent = values,
            .position = i,
            .threshold = dropped_above,
            .later_terms =
                values ? std::span<const double>(scratch.order_free.later_terms).subspan(2 * i + 2)
                       : std::span<const double>(),
            .rare_later = rare.empty() ? rare : rare.subspan(i + 1),
        }));
    }
}

}  // namespace varnica
