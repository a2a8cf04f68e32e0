#include "rules/varnica_problem.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/search_stats.hpp"
#include "platform/thread_team.hpp"

namespace varnica {

namespace {

// In the bound memo's reach: the least term at the frequency is a positive one.
constexpr std::uint64_t kReachedByPositiveTerm = ~std::uint64_t{0};

// The later attributes whose terms a child's order-free bound visits one by one. Every child
// that passes the threshold is bounded, so visiting all would cost the square of the children
// per state: on data of thousands of attributes, far more than counting them. Dense data has
// fewer attributes than this after most states' last one, and loses nothing.
constexpr std::size_t kExactLaterTerms = 64;

}  // namespace

VarnicaProblem::VarnicaProblem(TransactionStore matrix, Measures measures, SharedRuleSet rule_set,
                               VarnicaSettings settings, SearchTuning tuning)
    : VarnicaProblem(std::make_unique<StoreCounts>(std::move(matrix), tuning), std::move(measures),
                     std::move(rule_set), std::move(settings), tuning) {}

VarnicaProblem::VarnicaProblem(std::unique_ptr<CountSource> source, Measures measures,
                               SharedRuleSet rule_set, VarnicaSettings settings,
                               SearchTuning tuning)
    : settings_(std::move(settings)),
      tuning_(tuning),
      lists_{AttributeSet(settings_.required_consequents, source->n_cols()),
             AttributeSet(settings_.excluded_consequents, source->n_cols()),
             AttributeSet(settings_.excluded_attributes, source->n_cols()),
             ConstraintSet(settings_.constraints, source->n_cols()),
             AttributeSet(settings_.consequent_only, source->n_cols())},
      own_negative_terms_(tuning_.memoised_bound && seeks_negative(settings_.t_type)),
      counter_(std::move(source), settings_, lists_,
               own_negative_terms_ && tuning_.incremental_frequency && settings_.l_max >= 3,
               // Rare leaves are left out uncounted (see count_children).
               settings_.generalisations == Generalisations::all && tuning_.leaf_rules_at_parent &&
                   tuning_.frequency_cutoff && settings_.measure_type == MeasureType::fisher &&
                   !seeks_negative(settings_.t_type) && settings_.l_max >= 3),
      measures_(std::move(measures)),
      evaluator_(counter_, measures_, settings_, lists_, std::move(rule_set), tuning_) {
    // A repeated support gives the very same terms as its first appearance, which cannot be
    // strictly below the running minimum by then; skipping it leaves the bound's bits as
    // they are.
    const std::vector<std::uint64_t>& supports = counter_.supports();
    std::unordered_map<std::uint64_t, std::size_t> position_of_support;
    for (const std::uint64_t support : supports) {
        const auto [at, added] =
            position_of_support.try_emplace(support, distinct_supports_.size());
        if (added) {
            distinct_supports_.push_back(support);
            distinct_support_counts_.push_back(0);
        }
        ++distinct_support_counts_[at->second];
    }
    later_supports_max_.assign(supports.size(), 0);
    for (std::size_t a = supports.size(); a-- > 1;) {
        later_supports_max_[a - 1] = std::max(later_supports_max_[a], supports[a]);
    }
    if (tuning_.memoised_bound) {
        bound_memo_ = BoundMemo(static_cast<std::size_t>(std::min(counter_.n_rows() + 1,
                                                                  tuning_.bound_memo_frequencies)),
                                own_negative_terms_);
    }
    if (settings_.generalisations == Generalisations::all && tuning_.order_free_bound) {
        order_free_.emplace(measures_, settings_, lists_, counter_.supports(), counter_.n_rows());
    }
    solver_scratch_ = make_scratch();
}

SearchScratch VarnicaProblem::make_scratch() const {
    SearchScratch scratch;
    counter_.size_scratch(scratch.counts);
    evaluator_.size_scratch(scratch.evaluator);
    return scratch;
}

bool VarnicaProblem::is_root(Attribute attribute) const {
    return !contains(lists_.excluded_attributes, attribute) &&
           checked_at(counter_.supports(), attribute) >= settings_.min_fr;
}

std::size_t VarnicaProblem::root_count() const {
    std::size_t count = 0;
    for (Attribute a = 0; a < counter_.n_cols(); ++a) {
        count += is_root(a) ? 1 : 0;
    }
    return count;
}

std::vector<VarnicaState> VarnicaProblem::initial_states() const {
    std::vector<VarnicaState> roots;
    roots.reserve(root_count());
    for_each_root([&](VarnicaState root) { roots.push_back(std::move(root)); });
    return roots;
}

double VarnicaProblem::positive_term(std::uint64_t frequency, std::uint64_t support) const {
    // A positive rule below a state of this frequency has fr(XA) <= min(frequency, support),
    // and its best table has fr(X) = fr(XA): with frequency > support that table is the one of
    // margins (support, support), which beats the one of margins (frequency, support).
    return measures_.bound(settings_.measure_type, std::min(frequency, support), support,
                           counter_.n_rows());
}

double VarnicaProblem::negative_term(std::uint64_t antecedent_frequency,
                                     std::uint64_t support) const {
    // The best table of a negative rule has every antecedent row without the consequent.
    const std::uint64_t n = counter_.n_rows();
    return measures_.bound(settings_.measure_type, std::min(antecedent_frequency, n - support),
                           n - support, n);
}

std::uint64_t VarnicaProblem::negative_antecedent_bound(std::span<const Attribute> items,
                                                        std::size_t position,
                                                        SearchScratch& scratch) const {
    if (items.size() == 1) {
        // The antecedents below a single attribute consist of later attributes only.
        return checked_at(later_supports_max_, items[0]);
    }
    if (items.size() == 2) {
        return checked_at(counter_.supports(), items[1 - position]);
    }
    std::vector<Attribute>& antecedent = scratch.bound.antecedent;
    antecedent.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != position) {
            antecedent.push_back(items[i]);
        }
    }
    if (tuning_.incremental_frequency && antecedent.size() == 2) {
        if (const std::optional<std::uint64_t> pair =
                counter_.pair_frequency(antecedent[0], antecedent[1], scratch.counts)) {
            return *pair;
        }
    }
    // The state's own rules take these very antecedents, so the memo that `evaluate` reads
    // is filled here first. A branch's rows stay in the scratch's rows; this count has its own.
    const std::uint64_t hash =
        tuning_.incremental_frequency ? itemset_hash(ItemsWithout{items, position}, false) : 0;
    return evaluator_.antecedent_frequency(items, position, antecedent, hash,
                                           scratch.counts.bound_rows);
}

