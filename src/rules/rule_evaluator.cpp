#include "rules/rule_evaluator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/search_stats.hpp"

namespace varnica {

namespace {

// 2^16 slots of 32 bytes: 2 MiB, which stays in the outer caches.
constexpr unsigned kMeasureMemoBits = 16;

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

RuleEvaluator::RuleEvaluator(const ChildCounter& counter, const Measures& measures,
                             const VarnicaSettings& settings, const ListMembership& lists,
                             SharedRuleSet rule_set, SearchTuning tuning)
    : counter_(counter),
      measures_(measures),
      settings_(settings),
      lists_(lists),
      tuning_(tuning),
      pairs_at_root_(settings.generalisations == Generalisations::all && tuning.pair_rules_at_root),
      // A leaf valued at its parent asks its counts there, unannounced: a source that answers in
      // round trips hears of the leaves only when they are queued.
      leaves_at_parent_(settings.generalisations == Generalisations::all &&
                        tuning.leaf_rules_at_parent && !counter.takes_forecasts()),
      rule_set_(std::move(rule_set)) {}

void RuleEvaluator::size_scratch(EvaluatorScratch& scratch) const {
    if (tuning_.measure_memo && is_fisher(settings_.measure_type)) {
        scratch.measure_memo.resize(std::size_t{1} << kMeasureMemoBits);
    }
}

std::uint64_t RuleEvaluator::antecedent_frequency(std::span<const Attribute> items,
                                                  std::size_t position,
                                                  std::span<const Attribute> antecedent,
                                                  std::uint64_t hash, RowSetScratch& rows) const {
    if (!tuning_.incremental_frequency || antecedent.size() < 2) {
        return counter_.count(antecedent, rows);
    }
    // Many states share an antecedent ([b, c] is one of [a, b, c], [b, c, d], ...): counting
    // it once saves an AND of whole columns at every later meeting.
    const ItemsWithout key{items, position};
    if (const std::optional<std::uint64_t> known = antecedent_memo_.find(hash, key)) {
        return *known;
    }
    const std::uint64_t frequency = counter_.count(antecedent, rows);
    VARNICA_COUNT(antecedent_counts, 1);
    antecedent_memo_.insert(hash, key, frequency);
    return frequency;
}

double RuleEvaluator::unwanted_above(double solver_threshold, double rule_set_threshold) const {
    if (!reads_rule_set_threshold()) {
        return std::numeric_limits<double>::infinity();
    }
    return solver_threshold > rule_set_threshold ? solver_threshold : rule_set_threshold;
}

std::optional<double> RuleEvaluator::evaluate(const VarnicaState& state, double solver_threshold,
                                              SearchScratch& scratch) const {
    if (state.items.empty() || offered_at_root(state)) {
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
    double rule_set_threshold = std::numeric_limits<double>::infinity();
    if (reads_rule_set_threshold()) {
        rule_set_threshold = rule_set_->lock()->threshold();
    }
    double best = std::numeric_limits<double>::infinity();
    value_rules(state.items, state.frequency, unwanted_above(solver_threshold, rule_set_threshold),
                scratch,
                [&](const RuleCandidate& candidate, std::span<const Attribute> antecedent) {
                    offer(state.items, candidate, antecedent);
                    if (candidate.value < best) {
                        best = candidate.value;
                    }
                });
    if (best < std::numeric_limits<double>::infinity()) {
        return best;
    }
    return std::nullopt;
}

// Whatever `prepare` rejects, `evaluate` at the state's turn rejects too, so `commit` needs to
// look again only at the candidates kept:
//   - the confidence, the antecedent frequency, the floor and the value are functions of the
//     data alone;
//   - the threshold T that `prepare` saw is no stricter than the one at the state's turn, so a
//     floor worse than it is worse then too (a threshold that is not a number skips nothing);
//   - the cache only gains entries and never changes one, and only the committing thread adds
//     them, in the solver's order, so every generalisation that `prepare` found is there at
//     the state's turn with the same value: the generalisation's minimum can only have fallen,
//     and a rule that did not beat it (floor or value) does not beat it then either.
void RuleEvaluator::prepare(const VarnicaState& state, double solver_threshold,
                            double rule_set_threshold, SearchScratch& scratch,
                            std::vector<RuleCandidate>& candidates) const {
    candidates.clear();
    if (!state.items.empty() && !offered_at_root(state)) {
        value_rules(state.items, state.frequency,
                    unwanted_above(solver_threshold, rule_set_threshold), scratch,
                    [&](const RuleCandidate& candidate, std::span<const Attribute>) {
                        candidates.push_back(candidate);
                    });
    }
}

std::optional<double> RuleEvaluator::commit(const VarnicaState& state,
                                            std::span<const RuleCandidate> candidates,
                                            double solver_threshold) const {
    double rule_set_threshold = std::numeric_limits<double>::infinity();
    if (reads_rule_set_threshold() && !candidates.empty()) {
        rule_set_threshold = rule_set_->lock()->threshold();
    }
    const double unwanted = unwanted_above(solver_threshold, rule_set_threshold);
    const Itemset& items = state.items;
    std::vector<Attribute> antecedent;
    double best = std::numeric_limits<double>::infinity();
    for (const RuleCandidate& candidate : candidates) {
        // The tests of value_rules that depend on the thresholds and the cache, again.
        if (candidate.floor > unwanted) {
            continue;
        }
        // Tested against every generalisation, a candidate passed a test that nothing changes.
        if (settings_.generalisations == Generalisations::cached) {
            const double least =
                cached_generalisation(items, candidate.consequent_position, candidate.is_negative);
            if (tuning_.floor_rejection && !(least > candidate.floor)) {
                continue;
            }
            if (!(least > candidate.value)) {
                continue;
            }
        }
        leave_out(items, candidate.consequent_position, antecedent);
        offer(items, candidate, antecedent);
        if (candidate.value < best) {
            best = candidate.value;
        }
    }
    if (best < std::numeric_limits<double>::infinity()) {
        return best;
    }
    return std::nullopt;
}

// A pair's rules take single attributes as antecedents: the only generalisation has the empty
// antecedent, so their test against every generalisation is a test against 0 that nothing the
// search does changes, and the pair's frequency, the supports, the lists and min_cf decide the
// rest. A leaf's rules are tested against every generalisation too, each valued from the data,
// which nothing the search does changes either. Valued here with the very tests of the child's
// own evaluation (value_rules), under thresholds no stricter than those at the child's turn,
// they are a superset of what the child would offer then; each is a rule of the answer's
// definition, and each child has one parent, so none is offered twice. The children that
// branching drops are worse than the threshold, and so is every rule of theirs (their bound
// covers their own rules): none could be retained, and they are neither valued nor offered, as
// they never were before.
void RuleEvaluator::prepare_child_rules(const VarnicaState& state,
                                        std::span<const ChildCount> children,
                                        std::span<const double> child_bounds,
                                        double solver_threshold, double rule_set_threshold,
                                        SearchScratch& scratch,
                                        std::vector<ChildRule>& rules) const {
    rules.clear();
    if (!values_child_rules(state) ||
        (state.items.size() == 1 && !offered_ahead_.empty() && offered_ahead_[state.items[0]])) {
        return;
    }
    const double unwanted = unwanted_above(solver_threshold, rule_set_threshold);
    // value_rules fills the scratch's own vectors, never these.
    std::vector<Attribute> child(state.items.begin(), state.items.end());
    child.push_back(0);
    std::optional<LeafParent> parent;
    if (values_leaves_at(state)) {
        parent = leaf_parent(state, scratch);
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        child.back() = children[i].attribute;
        const double bound = child_bounds.empty() ? -std::numeric_limits<double>::infinity()
                                                  : checked_at(child_bounds, i);
        if (bound > solver_threshold) {
            continue;  // not queued, and never offered
        }
        value_rules(
            child, children[i].frequency, unwanted, scratch,
            [&](const RuleCandidate& candidate, std::span<const Attribute>) {
                rules.push_back(ChildRule{child.back(), bound, candidate});
            },
            parent ? &*parent : nullptr);
    }
}

// The tests of `commit` at the parent's turn, which is where the search stands, and the child's
// own: a child that is not queued is never expanded, and its rules were never offered.
bool RuleEvaluator::offer_child_rules(const VarnicaState& state, std::span<const ChildRule> rules,
                                      double solver_threshold) const {
    if (rules.empty()) {
        return false;
    }
    double rule_set_threshold = std::numeric_limits<double>::infinity();
    if (reads_rule_set_threshold()) {
        rule_set_threshold = rule_set_->lock()->threshold();
    }
    const double unwanted = unwanted_above(solver_threshold, rule_set_threshold);
    std::vector<Attribute> child(state.items.begin(), state.items.end());
    child.push_back(0);
    std::vector<Attribute> antecedent;
    bool offered = false;
    for (const ChildRule& child_rule : rules) {
        if (child_rule.child_bound > solver_threshold || child_rule.rule.floor > unwanted) {
            continue;
        }
        child.back() = child_rule.partner;
        leave_out(child, child_rule.rule.consequent_position, antecedent);
        offer(child, child_rule.rule, antecedent);
        offered = true;
    }
    return offered;
}

// Every frequent pair whose bound passes the threshold is valued, whether the root's expansion
// would queue it or not: each rule offered is still one of the answer's definition, offered once.
void RuleEvaluator::offer_pair_rules_ahead(const VarnicaState& root,
                                           std::span<const ChildRule> rules,
                                           double solver_threshold) {
    if (!pairs_at_root_ || root.items.size() != 1) {
        return;
    }
    (void)offer_child_rules(root, rules, solver_threshold);
    mark_pair_rules_offered(root.items[0]);
}

void RuleEvaluator::mark_pair_rules_offered(Attribute root) {
    if (offered_ahead_.empty()) {
        offered_ahead_.assign(counter_.n_cols(), false);
    }
    offered_ahead_[root] = true;
}

// Tables far larger than the processor's caches are read one miss after another unless the
// state's lookups are announced first, which lets the misses overlap; prefetches change no
// data. The antecedent memo is read for nearly every rule, skipped or not, so its slots are
// announced in any case (each key hashed once).
//
// The measure cache is read by each rule for its generalisations and written where offered
// rules are inserted; in a cache far larger than the processor's caches each of those is a
// miss, which the prefetches overlap. When unwanted rules are skipped, most rules need no
// lookup at all and the cache stays small enough for the processor's caches: the prefetches
// would then cost more than they save.
void RuleEvaluator::prefetch(std::span<const Attribute> items, bool skipping, bool known_last,
                             SearchScratch& scratch) const {
    std::vector<std::uint64_t>& antecedent_hashes = scratch.evaluator.antecedent_hashes;
    antecedent_hashes.clear();
    const bool positive = seeks_positive(settings_.t_type);
    const bool negative = seeks_negative(settings_.t_type);
    if (items.size() > 2 && tuning_.incremental_frequency) {
        for (std::size_t position = 0; position < items.size(); ++position) {
            // An antecedent that no rule of the state will ask for is neither hashed nor
            // announced.
            if ((!negative && scratch.evaluator.positive_unwanted[position] != 0) ||
                (known_last && position + 1 == items.size())) {
                antecedent_hashes.push_back(0);
                continue;
            }
            antecedent_hashes.push_back(itemset_hash(ItemsWithout{items, position}, false));
            if (tuning_.prefetch_cache) {
                antecedent_memo_.prefetch(antecedent_hashes.back());
            }
        }
    }
    const bool cached_only = settings_.generalisations == Generalisations::cached;
    if (tuning_.prefetch_cache && cached_only && !skipping && items.size() >= 2) {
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
}

template <class Accept>
void RuleEvaluator::value_rules(std::span<const Attribute> items, std::uint64_t frequency,
                                double unwanted_above, SearchScratch& scratch, Accept&& accept,
                                const LeafParent* parent) const {
    const bool positive = seeks_positive(settings_.t_type);
    const bool negative = seeks_negative(settings_.t_type);
    const bool skipping = unwanted_above < std::numeric_limits<double>::infinity();
    const bool cached_only = settings_.generalisations == Generalisations::cached;
    const bool untested = settings_.generalisations == Generalisations::none;
    // By position: whether the consequent's positive rule is unwanted whatever its antecedent.
    std::vector<char>& positive_unwanted = scratch.evaluator.positive_unwanted;
    positive_unwanted.assign(items.size(), 0);
    if (positive && skipping && items.size() > 1) {
        for (std::size_t position = 0; position < items.size(); ++position) {
            const std::uint64_t support = checked_at(counter_.supports(), items[position]);
            const bool unwanted = positive_rule_unwanted(frequency, support, unwanted_above) ||
                                  (!negative && parent != nullptr && position + 1 < items.size() &&
                                   leaf_rule_unwanted(items, position, frequency, support, *parent,
                                                      unwanted_above, scratch));
            positive_unwanted[position] = unwanted ? 1 : 0;
        }
    }
    // The last attribute's rules of a leaf take its parent as their antecedent.
    const bool known_last = parent != nullptr;
    prefetch(items, skipping, known_last, scratch);
    const std::vector<std::uint64_t>& antecedent_hashes = scratch.evaluator.antecedent_hashes;

    const std::uint64_t n = counter_.n_rows();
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
        const std::uint64_t support = checked_at(counter_.supports(), consequent);
        if (!negative && positive_unwanted[position] != 0) {
            continue;  // nothing of this consequent needs its antecedent's frequency
        }
        // X = S without the consequent, into reused scratch or a fresh array.
        std::vector<Attribute> fresh;
        std::vector<Attribute>& antecedent =
            tuning_.incremental_frequency ? scratch.evaluator.antecedent : fresh;
        leave_out(items, position, antecedent);
        if (any_in(lists_.consequent_only, antecedent)) {
            continue;
        }
        if (constrained(lists_.constraints, antecedent, consequent)) {
            continue;
        }
        const std::uint64_t frequency_x =
            known_last && position + 1 == items.size()
                ? parent->frequency
                : antecedent_frequency(items, position, antecedent,
                                       antecedent_hashes.empty() ? 0 : antecedent_hashes[position],
                                       scratch.counts.rows);
        for (const bool is_negative : {false, true}) {
            if (is_negative ? !negative : !positive) {
                continue;
            }
            if (!is_negative && positive_unwanted[position] != 0) {
                continue;
            }
            RuleCandidate candidate{
                .consequent_position = position,
                .is_negative = is_negative,
                .frequency_x = frequency_x,
                // A negative rule X -> not A is the positive rule for the complement of A.
                .frequency_xa = is_negative ? frequency_x - frequency : frequency,
                .frequency_a = is_negative ? n - support : support,
            };
            // 0 / 0 is not a number and fails.
            const double confidence = static_cast<double>(candidate.frequency_xa) /
                                      static_cast<double>(candidate.frequency_x);
            if (!(confidence >= settings_.min_cf)) {
                continue;
            }
            // The floor is never above the value (see measure_floor). An unwanted rule (see
            // evaluate) needs no lookups either.
            if (tuning_.floor_rejection) {
                candidate.floor =
                    measure_floor(settings_.measure_type, measures_, candidate.frequency_xa,
                                  candidate.frequency_x, candidate.frequency_a, n);
                if (candidate.floor > unwanted_above) {
                    continue;
                }
            }
            // The immediate generalisations impose their values; those not in the cache
            // impose nothing. Or every generalisation imposes its value, or none does: then
            // only the empty antecedent's 0, as under the other tests.
            double least = 0.0;
            if (cached_only) {
                least = cached_generalisation(items, position, is_negative);
            } else if (!untested) {
                least = exact_generalisation(items, position, is_negative,
                                             tuning_.floor_rejection
                                                 ? candidate.floor
                                                 : -std::numeric_limits<double>::infinity(),
                                             scratch);
            }
            // Most rules of a deep search lose to a generalisation, and on dense data their
            // Fisher tails run to hundreds of terms. A rule whose floor already fails the test
            // below would fail it with its value too: nothing is offered, cached or recorded
            // for it either way.
            if (tuning_.floor_rejection && !(least > candidate.floor)) {
                continue;
            }
            candidate.value = remembered_measure(candidate.frequency_xa, candidate.frequency_x,
                                                 candidate.frequency_a, scratch);
            if (!(least > candidate.value)) {
                continue;
            }
            accept(candidate, std::span<const Attribute>(antecedent));
        }
    }
}

// Nearly every rule of a deep search on dense data is unwanted (see evaluate), and finding that
// out from its floor takes its antecedent's frequency first: a memo probe far outside the
// processor's caches, or an AND of whole columns. A positive rule X -> A of the state S = X u {A}
// co-occurs in F = fr(S) rows whatever X is, and its Fisher tail only grows with fr(X) >= F, so
// its value is never below that of the table with fr(X) = F: the extreme table that bounds the
// states (Measures::bound), computed from F and the support alone. Where that already fails the
// test, the rule is skipped as its floor would skip it. The margin keeps the test clear of the
// last bits in which the two sums of logarithms are rounded; it only skips fewer rules.
bool RuleEvaluator::positive_rule_unwanted(std::uint64_t frequency, std::uint64_t support,
                                           double unwanted_above) const {
    if (!tuning_.floor_rejection || settings_.measure_type != MeasureType::fisher ||
        frequency == 0) {
        return false;
    }
    const double margin = 1e-9 * (1.0 + std::fabs(unwanted_above));
    // Not a number (or infinite thresholds) compares false and skips nothing.
    return measures_.bound(settings_.measure_type, frequency, support, counter_.n_rows()) >
           unwanted_above + margin;
}

// Of the fr(P - {a}) - fr(P) rows of P - {a} without a, all but those without b as well hold X,
// and no more rows lack both a and b than fr(not a, not b) = n - fr(a) - fr(b) + fr(a, b).
std::uint64_t least_leaf_antecedent_frequency(const LeafAntecedentCounts& counts) noexcept {
    const std::uint64_t neither =
        (counts.n_rows - counts.support) - (counts.support_last - counts.most_both);
    const std::uint64_t outside = counts.parent_antecedent - counts.parent;
    return counts.leaf + (outside > neither ? outside - neither : 0);
}

// The Fisher tail only grows with fr(X), so the rule's value is never below the first term of
// the tail at the least fr(X) that least_leaf_antecedent_frequency gives; where that already
// fails the test, the rule is unwanted, as its floor would show after a lookup of fr(X). On
// dense data a leaf's antecedents are nearly as frequent as its parent's, and most leaf rules
// are skipped so. The margin is that of positive_rule_unwanted. Without the table of pairs,
// fr(a, b) is taken at its most, min(fr(a), fr(b)).
bool RuleEvaluator::leaf_rule_unwanted(std::span<const Attribute> items, std::size_t position,
                                       std::uint64_t frequency, std::uint64_t support,
                                       const LeafParent& parent, double unwanted_above,
                                       SearchScratch& scratch) const {
    if (!tuning_.floor_rejection || settings_.measure_type != MeasureType::fisher ||
        frequency == 0) {
        return false;
    }
    const Attribute consequent = items[position];
    const Attribute last = items.back();
    const std::uint64_t support_last = checked_at(counter_.supports(), last);
    const std::optional<std::uint64_t> pair = counter_.pair_frequency(
        std::min(consequent, last), std::max(consequent, last), scratch.counts);
    const std::uint64_t least_x =
        least_leaf_antecedent(parent, position, frequency, support_last,
                              pair ? *pair : std::min(support, support_last), scratch);
    if (least_x == frequency) {
        return false;  // the extreme table, which positive_rule_unwanted has tested
    }
    return first_term_fails(frequency, least_x, support, unwanted_above);
}

std::uint64_t RuleEvaluator::least_leaf_antecedent(const LeafParent& parent, std::size_t position,
                                                   std::uint64_t leaf, std::uint64_t support_last,
                                                   std::uint64_t most_both,
                                                   SearchScratch& scratch) const {
    return least_leaf_antecedent_frequency(LeafAntecedentCounts{
        .n_rows = counter_.n_rows(),
        .leaf = leaf,
        .parent = parent.frequency,
        .parent_antecedent = parent_antecedent_frequency(parent, position, scratch),
        .support = checked_at(counter_.supports(), parent.items[position]),
        .support_last = support_last,
        .most_both = most_both,
    });
}

bool RuleEvaluator::first_term_fails(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                                     std::uint64_t frequency_a, double unwanted_above) const {
    const double margin = 1e-9 * (1.0 + std::fabs(unwanted_above));
    return measures_.ln_fishers_p_floor(frequency_xa, frequency_x, frequency_a, counter_.n_rows()) >
           unwanted_above + margin;
}

// The leaf C = P u {b} has F <= M rows, M = most_frequency. Its rule P -> b has fr(X) = fr(P)
// and a tail that only shrinks as F grows, so its value is never below the tail's first term at
// F = M. A rule X -> a with a in P has fr(X) >= F + D (least_leaf_antecedent_frequency, D not
// depending on F), and its tail at fr(X) = F + D is the chance of at most D rows without a among
// F + D drawn, which only shrinks as F grows; so its value is never below the first term of the
// tail at F = M, fr(X) = M + D. Where every such term fails the test (with the margin of
// positive_rule_unwanted), so does every rule of the leaf, whatever F is.
bool RuleEvaluator::leaf_unwanted_uncounted(const LeafParent& parent, const PairTable::View& pairs,
                                            Attribute last, std::uint64_t most_frequency,
                                            double unwanted_above, SearchScratch& scratch) const {
    if (!tuning_.floor_rejection || settings_.measure_type != MeasureType::fisher ||
        seeks_negative(settings_.t_type) || most_frequency == 0 ||
        !(unwanted_above < std::numeric_limits<double>::infinity())) {
        return false;
    }
    const std::uint64_t support_last = checked_at(counter_.supports(), last);
    const std::uint64_t most = std::min({most_frequency, parent.frequency, support_last});
    if (!first_term_fails(most, parent.frequency, support_last, unwanted_above)) {
        return false;
    }
    for (std::size_t position = 0; position < parent.items.size(); ++position) {
        const Attribute consequent = parent.items[position];
        const std::uint64_t support = checked_at(counter_.supports(), consequent);
        const std::uint64_t both =
            pairs.frequency(std::min(consequent, last), std::max(consequent, last));
        const std::uint64_t leaf = std::min(most, both);  // F is within this pair too
        const std::uint64_t least_x =
            least_leaf_antecedent(parent, position, leaf, support_last, both, scratch);
        if (!first_term_fails(leaf, least_x, support, unwanted_above)) {
            return false;
        }
    }
    return true;
}

LeafParent RuleEvaluator::leaf_parent(const VarnicaState& state, SearchScratch& scratch) const {
    const std::span<const Attribute> items = state.items;
    const std::span<const Attribute> last = scratch.evaluator.leaf_parent_items;
    if (!std::equal(items.begin(), items.end(), last.begin(), last.end()) ||
        scratch.evaluator.leaf_parent_antecedents.size() != items.size()) {
        scratch.evaluator.leaf_parent_items = state.items;
        scratch.evaluator.leaf_parent_antecedents.assign(items.size(), LeafParent::kNotCounted);
        // Most of them are asked for soon, each a probe far outside the processor's caches.
        if (items.size() > 2 && tuning_.incremental_frequency && tuning_.prefetch_cache) {
            for (std::size_t position = 0; position < items.size(); ++position) {
                antecedent_memo_.prefetch(itemset_hash(ItemsWithout{items, position}, false));
            }
        }
    }
    return LeafParent{.items = state.items,
                      .frequency = state.frequency,
                      .antecedents = scratch.evaluator.leaf_parent_antecedents};
}

std::uint64_t RuleEvaluator::parent_antecedent_frequency(const LeafParent& parent,
                                                         std::size_t position,
                                                         SearchScratch& scratch) const {
    std::uint64_t& known = checked_at(parent.antecedents, position);
    if (known != LeafParent::kNotCounted) {
        return known;
    }
    const std::span<const Attribute> items = parent.items;
    if (items.size() == 2) {
        known = checked_at(counter_.supports(), items[1 - position]);
        return known;
    }
    // The very antecedents of the parent's own rules, which its evaluation has looked up.
    std::vector<Attribute>& antecedent = scratch.evaluator.leaf_antecedent;
    leave_out(items, position, antecedent);
    // Into the rows for bounds: this may be asked while the children are being counted.
    const std::uint64_t hash = itemset_hash(ItemsWithout{items, position}, false);
    known = antecedent_frequency(items, position, antecedent, hash, scratch.counts.bound_rows);
    return known;
}

// On dense data a deep search meets the same (fr(XA), fr(X), fr(A)) again and again (about a
// quarter of the Fisher values of connect and chess at l_max 4 are repeats), and a Fisher tail
// there runs to hundreds of exponentials. The value is a function of the three counts and n
// alone, so a remembered value has the bits a fresh computation would give.
double RuleEvaluator::remembered_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                                         std::uint64_t frequency_a, SearchScratch& scratch) const {
    const std::uint64_t n = counter_.n_rows();
    std::vector<RememberedMeasure>& memo = scratch.evaluator.measure_memo;
    if (memo.empty()) {
        return get_measure(frequency_xa, frequency_x, frequency_a, n);
    }
    std::uint64_t hash = (frequency_xa * 0x9E3779B97F4A7C15ull) ^ frequency_x;
    hash = (hash * 0xC2B2AE3D27D4EB4Full) ^ frequency_a;
    hash *= 0xFF51AFD7ED558CCDull;
    RememberedMeasure& slot = memo[static_cast<std::size_t>(hash >> (64 - kMeasureMemoBits))];
    if (slot.frequency_xa == frequency_xa && slot.frequency_x == frequency_x &&
        slot.frequency_a == frequency_a) {
        return slot.value;
    }
    const double value = get_measure(frequency_xa, frequency_x, frequency_a, n);
    slot = RememberedMeasure{frequency_xa, frequency_x, frequency_a, value};
    return value;
}

double RuleEvaluator::get_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                                  std::uint64_t frequency_a, std::uint64_t n) const {
    return varnica::get_measure(settings_.measure_type, measures_, frequency_xa, frequency_x,
                                frequency_a, n);
}

// S without one antecedent attribute, same consequent and sign; the rule's value must be
// below 0 and below each one that is cached.
double RuleEvaluator::cached_generalisation(std::span<const Attribute> items,
                                            std::size_t consequent_position,
                                            bool is_negative) const {
    const Attribute consequent = items[consequent_position];
    double least = 0.0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i == consequent_position) {
            continue;
        }
        const std::optional<double> cached =
            cache_.find(ItemsWithout{items, i}, consequent, is_negative);
        if (cached && *cached < least) {
            least = *cached;
        }
    }
    return least;
}

