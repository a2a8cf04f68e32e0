// The generalisation test against every generalisation of a rule, each valued from the data.
//
// The least value over the generalisations of X -> A is the least, over the attributes x of
// X, of the least value over the rules Y -> A with Y within X without x. That least value of
// an itemset T (holding A) is the value of (T without A) -> A or the least value of one of
// T's subsets one attribute smaller, so it is memoised by (T, A, sign) and each itemset is
// valued once whichever of the rules above it asks first. A minimum does not depend on the
// order in which its terms are taken, so neither does any result.
#include <algorithm>
#include <limits>
#include <vector>

#include "platform/fatal.hpp"
#include "rules/varnica_problem.hpp"

namespace varnica {

namespace {

// `items` without the element at `position`.
void leave_out(std::span<const Attribute> items, std::size_t position,
               std::vector<Attribute>& out) {
    out.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != position) {
            out.push_back(items[i]);
        }
    }
}

}  // namespace

std::uint64_t VarnicaProblem::itemset_frequency(std::span<const Attribute> itemset,
                                                SearchScratch& scratch) const {
    if (itemset.size() == 1) {
        return checked_at(matrix_.supports, itemset[0]);
    }
    if (!tuning_.incremental_frequency) {
        return matrix_.frequency(itemset);
    }
    // The antecedent memo's keys are itemsets too, so the antecedents the search has counted
    // are found here and the other way round.
    const ItemsWithout key{itemset, itemset.size()};
    const std::uint64_t hash = itemset_hash(key, false);
    if (const std::optional<std::uint64_t> known = antecedent_memo_.find(hash, key)) {
        return *known;
    }
    const std::uint64_t frequency = matrix_.frequency(itemset, scratch.rows);
    antecedent_memo_.insert(hash, key, frequency);
    return frequency;
}

double VarnicaProblem::least_within(std::span<const Attribute> itemset, Attribute consequent,
                                    bool is_negative, SearchScratch& scratch) const {
    if (const std::optional<double> known = least_memo_.find(itemset, consequent, is_negative)) {
        return *known;
    }
    std::vector<Attribute> smaller;
    smaller.reserve(itemset.size());
    for (const Attribute a : itemset) {
        if (a != consequent) {
            smaller.push_back(a);
        }
    }
    // A value that is not a number takes no part, as in the test against cached values.
    const std::uint64_t n = matrix_.n_rows;
    const std::uint64_t frequency_x = itemset_frequency(smaller, scratch);
    const std::uint64_t frequency = itemset_frequency(itemset, scratch);
    const std::uint64_t support = checked_at(matrix_.supports, consequent);
    const double own =
        remembered_measure(is_negative ? frequency_x - frequency : frequency, frequency_x,
                           is_negative ? n - support : support, scratch);
    double least = std::numeric_limits<double>::infinity();
    if (own < least) {
        least = own;
    }
    if (itemset.size() > 2) {
        for (std::size_t left_out = 0; left_out < itemset.size(); ++left_out) {
            if (itemset[left_out] == consequent) {
                continue;
            }
            leave_out(itemset, left_out, smaller);
            const double value = least_within(smaller, consequent, is_negative, scratch);
            if (value < least) {
                least = value;
            }
        }
    }
    least_memo_.insert(itemset, consequent, is_negative, least);
    return least;
}

double VarnicaProblem::exact_generalisation(const Itemset& items, std::size_t consequent_position,
                                            bool is_negative, SearchScratch& scratch) const {
    double least = 0.0;
    if (items.size() <= 2) {
        return least;  // the only generalisation has the empty antecedent
    }
    const Attribute consequent = items[consequent_position];
    std::vector<Attribute> smaller;
    smaller.reserve(items.size());
    for (std::size_t left_out = 0; left_out < items.size(); ++left_out) {
        if (left_out == consequent_position) {
            continue;
        }
        leave_out(items, left_out, smaller);
        const double value = least_within(smaller, consequent, is_negative, scratch);
        if (value < least) {
            least = value;
        }
    }
    return least;
}

}  // namespace varnica
