#include "rules/varnica_problem.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/search_stats.hpp"
#include "rules/list_membership.hpp"

namespace varnica {

namespace {

// 2^16 slots of 32 bytes: 2 MiB, which stays in the outer caches.
constexpr unsigned kMeasureMemoBits = 16;
// A table of every pair frequency: at most 2048^2 counts of 4 bytes, 16 MiB.
constexpr std::uint64_t kMostColumnsForPairs = 2048;
// In the bound memo's reach: the least term at the frequency is a positive one.
constexpr std::uint64_t kReachedByPositiveTerm = ~std::uint64_t{0};

}  // namespace

VarnicaProblem::VarnicaProblem(TransactionStore matrix, Measures measures, SharedRuleSet rule_set,
                               VarnicaSettings settings, SearchTuning tuning)
    : matrix_(std::move(matrix)),
      measures_(std::move(measures)),
      settings_(std::move(settings)),
      lists_{AttributeSet(settings_.required_consequents, matrix_.n_cols),
             AttributeSet(settings_.excluded_consequents, matrix_.n_cols),
             AttributeSet(settings_.excluded_attributes, matrix_.n_cols),
             ConstraintSet(settings_.constraints, matrix_.n_cols),
             AttributeSet(settings_.consequent_only, matrix_.n_cols)},
      tuning_(tuning),
      rule_set_(std::move(rule_set)) {
    // A repeated support gives the very same terms as its first appearance, which cannot be
    // strictly below the running minimum by then; skipping it leaves the bound's bits as
    // they are.
    std::unordered_map<std::uint64_t, std::size_t> position_of_support;
    for (const std::uint64_t support : matrix_.supports) {
        const auto [at, added] =
            position_of_support.try_emplace(support, distinct_supports_.size());
        if (added) {
            distinct_supports_.push_back(support);
            distinct_support_counts_.push_back(0);
        }
        ++distinct_support_counts_[at->second];
    }
    later_supports_max_.assign(matrix_.supports.size(), 0);
    for (std::size_t a = matrix_.supports.size(); a-- > 1;) {
        later_supports_max_[a - 1] = std::max(later_supports_max_[a], matrix_.supports[a]);
    }
    // An attribute of lower support can be in no child: counting it would change nothing.
    for (Attribute a = 0; a < matrix_.n_cols; ++a) {
        if (matrix_.supports[static_cast<std::size_t>(a)] >= settings_.min_fr) {
            frequent_attributes_.push_back(a);
        }
    }
    counts_by_rows_ = tuning_.incremental_frequency &&
                      tuning_.child_counting != ChildCounting::by_columns &&
                      matrix_.has_row_lists();
    own_negative_terms_ = tuning_.memoised_bound && seeks_negative(settings_.t_type);
    if (tuning_.memoised_bound) {
        bound_memo_ = BoundMemo(static_cast<std::size_t>(matrix_.n_rows) + 1, own_negative_terms_);
    }
    if (own_negative_terms_ && tuning_.incremental_frequency && settings_.l_max >= 3 &&
        matrix_.n_rows <= std::numeric_limits<std::uint32_t>::max()) {
        if (matrix_.n_cols <= kMostColumnsForPairs) {
            count_pairs();
        } else if (counts_by_rows_) {
            // Too wide for a table of every pair: each attribute's pairs are counted from its
            // rows when first asked, and kept as a sorted list of the partners met.
            pair_lists_ = PairLists(static_cast<std::size_t>(matrix_.n_cols));
        }
    }
    scratch_ = make_scratch();
}

SearchScratch VarnicaProblem::make_scratch() const {
    SearchScratch scratch;
    if (tuning_.measure_memo && is_fisher(settings_.measure_type)) {
        scratch.measure_memo.resize(std::size_t{1} << kMeasureMemoBits);
    }
    if (counts_by_rows_) {
        scratch.child_counts.assign(static_cast<std::size_t>(matrix_.n_cols), 0);
    }
    if (!pair_lists_.empty()) {
        scratch.pair_counts.assign(static_cast<std::size_t>(matrix_.n_cols), 0);
    }
    return scratch;
}

std::uint64_t VarnicaProblem::pair_frequency(Attribute first, Attribute second,
                                             SearchScratch& scratch) const {
    const auto fill = [&](std::vector<PairCount>& list) {
        std::vector<Attribute>& touched = scratch.pair_touched;
        std::vector<std::uint64_t>& counts = scratch.pair_counts;
        touched.clear();
        matrix_.count_attributes_after(matrix_.column(first), first, counts, touched);
        std::sort(touched.begin(), touched.end());
        list.reserve(touched.size());
        for (const Attribute b : touched) {
            list.push_back(PairCount{b, static_cast<std::uint32_t>(std::exchange(counts[b], 0))});
        }
    };
    const std::vector<PairCount>& list = pair_lists_.get(first, fill);
    const auto found = std::lower_bound(
        list.begin(), list.end(), second,
        [](const PairCount& entry, Attribute attribute) { return entry.partner < attribute; });
    return found != list.end() && found->partner == second ? found->frequency : 0;
}

// The bound of every candidate child of three attributes needs two pair frequencies; on sparse
// data those were most of a negative search (a hash probe each, far outside the caches, or an
// intersection of two whole columns). All pairs are counted once instead, from the store's rows
// or its columns, whichever costs less (the same estimates as for branching). Either way each
// count is the exact number of rows holding both attributes.
void VarnicaProblem::count_pairs() {
    const auto width = static_cast<std::size_t>(matrix_.n_cols);
    pair_frequencies_.assign(width * width, 0);
    const double row_length = matrix_.mean_row_length();
    const double row_cost =
        static_cast<double>(matrix_.n_rows) * row_length * (96.0 + 4.0 * row_length);
    double column_cost = 0.0;
    for (Attribute a = 0; a < matrix_.n_cols; ++a) {
        column_cost += matrix_.column_count_cost(matrix_.column(a), matrix_.supports[a], a + 1);
    }
    if (counts_by_rows_ && row_cost < column_cost) {
        std::vector<std::uint64_t> counts(width, 0);
        std::vector<Attribute> touched;
        for (Attribute a = 0; a < matrix_.n_cols; ++a) {
            touched.clear();
            matrix_.count_attributes_after(matrix_.column(a), a, counts, touched);
            for (const Attribute b : touched) {
                pair_frequencies_[a * width + b] =
                    static_cast<std::uint32_t>(std::exchange(counts[b], 0));
            }
        }
        return;
    }
    for (Attribute a = 0; a < matrix_.n_cols; ++a) {
        const RowSet rows = matrix_.column(a);
        for (Attribute b = a + 1; b < matrix_.n_cols; ++b) {
            pair_frequencies_[a * width + b] =
                static_cast<std::uint32_t>(matrix_.count_in(rows, b));
        }
    }
}

std::vector<VarnicaState> VarnicaProblem::initial_states() const {
    std::vector<VarnicaState> roots;
    for (Attribute a = 0; a < matrix_.n_cols; ++a) {
        if (contains(lists_.excluded_attributes, a)) {
            continue;
        }
        const std::uint64_t frequency = checked_at(matrix_.supports, a);
        if (frequency >= settings_.min_fr) {
            roots.push_back(VarnicaState{{a}, frequency});
        }
    }
    return roots;
}

double VarnicaProblem::positive_term(std::uint64_t frequency, std::uint64_t support) const {
    // A positive rule below a state of this frequency has fr(XA) <= min(frequency, support),
    // and its best table has fr(X) = fr(XA): with frequency > support that table is the one of
    // margins (support, support), which beats the one of margins (frequency, support).
    return measures_.bound(settings_.measure_type, std::min(frequency, support), support,
                           matrix_.n_rows);
}

double VarnicaProblem::negative_term(std::uint64_t antecedent_frequency,
                                     std::uint64_t support) const {
    // The best table of a negative rule has every antecedent row without the consequent.
    const std::uint64_t n = matrix_.n_rows;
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
        return checked_at(matrix_.supports, items[1 - position]);
    }
    std::vector<Attribute>& antecedent = scratch.bound_antecedent;
    antecedent.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != position) {
            antecedent.push_back(items[i]);
        }
    }
    if (!tuning_.incremental_frequency) {
        return matrix_.frequency(antecedent);
    }
    if (antecedent.size() == 2 && !pair_frequencies_.empty()) {
        return pair_frequencies_[antecedent[0] * matrix_.n_cols + antecedent[1]];
    }
    if (antecedent.size() == 2 && !pair_lists_.empty()) {
        return pair_frequency(antecedent[0], antecedent[1], scratch);
    }
    // The state's own rules take these very antecedents, so the memo that `evaluate` reads
    // is filled here first. A branch's rows stay in the scratch's rows; this count has its own.
    const ItemsWithout key{items, position};
    const std::uint64_t hash = itemset_hash(key, false);
    if (const std::optional<std::uint64_t> known = antecedent_memo_.find(hash, key)) {
        return *known;
    }
    const std::uint64_t frequency = matrix_.frequency(antecedent, scratch.bound_rows);
    VARNICA_COUNT(antecedent_counts, 1);
    antecedent_memo_.insert(hash, key, frequency);
    return frequency;
}