// The test against every generalisation of a rule, each valued from the data. The least value
// over the generalisations of X -> A is the least, over the attributes x of X, of the least
// value over the rules Y -> A with Y within X without x. That least value of an itemset T
// (holding A) is the value of (T without A) -> A or the least value of one of T's subsets one
// attribute smaller, so it is memoised by (T, A, sign) and each itemset is valued once
// whichever of the rules above it asks first. A minimum does not depend on the order in which
// its terms are taken, so neither does any result.
std::uint64_t RuleEvaluator::itemset_frequency(std::span<const Attribute> itemset,
                                               SearchScratch& scratch) const {
    if (itemset.size() == 1) {
        return checked_at(counter_.supports(), itemset[0]);
    }
    if (!tuning_.incremental_frequency) {
        return counter_.count(itemset, scratch.counts.rows);
    }
    // The antecedent memo's keys are itemsets too, so the antecedents the search has counted
    // are found here and the other way round.
    const ItemsWithout key{itemset, itemset.size()};
    const std::uint64_t hash = itemset_hash(key, false);
    if (const std::optional<std::uint64_t> known = antecedent_memo_.find(hash, key)) {
        return *known;
    }
    const std::uint64_t frequency = counter_.count(itemset, scratch.counts.rows);
    antecedent_memo_.insert(hash, key, frequency);
    return frequency;
}

