#include "rules/order_free_bound.hpp"

#include <algorithm>
#include <cmath>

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
                                       std::vector<double>& least, std::vector<double>* terms,
                                       std::span<const std::uint8_t> rare) const {
    least.assign(children.size(), std::numeric_limits<double>::infinity());
    if (terms != nullptr) {
        terms->assign(2 * children.size(), std::numeric_limits<double>::quiet_NaN());
    }
    // A child that holds a consequent-only attribute takes no later consequent, and when the
    // parent holds one every child does.
    if (consequent_only_count(parent_items) != 0) {
        return;
    }
    double running = std::numeric_limits<double>::infinity();
    for (std::size_t i = children.size(); i-- > 0;) {
        const Attribute a = children[i].attribute;
        if ((rare.empty() || rare[i] == 0) && may_be_consequent(a)) {
            const std::uint64_t support = checked_at(supports_, a);
            const std::uint64_t x = children[i].frequency;
            // A term that is not a number replaces nothing.
            if (positive_) {
                const double b = positive_term(x, support);
                if (terms != nullptr) {
                    (*terms)[2 * i] = b;
                }
                if (b < running) {
                    running = b;
                }
            }
            if (negative_) {
                const double b = negative_term(parent_frequency - x, support);
                if (terms != nullptr) {
                    (*terms)[2 * i + 1] = b;
                }
                if (b < running) {
                    running = b;
                }
            }
        }
        least[i] = running;
    }
}

double OrderFreeBound::capped_value(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                                    std::uint64_t frequency_a) const {
    const double value = get_measure(settings_.measure_type, measures_, frequency_xa, frequency_x,
                                     frequency_a, n_rows_);
    // As the evaluator's test: the least value starts at 0, and one that is not a number
    // replaces nothing.
    return value < 0.0 ? value : 0.0;
}

// Valuing a rule costs a Fisher tail of up to hundreds of terms, and most terms lie far below
// the value they are tested against: where the extreme is below the rule's floor (never above its
// value) the test passes without the value, which is then left unvalued for the siblings that
// may need it.
double OrderFreeBound::generalisation(double extreme, double& slot, std::uint64_t frequency_xa,
                                      std::uint64_t frequency_x, std::uint64_t frequency_a) const {
    if (!std::isnan(slot)) {
        return slot;
    }
    const double floor = measure_floor(settings_.measure_type, measures_, frequency_xa, frequency_x,
                                       frequency_a, n_rows_);
    if (!std::isnan(floor) && extreme < std::min(floor, 0.0)) {
        return std::numeric_limits<double>::infinity();
    }
    slot = capped_value(frequency_xa, frequency_x, frequency_a);
    return slot;
}

double OrderFreeBound::own_generalisation(const GeneralisationValues& values, std::size_t p,
                                          bool negative, double extreme) const {
    double& slot = checked_at(values.own, 2 * p + (negative ? 1 : 0));
    const std::uint64_t fx = checked_at(values.antecedent_frequencies, p);
    const std::uint64_t support = checked_at(supports_, values.items[p]);
    return negative ? generalisation(extreme, slot, fx - values.frequency, fx, n_rows_ - support)
                    : generalisation(extreme, slot, values.frequency, fx, support);
}

double OrderFreeBound::later_generalisation(const GeneralisationValues& values, std::size_t j,
                                            bool negative, double extreme) const {
    double& slot = checked_at(values.later, 2 * j + (negative ? 1 : 0));
    const ChildCount& child = checked_at(values.children, j);
    const std::uint64_t f = values.frequency;
    const std::uint64_t support = checked_at(supports_, child.attribute);
    return negative ? generalisation(extreme, slot, f - child.frequency, f, n_rows_ - support)
                    : generalisation(extreme, slot, child.frequency, f, support);
}

// Below C = P u {b}: an attribute c of P (of two or more) has consequent rules whose
// antecedents strictly contain P - {c}, so each must beat P - {c} -> c; a later attribute a has
// rules whose antecedents strictly contain P, so each must beat P -> a. A term whose extreme
// does not beat that value holds no rule that can be kept. Only terms at or below the query's
// threshold are tested, as no other decides whether the child is dropped (a tested term is
// never below its extreme, so either one bounds its rules).
double OrderFreeBound::tested_term(double extreme, double generalisation) noexcept {
    // An extreme that is not a number compares false, and gives no term, as it replaces
    // nothing untested either.
    return extreme < generalisation ? extreme : std::numeric_limits<double>::infinity();
}