double VarnicaProblem::reference_bound(std::span<const Attribute> items, std::uint64_t frequency,
                                       SearchScratch& scratch) const {
    const bool positive = seeks_positive(settings_.t_type);
    const bool negative = seeks_negative(settings_.t_type);
    double r = std::numeric_limits<double>::infinity();
    // A term that is not a number never replaces r: `<` is false for it.
    for (Attribute a = 0; a < counter_.n_cols(); ++a) {
        const std::uint64_t support = checked_at(counter_.supports(), a);
        if (positive) {
            const double b = positive_term(frequency, support);
            if (b < r) {
                r = b;
            }
        }
        if (negative) {
            const auto at = std::find(items.begin(), items.end(), a);
            const std::uint64_t antecedent_frequency =
                at == items.end()
                    ? frequency
                    : negative_antecedent_bound(items, static_cast<std::size_t>(at - items.begin()),
                                                scratch);
            const double b = negative_term(antecedent_frequency, support);
            if (b < r) {
                r = b;
            }
        }
    }
    return r;
}

// Over the distinct supports: a repeated support gives the very terms of its first
// appearance. Where the least term is a negative one, the memo also counts the attributes
// that reach it, so that a state can tell whether an attribute outside it does.
VarnicaProblem::FrequencyBound VarnicaProblem::bound_at_frequency(std::uint64_t frequency) const {
    const bool positive = seeks_positive(settings_.t_type);
    const bool negative = seeks_negative(settings_.t_type);
    double r = std::numeric_limits<double>::infinity();
    std::uint64_t negative_reach = kReachedByPositiveTerm;
    for (std::size_t i = 0; i < distinct_supports_.size(); ++i) {
        const std::uint64_t support = distinct_supports_[i];
        if (positive) {
            const double b = positive_term(frequency, support);
            if (b < r) {
                r = b;
            }
            if (b == r) {
                negative_reach = kReachedByPositiveTerm;
            }
        }
        if (negative) {
            const double b = negative_term(frequency, support);
            if (b < r) {
                r = b;
                negative_reach = 0;
            }
            if (b == r && negative_reach != kReachedByPositiveTerm) {
                negative_reach += distinct_support_counts_[i];
            }
        }
    }
    return FrequencyBound{r, negative_reach};
}