double RuleEvaluator::least_within(std::span<const Attribute> itemset, Attribute consequent,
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
    const std::uint64_t n = counter_.n_rows();
    const std::uint64_t frequency_x = itemset_frequency(smaller, scratch);
    const std::uint64_t frequency = itemset_frequency(itemset, scratch);
    const std::uint64_t support = checked_at(counter_.supports(), consequent);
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

double RuleEvaluator::exact_generalisation(std::span<const Attribute> items,
                                           std::size_t consequent_position, bool is_negative,
                                           double enough, SearchScratch& scratch) const {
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
        if (least <= enough) {
            break;  // the rule fails against it whatever the others are
        }
    }
    return least;
}

void RuleEvaluator::offer(std::span<const Attribute> items, const RuleCandidate& candidate,
                          std::span<const Attribute> antecedent) const {
    const Attribute consequent = items[candidate.consequent_position];
    VARNICA_COUNT(rules_offered, 1);
    // The cache is read only by the rules of the states one attribute larger. A state of
    // l_max attributes has none, so its rules would be written and never read: at l_max 4 on
    // dense data most of the cache, and a random write into a table far larger than the
    // processor's caches for every one of them.
    // Tested against every generalisation, no rule reads the cache.
    if (settings_.generalisations == Generalisations::cached &&
        (!tuning_.cache_only_expandable || items.size() < settings_.l_max)) {
        cache_.insert(items, consequent, candidate.is_negative, candidate.value);
    }
    Rule rule{std::vector<Attribute>(antecedent.begin(), antecedent.end()),
              consequent,
              candidate.is_negative,
              candidate.value,
              candidate.frequency_x,
              candidate.frequency_xa,
              candidate.frequency_a};
    {
        auto guard = rule_set_->lock();
        guard->add(std::move(rule));
    }
}

void RuleEvaluator::count_memory() const {
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
    VARNICA_COUNT(cache_bytes, cache_.bytes());
    VARNICA_COUNT(antecedent_memo_bytes, antecedent_memo_.bytes());
    VARNICA_COUNT(other_memo_bytes, least_memo_.bytes());
#endif
}

}  // namespace varnica