double VarnicaProblem::reference_bound(std::span<const Attribute> items, std::uint64_t frequency,
                                       SearchScratch& scratch) const {
    const bool positive = seeks_positive(settings_.t_type);
    const bool negative = seeks_negative(settings_.t_type);
    double r = std::numeric_limits<double>::infinity();
    // A term that is not a number never replaces r: `<` is false for it.
    for (Attribute a = 0; a < matrix_.n_cols; ++a) {
        const std::uint64_t support = checked_at(matrix_.supports, a);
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
            own += matrix_.supports[item] == support ? 1 : 0;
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
                                       matrix_.supports[items[position]]);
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
                negative_term(frequency, checked_at(matrix_.supports, item)) == r ? 1 : 0;
        }
        if (reached_inside >= reach) {
            r = bound_without_own_negatives(items, frequency);
        }
    }
    return own < r ? own : r;
}

double VarnicaProblem::bound(const VarnicaState& state) const {
    return bound(state.items, state.frequency, scratch_);
}

double VarnicaProblem::bound(std::span<const Attribute> items, std::uint64_t frequency) const {
    return bound(items, frequency, scratch_);
}

double VarnicaProblem::bound(std::span<const Attribute> items, std::uint64_t frequency,
                             SearchScratch& scratch) const {
    if (!tuning_.memoised_bound) {
        return reference_bound(items, frequency, scratch);
    }
    if (!own_negative_terms_) {
        return memoised_bound(frequency).value;
    }
    const std::span<const Attribute> last = scratch.last_bound_items;
    if (frequency == scratch.last_bound_frequency &&
        std::equal(items.begin(), items.end(), last.begin(), last.end()) &&
        !std::isnan(scratch.last_bound)) {
        return scratch.last_bound;
    }
    const double value = memoised_state_bound(items, frequency, scratch);
    scratch.last_bound_items = Itemset(items);
    scratch.last_bound_frequency = frequency;
    scratch.last_bound = value;
    return value;
}

