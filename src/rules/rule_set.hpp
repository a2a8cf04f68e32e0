// The top-q rule set: the best rules found so far in one rule search.
//
// The evaluation offers every rule that survives its own tests; the set retains at most
// `max_k` of them, none worse than the fixed entry threshold, and drops its worst rule when
// a better one arrives while it is full. The driver takes the retained rules out at the end
// and sorts them best first.
//
// Entry order (less is better): measure value ascending; then a positive rule before a
// negative one; then the antecedent, lexicographically (a proper prefix first); then the
// consequent. A comparison of measure values that is not a number counts as equal and passes
// to the next key. The set is a max-heap under this order, so its top is the worst retained
// rule. It has no lock of its own: during a search it lives behind a PoisonMutex.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "bnb/binary_heap.hpp"
#include "platform/poison_mutex.hpp"
#include "platform/shared_owner.hpp"
#include "rules/rule.hpp"

namespace varnica {

struct RuleEntry {
    Rule rule;
    bool is_decreasing = true;
};

// The entry order; `p.is_decreasing` orients the measure values (false mirrors them).
std::weak_ordering compare_entries(const RuleEntry& p, const RuleEntry& q);

// "RuleEntry { rule: Rule { ... }, is_decreasing: true }", for diagnostics only.
std::string to_diagnostic_text(const RuleEntry& entry);

class RuleSet {
  public:
    // Past this many entries the room is not reserved up front but grows as rules are
    // retained: a caller's q may be far larger than the number of rules the data hold.
    static constexpr std::size_t reservation_cap = 4096;
    // The largest max_k whose max_k + 1 entries would fit in one allocation.
    static constexpr std::uint64_t largest_max_k =
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(RuleEntry) -
        1;

    // An empty set. Room for max_k + 1 entries that cannot exist as one allocation (or a
    // max_k + 1 that does not fit) is the fatal failure "capacity overflow".
    RuleSet(std::uint64_t max_k, double initial_threshold, bool is_decreasing = true);

    // Takes the rule; retains it when it passes the entry threshold and, in a full set, is
    // strictly less than the worst retained rule (which it then displaces).
    void add(Rule rule);

    std::uint64_t max_k() const noexcept { return max_k_; }
    double initial_threshold() const noexcept { return initial_threshold_; }
    bool is_decreasing() const noexcept { return is_decreasing_; }
    std::size_t size() const noexcept { return rules_.size(); }
    // Rules given to `add`, retained or not.
    std::uint64_t offered() const noexcept { return offered_; }
    // A rule whose value is worse than this is not retained now and never will be: the entry
    // threshold while the set fills, the worst retained value once it is full (a rule of equal
    // value may still enter through the later keys of the entry order).
    double threshold() const noexcept;

    // The retained entries in the heap's storage order.
    std::span<const RuleEntry> entries() const noexcept { return rules_.entries(); }

    // Consumes the set: every retained rule, sorted ascending in the entry order (a stable
    // sort of the heap's storage), that is best first.
    std::vector<Rule> into_sorted_rules() &&;

  private:
    struct WorseFirst {
        bool operator()(const RuleEntry& a, const RuleEntry& b) const {
            return compare_entries(a, b) > 0;
        }
    };

    std::uint64_t max_k_;
    std::uint64_t offered_ = 0;
    BinaryHeap<RuleEntry, WorseFirst> rules_;
    bool is_decreasing_;
    double initial_threshold_;
};

// "RuleSet { max_k: 2, rules: [RuleEntry { ... }, ...], is_decreasing: true,
// initial_threshold: -3 }", the entries in storage order, for diagnostics only.
std::string to_diagnostic_text(const RuleSet& rule_set);

// During a search the rule set is reached through a shared owner of the lock around it.
using SharedRuleSet = SharedOwner<PoisonMutex<RuleSet>>;

// Takes the set back from its shared owner, which must be the only holder left, and out of
// its lock, which must not be poisoned. Either failure is fatal, with the diagnostic text of
// the shared lock and the set inside it.
RuleSet take_back(SharedRuleSet owner);

}  // namespace varnica
