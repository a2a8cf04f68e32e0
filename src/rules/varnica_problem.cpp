#include "rules/varnica_problem.hpp"

#include "rules/order_free_branching.hpp"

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
        order_free_ = std::make_unique<const OrderFreeBranching>(*this);
    }
    solver_scratch_ = make_scratch();
}

VarnicaProblem::~VarnicaProblem() = default;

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

double VarnicaProblem::rule_set_threshold() const {
    return evaluator_.reads_rule_set_threshold() ? evaluator_.rule_set()->lock()->threshold()
                                                 : std::numeric_limits<double>::infinity();
}

double VarnicaProblem::count_children(const VarnicaState& state, double solver_threshold,
                                      double rule_set_threshold, SearchScratch& scratch,
                                      std::vector<ChildCount>& children,
                                      std::vector<double>* bounds) const {
    constexpr double kNoTurnBound = -std::numeric_limits<double>::infinity();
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
    if (order_free_) {
        return order_free_->count_children(state, consequent_only_count == 1, prunes,
                                           solver_threshold, rule_set_threshold, scratch, children,
                                           bounds);
    }
    counter_.count_children(items, state.frequency, consequent_only_count == 1, scratch.counts,
                            children);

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
