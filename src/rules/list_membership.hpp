// Membership in the caller's optional attribute lists, indexed once per search.
//
// The search asks "is a listed?" for every candidate attribute of every state it branches and
// for every candidate rule it evaluates, so a list that was scanned would cost its length at
// each question: a list of 10^5 attributes made a search of a fraction of a second run for
// a minute. Each list is therefore turned, once, into a bitset over the attributes that exist
// (0 to n_cols - 1; an entry of n_cols or more names no attribute and can never be asked
// about), so a question costs one word read however long the list is. The bitset takes at
// most n_cols / 8 bytes, a sixty-fourth of the matrix's supports alone, so it is never the
// structure that decides whether a search fits. The forbidden pairs are kept sorted by
// consequent, behind a bitset of the consequents that have any, so a rule whose consequent has
// none costs one word read and one that has some a binary search per antecedent attribute.
// An absent list contains nothing; `required_consequents` also tells absent from empty.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "rules/search_settings.hpp"

namespace varnica {

class AttributeSet {
  public:
    AttributeSet() = default;  // absent

    AttributeSet(const AttributeList& list, std::uint64_t n_cols) : present_(list.has_value()) {
        if (!list) {
            return;
        }
        Attribute end = 0;  // one past the largest entry that names an attribute
        for (const Attribute attribute : *list) {
            if (attribute < n_cols) {
                end = std::max(end, attribute + 1);
            }
        }
        words_.assign(static_cast<std::size_t>(end / 64 + (end % 64 != 0)), 0);
        for (const Attribute attribute : *list) {
            if (attribute < end) {
                add(attribute);
            }
        }
    }

    // Present, possibly empty.
    explicit operator bool() const noexcept { return present_; }

    bool contains(Attribute attribute) const noexcept {
        const std::uint64_t word = attribute / 64;
        return word < words_.size() &&
               ((words_[static_cast<std::size_t>(word)] >> (attribute % 64)) & 1) != 0;
    }

  private:
    void add(Attribute attribute) noexcept {
        words_[static_cast<std::size_t>(attribute / 64)] |= std::uint64_t{1} << (attribute % 64);
    }

    bool present_ = false;
    std::vector<std::uint64_t> words_;
};

class ConstraintSet {
  public:
    ConstraintSet() = default;

    // Pairs (b, a) forbid every rule with b in its antecedent and consequent a.
    ConstraintSet(const ConstraintList& pairs, std::uint64_t n_cols) {
        if (!pairs) {
            return;
        }
        AttributeList consequents(std::in_place);
        for (const auto& [b, a] : *pairs) {
            if (a < n_cols && b < n_cols) {
                by_consequent_.emplace_back(a, b);
                consequents->push_back(a);
            }
        }
        consequents_ = AttributeSet(consequents, n_cols);
        std::sort(by_consequent_.begin(), by_consequent_.end());
    }

    bool forbids(std::span<const Attribute> antecedent, Attribute consequent) const {
        if (!consequents_.contains(consequent)) {
            return false;
        }
        return std::any_of(antecedent.begin(), antecedent.end(), [&](Attribute b) {
            return std::binary_search(by_consequent_.begin(), by_consequent_.end(),
                                      std::pair<Attribute, Attribute>(consequent, b));
        });
    }

  private:
    AttributeSet consequents_;
    std::vector<std::pair<Attribute, Attribute>> by_consequent_;  // (a, b), ascending
};

// The five lists of one search.
struct ListMembership {
    AttributeSet required_consequents;
    AttributeSet excluded_consequents;
    AttributeSet excluded_attributes;
    ConstraintSet constraints;
    AttributeSet consequent_only;
};

inline bool contains(const AttributeSet& set, Attribute attribute) noexcept {
    return set.contains(attribute);
}

inline bool any_in(const AttributeSet& set, std::span<const Attribute> items) noexcept {
    return std::any_of(items.begin(), items.end(),
                       [&](Attribute item) { return set.contains(item); });
}

inline bool constrained(const ConstraintSet& constraints, std::span<const Attribute> antecedent,
                        Attribute consequent) {
    return constraints.forbids(antecedent, consequent);
}

}  // namespace varnica