double OrderFreeBound::tested_child_bound(const ChildBoundQuery& query) const {
    const GeneralisationValues& values = *query.parent;
    const std::span<const Attribute> items = query.items;
    const std::uint64_t f_child = query.frequency;
    const std::size_t m = items.size();
    double r = std::numeric_limits<double>::infinity();
    const std::size_t only = consequent_only_count(items);
    if (only > 1) {
        return r;
    }
    for (std::size_t p = 0; p < m; ++p) {
        const Attribute a = items[p];
        if (!may_be_consequent(a) || (only == 1 && !contains(lists_.consequent_only, a))) {
            continue;
        }
        const std::uint64_t support = checked_at(supports_, a);
        for (const bool negative : {false, true}) {
            if (negative ? !negative_ : !positive_) {
                continue;
            }
            double term =
                negative
                    ? negative_term(checked_at(query.antecedent_frequencies, p) - f_child, support)
                    : positive_term(f_child, support);
            if (!(term < r)) {
                continue;
            }
            // The classes of b, and of c where P = {c}, hold the very rule they would be tested
            // against (C's own P -> b, {b} -> c): tested, a term at or below the threshold would
            // stay there (the extreme, or that rule's value below it), so they stay untested.
            if (p + 1 < m && m > 2 && term <= query.threshold) {
                term = tested_term(term, own_generalisation(values, p, negative, term));
            }
            if (term < r) {
                r = term;
            }
        }
    }
    if (only != 0 || m >= settings_.l_max) {
        return r;
    }
    // No tested term is below its extreme, so the walk's stops hold for the tested terms too.
    return over_later_attributes(
        query, r, [&](std::size_t j, std::uint64_t support, std::uint64_t x, double& least) {
            for (const bool negative : {false, true}) {
                if (negative ? !negative_ : !positive_) {
                    continue;
                }
                // Where the child's frequency does not cut the co-occurrence, the term is the one
                // that least_later_terms made (the same function of the same counts).
                const std::uint64_t whole = negative ? query.parent_frequency - x : x;
                const std::uint64_t co_occurrence = std::min(query.frequency, whole);
                const std::size_t at = 2 * j + (negative ? 1 : 0);
                double term = co_occurrence == whole && at < query.later_terms.size() &&
                                      !std::isnan(query.later_terms[at])
                                  ? query.later_terms[at]
                              : negative ? negative_term(co_occurrence, support)
                                         : positive_term(co_occurrence, support);
                if (!(term < least)) {
                    continue;
                }
                if (term <= query.threshold) {
                    term = tested_term(
                        term, later_generalisation(values, query.position + 1 + j, negative, term));
                }
                if (term < least) {
                    least = term;
                }
            }
        });
}

double OrderFreeBound::child_bound(const ChildBoundQuery& query) const {
    if (query.parent != nullptr) {
        return tested_child_bound(query);
    }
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

template <class AddTerms>
double OrderFreeBound::over_later_attributes(const ChildBoundQuery& query, double r,
                                             AddTerms&& add_terms) const {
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
        // Visited all the same, so that the visit limit falls where it would without the cut.
        if ((!query.rare_later.empty() && query.rare_later[j] != 0) || !may_be_consequent(a)) {
            continue;
        }
        add_terms(j, checked_at(supports_, a), later[j].frequency, r);
    }
    return r;
}

double OrderFreeBound::with_later_terms(const ChildBoundQuery& query, double r) const {
    return over_later_attributes(
        query, r, [&](std::size_t, std::uint64_t support, std::uint64_t x, double& least) {
            if (positive_) {
                const double b = positive_term(std::min(query.frequency, x), support);
                if (b < least) {
                    least = b;
                }
            }
            if (negative_) {
                const double b =
                    negative_term(std::min(query.frequency, query.parent_frequency - x), support);
                if (b < least) {
                    least = b;
                }
            }
        });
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
                                   double floor, std::span<const std::uint8_t> rare) const {
    const ChildBoundQuery query{
        .items = items,
        .frequency = frequency,
        .parent_frequency = frequency,
        .later = children,
        .later_least = least,
        .antecedent_frequencies = antecedent_frequencies,
        .floor = floor,
        .rare_later = rare,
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