std::vector<VarnicaState> VarnicaProblem::branch(const VarnicaState& state) const {
    return branch(state, std::numeric_limits<double>::infinity());
}

std::vector<VarnicaState> VarnicaProblem::branch(const VarnicaState& state,
                                                 double solver_threshold) const {
    std::vector<ChildCount> counts;
    count_children(state, solver_threshold, scratch_, counts);
    std::vector<VarnicaState> children;
    children.reserve(counts.size());
    for (const ChildCount& child : counts) {
        children.push_back(
            VarnicaState{Itemset::extended(state.items, child.attribute), child.frequency});
    }
    return children;
}

void VarnicaProblem::count_children(const VarnicaState& state, double solver_threshold,
                                    SearchScratch& scratch,
                                    std::vector<ChildCount>& children) const {
    children.clear();
    const Itemset& items = state.items;
    if (items.empty() || items.size() >= settings_.l_max) {
        return;
    }
    std::size_t consequent_only_count = 0;
    for (const Attribute item : items) {
        consequent_only_count += contains(lists_.consequent_only, item) ? 1 : 0;
    }
    if (consequent_only_count > 1) {
        return;
    }

    const Attribute first_candidate = items.back() + 1;
    const auto skipped = [&](Attribute a) {
        return contains(lists_.excluded_attributes, a) ||
               (consequent_only_count == 1 && contains(lists_.consequent_only, a));
    };

    if (!tuning_.incremental_frequency) {
        for (Attribute a = first_candidate; a < matrix_.n_cols; ++a) {
            if (skipped(a)) {
                continue;
            }
            const std::uint64_t frequency = matrix_.frequency(Itemset::extended(items, a));
            if (frequency >= settings_.min_fr) {
                children.push_back(ChildCount{a, frequency});
            }
        }
        return;
    }

    // On sparse data most children are rare itemsets whose bound the solver rejects at once;
    // leaving them out saves building each of them and asking its bound a second time. The
    // bound is the very one that the solver itself asks (memoised by frequency, and under
    // negative searches remembered for the child last bounded), so exactly the children that
    // the solver would keep are built.
    const bool pruning = tuning_.prune_children && tuning_.memoised_bound;
    const auto add_child = [&](Attribute a, std::uint64_t frequency) {
        if (frequency < settings_.min_fr) {
            return;
        }
        if (pruning) {
            const double child_bound = own_negative_terms_
                                           ? bound(Itemset::extended(items, a), frequency, scratch)
                                           : memoised_bound(frequency).value;
            if (child_bound > solver_threshold) {
                return;
            }
        }
        children.push_back(ChildCount{a, frequency});
    };

    // The state's rows are intersected once; then either each candidate's column is counted
    // against them, or the attributes of those rows are counted, whichever is estimated to
    // cost less. An AND-and-count streams through words; counting a row jumps to its list and
    // to a counter per entry, which measured at some 100 word steps per row of 10 entries, a
    // few per further entry, once the lists outgrow the caches.
    const RowSet rows = matrix_.rows_of(items, scratch.rows);
    const std::uint64_t candidates = matrix_.n_cols - first_candidate;
    const bool by_rows =
        counts_by_rows_ &&
        (tuning_.child_counting == ChildCounting::by_rows ||
         static_cast<double>(state.frequency) * (96.0 + 4.0 * matrix_.mean_row_length()) <
             matrix_.column_count_cost(rows, state.frequency, first_candidate));
    if (by_rows) {
        const std::span<std::uint64_t> counts(scratch.child_counts);
        std::vector<Attribute>& touched = scratch.touched;
        touched.clear();
        matrix_.count_attributes_after(rows, items.back(), counts, touched);
        // With min_fr >= 1 only attributes met in the state's rows can be children; sorting
        // them pays when they are few among the candidates.
        if (settings_.min_fr == 0 || touched.size() * 16 >= candidates) {
            for (Attribute a = first_candidate; a < matrix_.n_cols; ++a) {
                const std::uint64_t frequency = std::exchange(counts[a], 0);
                if (!skipped(a)) {
                    add_child(a, frequency);
                }
            }
            return;
        }
        std::sort(touched.begin(), touched.end());
        children.reserve(touched.size());
        for (const Attribute a : touched) {
            const std::uint64_t frequency = std::exchange(counts[a], 0);
            if (!skipped(a)) {
                add_child(a, frequency);
            }
        }
        return;
    }
    for (auto it = std::lower_bound(frequent_attributes_.begin(), frequent_attributes_.end(),
                                    first_candidate);
         it != frequent_attributes_.end(); ++it) {
        if (!skipped(*it)) {
            add_child(*it, matrix_.count_in(rows, *it));
        }
    }
}

