// The evaluation of a state: its candidate rules, their tests, the cache and the rule set.
#include <algorithm>
#include <limits>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/search_stats.hpp"
#include "rules/list_membership.hpp"
#include "rules/varnica_problem.hpp"

namespace varnica {

std::uint64_t VarnicaProblem::antecedent_frequency(std::span<const Attribute> items,
                                                   std::size_t consequent_position,
                                                   std::span<const Attribute> antecedent,
                                                   std::uint64_t hash) const {
    if (!tuning_.incremental_frequency) {
        return matrix_.frequency(antecedent);
    }
    if (antecedent.size() < 2) {
        return matrix_.frequency(antecedent, row_scratch_);
    }
    // Many states share an antecedent ([b, c] is one of [a, b, c], [b, c, d], ...): counting
    // it once saves an AND of whole columns at every later meeting.
    const ItemsWithout key{items, consequent_position};
    if (const std::optional<std::uint64_t> known = antecedent_frequencies_.find(hash, key, false)) {
        return *known;
    }
    const std::uint64_t frequency = matrix_.frequency(antecedent, row_scratch_);
    VARNICA_COUNT(antecedent_counts, 1);
    antecedent_frequencies_.insert(hash, key, false, frequency);
    return frequency;
}

std::optional<double> VarnicaProblem::evaluate(const VarnicaState& state) const {
    return evaluate(state, std::numeric_limits<double>::infinity());
}

std::optional<double> VarnicaProblem::evaluate(const VarnicaState& state,
                                               double solver_threshold) const {
    const Itemset& items = state.items;
    if (items.empty()) {
        return std::nullopt;
    }
    // A rule is wanted when its value is at least as good as T, the worse of the rule set's and
    // the solver's thresholds at its evaluation; both ignore any other value, now and later,
    // since thresholds only improve. An unwanted rule also never decides the generalisation
    // test of a wanted one: a later wanted rule R' has a value of at most T' <= T, below that
    // of the unwanted rule, so R' passes against it whether it is cached or not. So whether
    // unwanted rules are valued and cached changes no wanted rule, no threshold, no expanded
    // state and no retained rule, and a rule whose floor (never above its value) is already
    // worse than T is skipped. The state's value then differs only where it is worse than the
    // solver's threshold, which the solver allows. A threshold that is not a number compares
    // false and skips nothing.
    double unwanted_above = std::numeric_limits<double>::infinity();
    if (tuning_.skip_unwanted_rules && tuning_.floor_rejection) {
        const double rule_set_threshold = rule_set_->lock()->threshold();
        unwanted_above =
            solver_threshold > rule_set_threshold ? solver_threshold : rule_set_threshold;
    }
    const bool positive = seeks_positive(settings_.t_type);
    const bool negative = seeks_negative(settings_.t_type);
    double best = std::numeric_limits<double>::infinity();

    // Tables far larger than the processor's caches are read one miss after another unless the
    // state's lookups are announced first, which lets the misses overlap; prefetches change no
    // data. The antecedent memo is read for nearly every rule, skipped or not, so its slots are
    // announced in any case (each key hashed once).
    std::vector<std::uint64_t>& antecedent_hashes = antecedent_hash_scratch_;
    antecedent_hashes.clear();
    if (items.size() > 2 && tuning_.incremental_frequency) {
        for (std::size_t position = 0; position < items.size(); ++position) {
            antecedent_hashes.push_back(itemset_hash(ItemsWithout{items, position}, false));
            if (tuning_.prefetch_cache) {
                antecedent_frequencies_.prefetch(antecedent_hashes.back());
            }
        }
    }
    // The measure cache is read by each rule for its generalisations and written where offered
    // rules are inserted; in a cache far larger than the processor's caches each of those is a
    // miss, which the prefetches overlap. When unwanted rules are skipped, most rules need no
    // lookup at all and the cache stays small enough for the processor's caches: the
    // prefetches would then cost more than they save.
    const bool skipping = unwanted_above < std::numeric_limits<double>::infinity();
    if (tuning_.prefetch_cache && !skipping && items.size() >= 2) {
        const bool inserts = !tuning_.cache_only_expandable || items.size() < settings_.l_max;
        for (std::size_t position = 0; position < items.size(); ++position) {
            if (positive && inserts) {
                cache_.prefetch(ItemsWithout{items, items.size()}, items[position], false);
            }
            if (negative && inserts) {
                cache_.prefetch(ItemsWithout{items, items.size()}, items[position], true);
            }
            for (std::size_t i = 0; i < items.size() && items.size() > 2; ++i) {
                if (i == position) {
                    continue;
                }
                if (positive) {
                    cache_.prefetch(ItemsWithout{items, i}, items[position], false);
                }
                if (negative) {
                    cache_.prefetch(ItemsWithout{items, i}, items[position], true);
                }
            }
        }
    }

    for (std::size_t position = 0; position < items.size(); ++position) {
        const Attribute consequent = items[position];
        if (lists_.required_consequents && !contains(lists_.required_consequents, consequent)) {
            continue;
        }
        if (contains(lists_.excluded_consequents, consequent)) {
            continue;
        }
        if (items.size() == 1) {
            continue;
        }
        // X = S without the consequent, into reused scratch or a fresh array.
        std::vector<Attribute> fresh;
        std::vector<Attribute>& antecedent =
            tuning_.incremental_frequency ? antecedent_scratch_ : fresh;
        antecedent.clear();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i != position) {
                antecedent.push_back(items[i]);
            }
        }
        if (any_in(lists_.consequent_only, antecedent)) {
            continue;
        }
        if (constrained(lists_.constraints, antecedent, consequent)) {
            continue;
        }
        const std::uint64_t frequency_x =
            antecedent_frequency(items, position, antecedent,
                                 antecedent_hashes.empty() ? 0 : antecedent_hashes[position]);
        if (positive) {
            offer(state, unwanted_above, position, antecedent, false, frequency_x, best);
        }
        if (negative) {
            offer(state, unwanted_above, position, antecedent, true, frequency_x, best);
        }
    }
    if (best < std::numeric_limits<double>::infinity()) {
        return best;
    }
    return std::nullopt;
}