// The memo is indexed by the frequency itself (0..n), with a NaN for "not yet": the bound is
// never NaN, as it starts at +inf and only a term below it replaces it. One array read
// replaces a hash-map lookup that every child of every state made, some of them twice.
VarnicaProblem::FrequencyBound VarnicaProblem::memoised_bound(std::uint64_t frequency) const {
    const bool memoised = frequency < bound_memo_.size();
    if (memoised) {
        const auto at = static_cast<std::size_t>(frequency);
        const double known = bound_memo_.get(at);
        if (!std::isnan(known)) {
            return FrequencyBound{known, bound_memo_.reach(at)};
        }
    }
    const FrequencyBound computed = bound_at_frequency(frequency);
    VARNICA_COUNT(bounds_computed, 1);
    if (memoised) {
        bound_memo_.set(static_cast<std::size_t>(frequency), computed.value,
                        computed.negative_reach);
    }
    return computed;
}

double VarnicaProblem::bound_without_own_negatives(std::span<const Attribute> items,
                                                   std::uint64_t frequency) const {
    const bool positive = seeks_positive(settings_.t_type);
    double r = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < distinct_supports_.size(); ++i) {
        const std::uint64_t support = distinct_supports_[i];
        if (positive) {
            const double b = positive_term(frequency, support);
            if (b < r) {
                r = b;
            }
        }
        std::uint64_t own = 0;
        for (const Attribute item : items) {
            own += counter_.supports()[item] == support ? 1 : 0;
        }
        if (own < distinct_support_counts_[i]) {
            const double b = negative_term(frequency, support);
            if (b < r) {
                r = b;
            }
        }
    }
    return r;
}

// The least of the same terms as reference_bound; a minimum does not depend on the order of
// its terms (nor does a NaN term, which replaces nothing either way).
double VarnicaProblem::memoised_state_bound(std::span<const Attribute> items,
                                            std::uint64_t frequency, SearchScratch& scratch) const {
    const FrequencyBound memoised = memoised_bound(frequency);
    if (!own_negative_terms_ || items.empty()) {
        return memoised.value;
    }
    double own = std::numeric_limits<double>::infinity();
    for (std::size_t position = 0; position < items.size(); ++position) {
        const double b = negative_term(negative_antecedent_bound(items, position, scratch),
                                       counter_.supports()[items[position]]);
        if (b < own) {
            own = b;
        }
    }
    // No term of an attribute outside the state is below the memoised value.
    if (!(own > memoised.value)) {
        return own;
    }
    // The memo holds the negative terms at `frequency` of every attribute, those of the state
    // included, whose terms take another antecedent frequency instead. Its value stands when
    // a positive term or an attribute outside the state reaches it.
    double r = memoised.value;
    const std::uint64_t reach = memoised.negative_reach;
    if (reach != kReachedByPositiveTerm && r < std::numeric_limits<double>::infinity()) {
        std::uint64_t reached_inside = 0;
        for (const Attribute item : items) {
            reached_inside +=
                negative_term(frequency, checked_at(counter_.supports(), item)) == r ? 1 : 0;
        }
        if (reached_inside >= reach) {
            r = bound_without_own_negatives(items, frequency);
        }
    }
    return own < r ? own : r;
}

double VarnicaProblem::bound(const VarnicaState& state) const {
    return bound(state.items, state.frequency, solver_scratch_);
}

double VarnicaProblem::bound(std::span<const Attribute> items, std::uint64_t frequency) const {
    return bound(items, frequency, solver_scratch_);
}

double VarnicaProblem::bound(std::span<const Attribute> items, std::uint64_t frequency,
                             SearchScratch& scratch) const {
    if (!tuning_.memoised_bound) {
        return reference_bound(items, frequency, scratch);
    }
    if (!own_negative_terms_) {
        return memoised_bound(frequency).value;
    }
    const std::span<const Attribute> last = scratch.bound.last_items;
    if (frequency == scratch.bound.last_frequency &&
        std::equal(items.begin(), items.end(), last.begin(), last.end()) &&
        !std::isnan(scratch.bound.last)) {
        return scratch.bound.last;
    }
    const double value = memoised_state_bound(items, frequency, scratch);
    scratch.bound.last_items = Itemset(items);
    scratch.bound.last_frequency = frequency;
    scratch.bound.last = value;
    return value;
}

std::vector<VarnicaState> VarnicaProblem::branch(const VarnicaState& state) const {
    return branch(state, std::numeric_limits<double>::infinity());
}

