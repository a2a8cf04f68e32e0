/*
 * Keeps a bounded heap of rules whose top is the one to give up next, so a full set decides on a
 * newcomer with one comparison. A single comparison function drives the heap, the displacement
 * test in add and the final sort, so these cannot disagree about which rule is better. Searchers
 * read threshold() to skip hopeless rules, and it depends on how full the heap is. At the end
 * take_back moves the set out of its shared lock, and into_sorted_rules empties it.
 */
#include "rules/rule_set.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/number_text.hpp"

namespace varnica {

// Only p's flag is read, so both entries must carry the same one, as add ensures by stamping its
// own set's flag. With is_decreasing, -5 against -3 gives less, so -5 ranks as better; without it
// the result is greater.
std::weak_ordering compare_entries(const RuleEntry& p, const RuleEntry& q) {
    const double pv = p.rule.measure_value;
    const double qv = q.rule.measure_value;
    if (pv < qv) {
        return p.is_decreasing ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (pv > qv) {
        return p.is_decreasing ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    if (p.rule.is_negative != q.rule.is_negative) {
        return p.rule.is_negative ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    const auto antecedents =
        std::lexicographical_compare_three_way(p.rule.antecedent.begin(), p.rule.antecedent.end(),
                                               q.rule.antecedent.begin(), q.rule.antecedent.end());
    if (antecedents != 0) {
        return antecedents;
    }
    return p.rule.consequent <=> q.rule.consequent;
}

RuleSet::RuleSet(std::uint64_t max_k, double initial_threshold, bool is_decreasing)
    : max_k_(max_k), is_decreasing_(is_decreasing), initial_threshold_(initial_threshold) {
    // Tested before max_k + 1 is formed below, so that sum cannot wrap.
    if (max_k > largest_max_k) {
        fatal("capacity overflow");
    }
    rules_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_k + 1, reservation_cap)));
}

double RuleSet::threshold() const noexcept {
    // A set that holds nothing has no top to read; the infinity makes every finite value count as
    // worse.
    if (max_k_ == 0) {
        return is_decreasing_ ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
    }
    // With max_k 2, an initial threshold of -3 and only -9 retained, this gives -3; once -5 joins,
    // the top gives -5.
    if (rules_.size() < max_k_) {
        return initial_threshold_;
    }
    return rules_.top().rule.measure_value;
}

void RuleSet::add(Rule rule) {
    // Counted before any test, so rejected rules are included.
    ++offered_;
    // A threshold that is not a number lets every rule through.
    const bool beyond_threshold = is_decreasing_ ? rule.measure_value > initial_threshold_
                                                 : rule.measure_value < initial_threshold_;
    if (beyond_threshold) {
        return;
    }
    RuleEntry entry{std::move(rule), is_decreasing_};
    if (rules_.size() < max_k_) {
        rules_.push(std::move(entry));
        return;
    }
    // With max_k 0 the size test above fails on an empty heap, so this must come before top() is
    // read.
    if (max_k_ == 0) {
        return;
    }
    // An entry equal to the worst is dropped. Popping before pushing keeps the size from passing
    // max_k: with -9 and -5 held at max_k 2, -7 replaces -5.
    if (compare_entries(entry, rules_.top()) < 0) {
        rules_.pop();
        rules_.push(std::move(entry));
    }
}

std::vector<Rule> RuleSet::into_sorted_rules() && {
    std::vector<RuleEntry> entries = std::move(rules_).take_entries();
    std::stable_sort(entries.begin(), entries.end(), [](const RuleEntry& p, const RuleEntry& q) {
        return compare_entries(p, q) < 0;
    });
    std::vector<Rule> sorted;
    sorted.reserve(entries.size());
    for (RuleEntry& entry : entries) {
        sorted.push_back(std::move(entry.rule));
    }
    return sorted;
}

std::string to_diagnostic_text(const RuleEntry& entry) {
    return "RuleEntry { rule: " + to_diagnostic_text(entry.rule) +
           ", is_decreasing: " + (entry.is_decreasing ? "true" : "false") + " }";
}

std::string to_diagnostic_text(const RuleSet& rule_set) {
    std::string text = "RuleSet { max_k: " + std::to_string(rule_set.max_k()) + ", rules: [";
    bool first = true;
    for (const RuleEntry& entry : rule_set.entries()) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += to_diagnostic_text(entry);
    }
    text += "], is_decreasing: ";
    text += rule_set.is_decreasing() ? "true" : "false";
    text += ", initial_threshold: " + shortest_text(rule_set.initial_threshold()) + " }";
    return text;
}

namespace {

// Taking the set back cannot fail in a search on one thread; if it does, the text says what
// was expected and shows the shared set.
constexpr const char* kTakeBackFailed = "taking back the rule set, expected to succeed, failed: ";

std::string shared_rule_set_text(PoisonMutex<RuleSet>& lock) {
    return lock.diagnostic_text([](const RuleSet& set) { return to_diagnostic_text(set); });
}

}  // namespace

RuleSet take_back(SharedRuleSet owner) {
    std::unique_ptr<PoisonMutex<RuleSet>> lock = owner.take_if_sole();
    if (!lock) {
        // The lock was not handed over here, so the text is read through the owner; below, it is
        // read from the lock itself.
        fatal(kTakeBackFailed + shared_rule_set_text(*owner));
    }
    if (lock->is_poisoned()) {
        fatal(kTakeBackFailed + shared_rule_set_text(*lock));
    }
    return std::move(*lock).take_value();
}

}  // namespace varnica