void VarnicaProblem::offer(const VarnicaState& state, double unwanted_above,
                           std::size_t consequent_position, std::span<const Attribute> antecedent,
                           bool is_negative, std::uint64_t frequency_x, double& best) const {
    const Itemset& items = state.items;
    const Attribute consequent = items[consequent_position];
    const std::uint64_t n = matrix_.n_rows;
    const std::uint64_t support = checked_at(matrix_.supports, consequent);
    // A negative rule X -> not A is the positive rule for the complement of A.
    const std::uint64_t frequency_xa =
        is_negative ? frequency_x - state.frequency : state.frequency;
    const std::uint64_t frequency_a = is_negative ? n - support : support;

    // 0 / 0 is not a number and fails.
    const double confidence = static_cast<double>(frequency_xa) / static_cast<double>(frequency_x);
    if (!(confidence >= settings_.min_cf)) {
        return;
    }
    // The floor is never above the value (see measure_floor). An unwanted rule (see evaluate)
    // needs no lookups either.
    double floor = 0.0;
    if (tuning_.floor_rejection) {
        floor = measure_floor(settings_.measure_type, measures_, frequency_xa, frequency_x,
                              frequency_a, n);
        if (floor > unwanted_above) {
            return;
        }
    }
    // The immediate generalisations: S without one antecedent attribute, same consequent and
    // sign. Those not in the cache impose nothing; the value must be below 0 and below each
    // one that is.
    double generalisation = 0.0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i == consequent_position) {
            continue;
        }
        const std::optional<double> cached =
            cache_.find(ItemsWithout{items, i}, consequent, is_negative);
        if (cached && *cached < generalisation) {
            generalisation = *cached;
        }
    }
    // Most rules of a deep search lose to a generalisation, and on dense data their Fisher
    // tails run to hundreds of terms. A rule whose floor already fails the test below would
    // fail it with its value too: nothing is offered, cached or recorded for it either way.
    if (tuning_.floor_rejection && !(generalisation > floor)) {
        return;
    }
    const double value = remembered_measure(frequency_xa, frequency_x, frequency_a);
    if (!(generalisation > value)) {
        return;
    }

    VARNICA_COUNT(rules_offered, 1);
    // The cache is read only by the rules of the states one attribute larger. A state of
    // l_max attributes has none, so its rules would be written and never read: at l_max 4 on
    // dense data most of the cache, and a random write into a table far larger than the
    // processor's caches for every one of them.
    if (!tuning_.cache_only_expandable || items.size() < settings_.l_max) {
        cache_.insert(items, consequent, is_negative, value);
    }
    Rule rule{std::vector<Attribute>(antecedent.begin(), antecedent.end()),
              consequent,
              is_negative,
              value,
              frequency_x,
              frequency_xa,
              frequency_a};
    {
        auto guard = rule_set_->lock();
        guard->add(std::move(rule));
    }
    if (value < best) {
        best = value;
    }
}

}  // namespace varnica