std::vector<VarnicaState> VarnicaProblem::branch(const VarnicaState& state,
                                                 double solver_threshold) const {
    std::vector<ChildCount> counts;
    count_children(state, solver_threshold, rule_set_threshold(), solver_scratch_, counts, nullptr);
    offer_child_rules_now(state, counts, {}, solver_threshold);
    if (!queues_children(state)) {
        counts.clear();
    }
    std::vector<VarnicaState> children;
    children.reserve(counts.size());
    for (const ChildCount& child : counts) {
        children.push_back(
            VarnicaState{Itemset::extended(state.items, child.attribute), child.frequency});
    }
    return children;
}

double VarnicaProblem::branch(const VarnicaState& state, double solver_threshold,
                              std::vector<VarnicaState>& children,
                              std::vector<double>& bounds) const {
    std::vector<ChildCount> counts;
    const double turn_bound = count_children(state, solver_threshold, rule_set_threshold(),
                                             solver_scratch_, counts, &bounds);
    offer_child_rules_now(state, counts, bounds, solver_threshold);
    if (!queues_children(state)) {
        counts.clear();
        bounds.clear();
    }
    children.clear();
    children.reserve(counts.size());
    for (const ChildCount& child : counts) {
        children.push_back(
            VarnicaState{Itemset::extended(state.items, child.attribute), child.frequency});
    }
    return turn_bound;
}

double VarnicaProblem::pruning_threshold(double solver_threshold) const {
    return order_free_
               ? pruning_threshold(solver_threshold, evaluator_.rule_set()->lock()->threshold())
               : solver_threshold;
}

double VarnicaProblem::pruning_threshold(double solver_threshold, double rule_set_threshold) const {
    if (!order_free_) {
        return solver_threshold;
    }
    // A threshold that is not a number replaces nothing.
    return rule_set_threshold < solver_threshold ? rule_set_threshold : solver_threshold;
}

// The solver's branching stands at the state's turn: the thresholds it is told and reads are
// those that `commit` would read.
void VarnicaProblem::offer_child_rules_now(const VarnicaState& state,
                                           std::span<const ChildCount> children,
                                           std::span<const double> bounds,
                                           double solver_threshold) const {
    if (!evaluator_.values_child_rules(state) || children.empty()) {
        return;
    }
    double rule_set_threshold = std::numeric_limits<double>::infinity();
    if (evaluator_.reads_rule_set_threshold()) {
        rule_set_threshold = evaluator_.rule_set()->lock()->threshold();
    }
    std::vector<ChildRule> rules;
    evaluator_.prepare_child_rules(state, children, bounds, solver_threshold, rule_set_threshold,
                                   solver_scratch_, rules);
    (void)evaluator_.offer_child_rules(state, rules, solver_threshold);
}

// Counting a root's children by its rows visits about its support times the mean row length,
// so a root of support at most n / 16 costs at most 1/64 of four passes over the data, and roots
// whose supports add up to 4n cost about four passes in all.
void VarnicaProblem::offer_pair_rules_ahead(double solver_threshold, const StopCheck& stop,
                                            std::size_t threads) {
    if (!evaluator_.values_pairs_at_root() || !tuning_.pair_rules_ahead || settings_.l_max < 2) {
        return;
    }
    const std::vector<std::uint64_t>& supports = counter_.supports();
    const std::uint64_t n = counter_.n_rows();
    std::vector<Attribute> cheap;
    for_each_root([&](const VarnicaState& root) {
        if (root.frequency != 0 && root.frequency <= n / 16) {
            cheap.push_back(root.items[0]);
        }
    });
    // The most frequent first, ties by attribute: the same order on every run.
    std::stable_sort(cheap.begin(), cheap.end(),
                     [&](Attribute a, Attribute b) { return supports[a] > supports[b]; });
    std::uint64_t spent = 0;
    std::size_t taken = 0;
    while (taken < cheap.size() && spent + supports[cheap[taken]] <= 4 * n) {
        spent += supports[cheap[taken]];
        ++taken;
    }
    cheap.resize(taken);
    // A source whose counts take a round trip hears them all at once.
    if (counter_.takes_forecasts() && !cheap.empty()) {
        CountForecast forecast;
        for (const Attribute a : cheap) {
            forecast.children_of.emplace_back(std::span<const Attribute>(&a, 1));
        }
        counter_.forecast(forecast);
    }
    if (threads <= 1 || counter_.takes_forecasts() || cheap.size() < 2) {
        RootAhead prepared;
        for (const Attribute a : cheap) {
            stop.poll();
            prepare_root_ahead(a, solver_threshold, evaluator_.rule_set()->lock()->threshold(),
                               solver_scratch_, prepared);
            if (commit_root_ahead(a, prepared, solver_threshold, solver_scratch_)) {
                evaluator_.mark_pair_rules_offered(a);
            }
        }
        return;
    }
    // The threads take the roots in turn, each offering a root's rules as soon as they are
    // valued, under the thresholds of that moment; the first failure (a stop included) is thrown
    // here once they have all finished.
    std::atomic<std::size_t> next{0};
    std::vector<char> offered(cheap.size(), 0);
    ThreadTeam team;
    const auto work = [&] {
        SearchScratch scratch = make_scratch();
        RootAhead prepared;
        for (std::size_t i = next++; i < cheap.size() && !team.failed(); i = next++) {
            stop.poll();
            prepare_root_ahead(cheap[i], solver_threshold,
                               evaluator_.rule_set()->lock()->threshold(), scratch, prepared);
            offered[i] = commit_root_ahead(cheap[i], prepared, solver_threshold, scratch) ? 1 : 0;
        }
    };
    try {
        for (std::size_t t = 1; t < std::min(threads, cheap.size()); ++t) {
            team.start(work);
        }
        work();
    } catch (...) {
        team.keep(std::current_exception());  // the others stop at their next root
    }
    team.join();
    for (std::size_t i = 0; i < cheap.size(); ++i) {
        if (offered[i] != 0) {
            evaluator_.mark_pair_rules_offered(cheap[i]);
        }
    }
}

