#include "rules/order_free_bound.hpp"

#include <algorithm>

#include "platform/fatal.hpp"

namespace varnica {

OrderFreeBound::OrderFreeBound(const Measures& measures, const VarnicaSettings& settings,
                               const ListMembership& lists,
                               const std::vector<std::uint64_t>& supports, std::uint64_t n_rows)
    : measures_(measures),
      settings_(settings),
      lists_(lists),
      supports_(supports),
      n_rows_(n_rows),
      positive_(seeks_positive(settings.t_type)),
      negative_(seeks_negative(settings.t_type)) {}

bool OrderFreeBound::may_be_consequent(Attribute consequent) const noexcept {
    if (lists_.required_consequents && !contains(lists_.required_consequents, consequent)) {
        return false;
    }
    return !contains(lists_.excluded_consequents, consequent);
}

std::size_t OrderFreeBound::consequent_only_count(std::span<const Attribute> items) const noexcept {
    std::size_t count = 0;
    for (const Attribute item : items) {
        count += contains(lists_.consequent_only, item) ? 1 : 0;
    }
    return count;
}

// The extreme table of a positive rule with this co-occurrence: every antecedent row holds the
// consequent. The co-occurrence never exceeds the support here; the min keeps the table a table.
double OrderFreeBound::positive_term(std::uint64_t co_occurrence, std::uint64_t support) const {
    return extreme_term(std::min(co_occurrence, support), support);
}

// The same for X -> not A, the positive rule of A's complement.
double OrderFreeBound::negative_term(std::uint64_t co_occurrence, std::uint64_t support) const {
    const std::uint64_t complement = n_rows_ - support;
    return extreme_term(std::min(co_occurrence, complement), complement);
}

// A Fisher rule that co-occurs in no row has p = 1, but its tail is a sum of several terms
// (whenever the consequent has rows) whose logarithm comes out a few units in the last place
// off 0, below it as often as above. The extreme table of no co-occurrence is worth exactly 0
// and would be no bound for those rules; the table of one co-occurrence, ln(support / n), lies
// far below their rounding and keeps the terms falling as the co-occurrence grows. (The
// extension's bound meets co-occurrence 0 only in states of no rows.)
double OrderFreeBound::extreme_term(std::uint64_t co_occurrence, std::uint64_t support) const {
    const std::uint64_t c =
        co_occurrence == 0 && support != 0 && is_fisher(settings_.measure_type) ? 1 : co_occurrence;
    return measures_.bound(settings_.measure_type, c, support, n_rows_);
}

// A child C of the state, with F = fr(C), gives its later attribute a (x = fr(P u {a})) a
// positive term at co-occurrence min(F, x) <= x and a negative one at min(F, f - x) <= f - x;
// the term of the larger co-occurrence is never above that of the smaller, so the terms at x and
// at f - x are below every child's.
void OrderFreeBound::least_later_terms(std::span<const Attribute> parent_items,
                                       std::uint64_t parent_frequency,
                                       std::span<const ChildCount> children,
                                       std::vector<double>& least) const {
    least.assign(children.size(), std::numeric_limits<double>::infinity());
    // A child that holds a consequent-only attribute takes no later consequent, and when the
    // parent holds one every child does.
    if (consequent_only_count(parent_items) != 0) {
        return;
    }
    double running = std::numeric_limits<double>::infinity();
    for (std::size_t i = children.size(); i-- > 0;) {
        const Attribute a = children[i].attribute;
        if (may_be_consequent(a)) {
            const std::uint64_t support = checked_at(supports_, a);
            const std::uint64_t x = children[i].frequency;
            // A term that is not a number replaces nothing.
            if (positive_) {
                const double b = positive_term(x, support);
                if (b < running) {
                    running = b;
                }
            }
            if (negative_) {
                const double b = negative_term(parent_frequency - x, support);
                if (b < running) {
                    running = b;
                }
            }
        }
        least[i] = running;
    }
}

double OrderFreeBound::child_bound(const ChildBoundQuery& query) const {
    const std::span<const Attribute> items = query.items;
    const std::uint64_t f_child = query.frequency;
    double r = std::numeric_limits<double>::infinity();
    // Every rule below a state of two consequent-only attributes has one in its antecedent.
    const std::size_t only = consequent_only_count(items);
    if (only > 1) {
        return r;
    }
    for (std::size_t p = 0; p < items.size(); ++p) {
        const Attribute a = items[p];
        if (!may_be_consequent(a) || (only == 1 && !contains(lists_.consequent_only, a))) {
            continue;
        }
        const std::uint64_t support = checked_at(supports_, a);
        if (positive_) {
            const double b = positive_term(f_child, support);
            if (b < r) {
                r = b;
            }
        }
        if (negative_) {
            const double b =
                negative_term(checked_at(query.antecedent_frequencies, p) - f_child, support);
            if (b < r) {
                r = b;
            }
        }
    }
    if (only != 0 || items.size() >= settings_.l_max) {
        return r;
    }
    return with_later_terms(query, r);
}

double OrderFreeBound::with_later_terms(const ChildBoundQuery& query, double r) const {
    const std::span<const ChildCount> later = query.later;
    for (std::size_t j = 0; j < later.size(); ++j) {
        // No term from here on is below later_least[j], nor below the floor.
        if (query.later_least[j] >= r || query.floor >= r) {
            break;
        }
        if (j == query.visits) {
            const double rest =
                query.later_least[j] > query.floor ? query.later_least[j] : query.floor;
            return rest < r ? rest : r;
        }
        const Attribute a = later[j].attribute;
        if (!may_be_consequent(a)) {
            continue;
        }
        const std::uint64_t support = checked_at(supports_, a);
        const std::uint64_t x = later[j].frequency;
        if (positive_) {
            const double b = positive_term(std::min(query.frequency, x), support);
            if (b < r) {
                r = b;
            }
        }
        if (negative_) {
            const double b =
                negative_term(std::min(query.frequency, query.parent_frequency - x), support);
            if (b < r) {
                r = b;
            }
        }
    }
    return r;
}

// The state's children are its own later attributes with their exact co-occurrences, so the
// state is bounded as its own child whose parent has its rows: min(F, x) = x and
// min(F, F - x) = F - x. A single attribute's own rules take antecedents of later attributes
// only, each within one child's rows: with consequent a they co-occur in at most the largest x,
// negated in at most the largest s_b - x (the rows of b without a).
double OrderFreeBound::state_bound(std::span<const Attribute> items, std::uint64_t frequency,
                                   std::span<const ChildCount> children,
                                   std::span<const double> least,
                                   std::span<const std::uint64_t> antecedent_frequencies,
                                   double floor) const {
    const ChildBoundQuery query{
        .items = items,
        .frequency = frequency,
        .parent_frequency = frequency,
        .later = children,
        .later_least = least,
        .antecedent_frequencies = antecedent_frequencies,
        .floor = floor,
    };
    if (items.size() != 1) {
        return child_bound(query);
    }
    double r = std::numeric_limits<double>::infinity();
    const Attribute a = items[0];
    if (!may_be_consequent(a) || children.empty()) {
        return contains(lists_.consequent_only, a) ? r : with_later_terms(query, r);
    }
    std::uint64_t most_with = 0;
    std::uint64_t most_without = 0;
    for (const ChildCount& child : children) {
        most_with = std::max(most_with, child.frequency);
        most_without =
            std::max(most_without, checked_at(supports_, child.attribute) - child.frequency);
    }
    const std::uint64_t support = checked_at(supports_, a);
    if (positive_) {
        const double b = positive_term(most_with, support);
        if (b < r) {
            r = b;
        }
    }
    if (negative_) {
        const double b = negative_term(most_without, support);
        if (b < r) {
            r = b;
        }
    }
    return contains(lists_.consequent_only, a) ? r : with_later_terms(query, r);
}

}  // namespace varnica