// On dense data a deep search meets the same (fr(XA), fr(X), fr(A)) again and again (about a
// quarter of the Fisher values of connect and chess at l_max 4 are repeats), and a Fisher tail
// there runs to hundreds of exponentials. The value is a function of the three counts and n
// alone, so a remembered value has the bits a fresh computation would give.
double VarnicaProblem::remembered_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                                          std::uint64_t frequency_a, SearchScratch& scratch) const {
    const std::uint64_t n = matrix_.n_rows;
    std::vector<RememberedMeasure>& memo = scratch.measure_memo;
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

double VarnicaProblem::get_measure(std::uint64_t frequency_xa, std::uint64_t frequency_x,
                                   std::uint64_t frequency_a, std::uint64_t n) const {
    return varnica::get_measure(settings_.measure_type, measures_, frequency_xa, frequency_x,
                                frequency_a, n);
}

void VarnicaProblem::count_memory() const {
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
    const auto vector_bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    VARNICA_COUNT(matrix_bytes, matrix_.column_bytes());
    VARNICA_COUNT(row_list_bytes, matrix_.row_list_bytes());
    VARNICA_COUNT(cache_bytes, cache_.bytes());
    VARNICA_COUNT(antecedent_memo_bytes, antecedent_memo_.bytes());
    VARNICA_COUNT(other_memo_bytes,
                  scratch_.bytes() + bound_memo_.bytes() + vector_bytes(distinct_supports_) +
                      vector_bytes(distinct_support_counts_) + vector_bytes(later_supports_max_) +
                      vector_bytes(frequent_attributes_) + vector_bytes(pair_frequencies_) +
                      pair_lists_.bytes());
#endif
}

}  // namespace varnica