// A root whose bound the threshold already fails is never expanded, nor a pair whose bound fails
// it queued: their rules cannot be retained, and valuing them would be wasted. (The extension's
// bound of a pair holds for the pair's own rules.)
void VarnicaProblem::prepare_root_ahead(Attribute root, double solver_threshold,
                                        double rule_set_threshold, SearchScratch& scratch,
                                        RootAhead& prepared) const {
    prepared.expanded = false;
    prepared.rules.clear();
    const VarnicaState state{Itemset(std::span<const Attribute>(&root, 1)),
                             checked_at(counter_.supports(), root)};
    const double threshold = pruning_threshold(solver_threshold, rule_set_threshold);
    if (bound(state.items, state.frequency, scratch) > threshold) {
        return;
    }
    std::vector<ChildCount> children;
    counter_.count_children(state.items, state.frequency, contains(lists_.consequent_only, root),
                            scratch.counts, children);
    std::vector<double> bounds;
    bounds.reserve(children.size());
    for (const ChildCount& child : children) {
        bounds.push_back(
            bound(Itemset::extended(state.items, child.attribute), child.frequency, scratch));
    }
    evaluator_.prepare_pair_rules_ahead(state, children, bounds, threshold, rule_set_threshold,
                                        scratch, prepared.rules);
    prepared.expanded = true;
}

// Under thresholds that only tighten, the root fails now where it failed when prepared; where
// it passes, the rules prepared are a superset of those it would value now, and the offers
// take those that pass now (see RuleEvaluator::offer_child_rules).
bool VarnicaProblem::commit_root_ahead(Attribute root, const RootAhead& prepared,
                                       double solver_threshold, SearchScratch& scratch) const {
    if (!prepared.expanded) {
        return false;
    }
    const VarnicaState state{Itemset(std::span<const Attribute>(&root, 1)),
                             checked_at(counter_.supports(), root)};
    const double threshold = pruning_threshold(solver_threshold);
    if (bound(state.items, state.frequency, scratch) > threshold) {
        return false;
    }
    (void)evaluator_.offer_child_rules(state, prepared.rules, threshold);
    return true;
}

bool VarnicaProblem::queues_children(const VarnicaState& state) const noexcept {
    if (evaluator_.values_leaves_at(state)) {
        return false;
    }
    return !evaluator_.values_pairs_at_root() || state.items.size() != 1 || settings_.l_max > 2;
}

std::optional<double> VarnicaProblem::evaluate(const VarnicaState& state) const {
    return evaluate(state, std::numeric_limits<double>::infinity());
}

std::optional<double> VarnicaProblem::evaluate(const VarnicaState& state,
                                               double solver_threshold) const {
    return evaluator_.evaluate(state, solver_threshold, solver_scratch_);
}

void VarnicaProblem::prepare(const VarnicaState& state, double solver_threshold,
                             double rule_set_threshold, SearchScratch& scratch,
                             StateWork& work) const {
    if (bounds_at_turn()) {
        // A state that its own counts drop needs no candidates.
        work.turn_bound = count_children(state, solver_threshold, rule_set_threshold, scratch,
                                         work.children, &work.child_bounds);
        work.candidates.clear();
        if (!(work.turn_bound > solver_threshold)) {
            evaluator_.prepare(state, solver_threshold, rule_set_threshold, scratch,
                               work.candidates);
        }
    } else {
        evaluator_.prepare(state, solver_threshold, rule_set_threshold, scratch, work.candidates);
        work.turn_bound = count_children(state, solver_threshold, rule_set_threshold, scratch,
                                         work.children, &work.child_bounds);
    }
    // A dropped state has no children, and no child rules either.
    evaluator_.prepare_child_rules(state, work.children, work.child_bounds, solver_threshold,
                                   rule_set_threshold, scratch, work.child_rules);
    if (!queues_children(state)) {
        work.children.clear();
        work.child_bounds.clear();
    }
}

void VarnicaProblem::forecast(const VarnicaState& state, CountForecast& forecast) const {
    const Itemset& items = state.items;
    const std::size_t m = items.size();
    if (m == 0) {
        return;
    }
    std::size_t consequent_only_count = 0;
    for (const Attribute item : items) {
        consequent_only_count += contains(lists_.consequent_only, item) ? 1 : 0;
    }
    const bool branches = m < settings_.l_max && consequent_only_count <= 1;
    if (branches) {
        forecast.children_of.push_back(items);
    }
    // The antecedents of the state's rules, items without one; under negative searches the
    // bound of a child c asks fr(items without one, plus c), all of which the children of
    // those antecedents give.
    const bool children_bounds = branches && own_negative_terms_ && m >= 2;
    if (m >= 3 || children_bounds) {
        std::vector<Attribute> smaller;
        // Without its last attribute the state is its parent, whose children made it.
        for (std::size_t left_out = 0; left_out + 1 < m; ++left_out) {
            smaller.clear();
            for (std::size_t i = 0; i < m; ++i) {
                if (i != left_out) {
                    smaller.push_back(items[i]);
                }
            }
            if (children_bounds) {
                forecast.children_of.emplace_back(smaller);
            } else {
                forecast.itemsets.emplace_back(smaller);
            }
        }
    }
    // Tested against every generalisation, a rule reads the frequency of every subset of its
    // itemset; those one smaller are asked above.
    constexpr std::size_t kMostForecastSubsets = 12;
    if (settings_.generalisations == Generalisations::all && m >= 4 && m <= kMostForecastSubsets) {
        const std::uint64_t full = (std::uint64_t{1} << m) - 1;
        for (std::uint64_t mask = 1; mask < full; ++mask) {
            const auto size = static_cast<std::size_t>(std::popcount(mask));
            if (size < 2 || size + 1 >= m) {
                continue;
            }
            Itemset subset;
            for (std::size_t i = 0; i < m; ++i) {
                if ((mask >> i) & 1U) {
                    subset.push_back(items[i]);
                }
            }
            forecast.itemsets.push_back(std::move(subset));
        }
    }
}

std::optional<double> VarnicaProblem::commit(const VarnicaState& state, const StateWork& work,
                                             double solver_threshold) const {
    const std::optional<double> value = evaluator_.commit(state, work.candidates, solver_threshold);
    (void)evaluator_.offer_child_rules(state, work.child_rules, solver_threshold);
    return value;
}

namespace {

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

double VarnicaProblem::rule_set_threshold() const {
    return evaluator_.reads_rule_set_threshold() ? evaluator_.rule_set()->lock()->threshold()
                                                 : std::numeric_limits<double>::infinity();
}

double VarnicaProblem::count_children(const VarnicaState& state, double solver_threshold,
                                      double rule_set_threshold, SearchScratch& scratch,
                                      std::vector<ChildCount>& children,
                                      std::vector<double>* bounds) const {
    constexpr double kNoTurnBound = -std::numeric_limits<double>::infinity();
    constexpr double kNoDrop = std::numeric_limits<double>::infinity();
    children.clear();
    if (bounds != nullptr) {
        bounds->clear();
    }
    const Itemset& items = state.items;
    if (items.empty() || items.size() >= settings_.l_max) {
        return kNoTurnBound;
    }
    std::size_t consequent_only_count = 0;
    for (const Attribute item : items) {
        consequent_only_count += contains(lists_.consequent_only, item) ? 1 : 0;
    }
    if (consequent_only_count > 1) {
        return kNoTurnBound;
    }
    const bool prunes =
        tuning_.incremental_frequency && tuning_.prune_children && tuning_.memoised_bound;
    // Leaves valued at this state need no bound of their own where their valuation skips each
    // rule whose extreme table fails the thresholds (the very terms of the bound) before
    // anything else; nor, then, the later terms that only children's bounds read. Those too
    // rare to pass are left out, so where their pairs show them to be that rare they need not
    // be counted either.
    const bool unbounded_leaves =
        order_free_ && evaluator_.values_leaves_at(state) && evaluator_.skips_by_extreme_table();
    const bool leaves_out_rare = unbounded_leaves && prunes && counter_.leaves_out_by_pairs() &&
                                 marks_rare_children(solver_threshold);
    const std::uint64_t least_frequency =
        leaves_out_rare ? least_passing_frequency(solver_threshold, scratch) : 0;
    // Nor need the leaves whose every rule their pairs and this state's counts show to be
    // unwanted (they would offer nothing); the thresholds only tighten until the leaves are
    // valued, so those rules are unwanted then too.
    std::vector<ChildCount>& uncounted = scratch.order_free.uncounted_leaves;
    uncounted.clear();
    const double unwanted = evaluator_.unwanted_above(solver_threshold, rule_set_threshold);
    std::optional<LeafParent> parent;
    std::optional<UnwantedLeaves> filter;
    if (leaves_out_rare && tuning_.unwanted_leaves_uncounted &&
        unwanted < std::numeric_limits<double>::infinity() && counter_.pair_table() != nullptr) {
        parent.emplace(evaluator_.leaf_parent(state, scratch));
        filter.emplace(evaluator_, *parent, *counter_.pair_table(), unwanted, scratch);
    }
    counter_.count_children(items, state.frequency, consequent_only_count == 1, scratch.counts,
                            children, least_frequency, filter ? &*filter : nullptr);

    if (order_free_) {
        // The children too rare to pass stay in the list, where they take their places in the
        // visits of their siblings' bounds (which must not depend on the threshold), but none of
        // their terms is made. The rare leaves left out uncounted would give no term either, and
        // where no visit is limited (a state's own bound) their places are not missed.
        std::vector<std::uint8_t>& rare = scratch.order_free.rare_children;
        const bool cut = prunes && mark_rare_children(children, solver_threshold, rare);
        const bool left_out = least_frequency > settings_.min_fr || !uncounted.empty();
        std::vector<double>* const later_terms = tuning_.generalisation_bound && !unbounded_leaves
                                                     ? &scratch.order_free.later_terms
                                                     : nullptr;
        order_free_->least_later_terms(items, state.frequency, children,
                                       scratch.order_free.later_least, later_terms, rare);
        double turn_bound = order_free_state_bound(state, children, rare, scratch);
        if (turn_bound > solver_threshold) {
            // The bound that fails is given as it is without the cut, for every threshold.
            if (left_out) {
                counter_.count_children(items, state.frequency, consequent_only_count == 1,
                                        scratch.counts, children);
            }
            if (cut || left_out) {
                order_free_->least_later_terms(items, state.frequency, children,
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
                return !(order_free_->later_term_at(leaf.attribute, leaf.frequency) >=
                         turn_bound + margin);
            })) {
            counter_.count_children(items, state.frequency, consequent_only_count == 1,
                                    scratch.counts, children, least_frequency);
            (void)mark_rare_children(children, solver_threshold, rare);
            order_free_->least_later_terms(items, state.frequency, children,
                                           scratch.order_free.later_least, later_terms, rare);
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
        if (tuning_.generalisation_bound) {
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

    // On sparse data most children are rare itemsets whose bound the solver rejects at once;
    // leaving them out saves building each of them and asking its bound a second time. The
    // bound is the very one that the solver itself asks (memoised by frequency, and under
    // negative searches remembered for the child last bounded), so exactly the children that
    // the solver would keep are built.
    if (prunes) {
        std::erase_if(children, [&](const ChildCount& child) {
            const double child_bound =
                own_negative_terms_
                    ? bound(Itemset::extended(items, child.attribute), child.frequency, scratch)
                    : memoised_bound(child.frequency).value;
            return child_bound > solver_threshold;
        });
    }
    if (bounds != nullptr) {
        bounds->reserve(children.size());
        for (const ChildCount& child : children) {
            bounds->push_back(
                bound(Itemset::extended(items, child.attribute), child.frequency, scratch));
        }
    }
    return kNoTurnBound;
}

bool VarnicaProblem::marks_rare_children(double threshold) const noexcept {
    // A child of no rows takes co-occurrence 0, which the order-free terms treat apart; and
    // under negative searches the terms take other counts than the child's frequency.
    return tuning_.frequency_cutoff && !seeks_negative(settings_.t_type) && settings_.min_fr != 0 &&
           threshold < std::numeric_limits<double>::infinity();
}

// Bisection over the frequencies, with the bound only improving as the frequency grows: the
// frequency returned is one above a frequency whose bound fails by the margin, so that every
// lower frequency's bound fails too, however its last bits were rounded.
std::uint64_t VarnicaProblem::least_passing_frequency(double threshold,
                                                      SearchScratch& scratch) const {
    if (threshold == scratch.order_free.least_passing_threshold) {
        return scratch.order_free.least_passing_frequency;
    }
    const double margin = 1e-9 * (1.0 + std::fabs(threshold));
    // Not a number compares false and passes.
    const auto fails = [&](std::uint64_t frequency) {
        return memoised_bound(frequency).value > threshold + margin;
    };
    std::uint64_t least = settings_.min_fr;
    if (fails(least)) {
        std::uint64_t failing = least;                  // fails
        std::uint64_t passing = counter_.n_rows() + 1;  // taken to pass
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
bool VarnicaProblem::mark_rare_children(std::span<const ChildCount> children, double threshold,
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
    if (children.empty() || !(memoised_bound(least_frequency).value > threshold)) {
        return false;
    }
    rare.resize(children.size());
    bool any = false;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const bool fails = memoised_bound(children[i].frequency).value > threshold;
        rare[i] = fails ? 1 : 0;
        any = any || fails;
    }
    if (!any) {
        rare.clear();
    }
    return any;
}

double VarnicaProblem::order_free_state_bound(const VarnicaState& state,
                                              std::span<const ChildCount> children,
                                              std::span<const std::uint8_t> rare,
                                              SearchScratch& scratch) const {
    const Itemset& items = state.items;
    std::vector<std::uint64_t>& antecedents = scratch.order_free.child_antecedent_frequencies;
    antecedents.clear();
    if (seeks_negative(settings_.t_type) && items.size() > 1) {
        for (std::size_t p = 0; p < items.size(); ++p) {
            antecedents.push_back(negative_antecedent_bound(items, p, scratch));
        }
    }
    return order_free_->state_bound(items, state.frequency, children,
                                    scratch.order_free.later_least, antecedents,
                                    order_free_floor(state.frequency), rare);
}

double VarnicaProblem::order_free_floor(std::uint64_t frequency) const {
    return tuning_.memoised_bound && frequency != 0 ? memoised_bound(frequency).value
                                                    : -std::numeric_limits<double>::infinity();
}

GeneralisationValues VarnicaProblem::generalisation_values(const VarnicaState& state,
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
            antecedents.push_back(negative_antecedent_bound(items, p, scratch));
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

void VarnicaProblem::order_free_child_bounds(
    const VarnicaState& state, std::span<const ChildCount> children, double dropped_above,
    std::span<const std::uint8_t> rare, const GeneralisationValues* values, SearchScratch& scratch,
    std::vector<double>& bounds) const {
    bounds.clear();
    bounds.reserve(children.size());
    const Itemset& items = state.items;
    const bool negative = seeks_negative(settings_.t_type);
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
                antecedents.push_back(negative_antecedent_bound(child_items, p, scratch));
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
        bounds.push_back(order_free_->child_bound(ChildBoundQuery{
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

std::size_t VarnicaProblem::memo_bytes() const {
    const auto vector_bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    return counter_.memo_bytes() + evaluator_.memo_bytes() + solver_scratch_.bytes() +
           bound_memo_.bytes() + vector_bytes(distinct_supports_) +
           vector_bytes(distinct_support_counts_) + vector_bytes(later_supports_max_);
}

void VarnicaProblem::count_memory() const {
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
    const auto vector_bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    counter_.count_memory();
    evaluator_.count_memory();
    VARNICA_COUNT(other_memo_bytes,
                  solver_scratch_.bytes() + bound_memo_.bytes() + vector_bytes(distinct_supports_) +
                      vector_bytes(distinct_support_counts_) + vector_bytes(later_supports_max_));
#endif
}

}  // namespace varnica
