#include "rules/varnica_problem.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/search_stats.hpp"
#include "rules/list_membership.hpp"

namespace varnica {

namespace {

// 2^16 slots of 32 bytes: 2 MiB, which stays in the outer caches.
constexpr unsigned kMeasureMemoBits = 16;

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
    std::unordered_set<std::uint64_t> seen;
    for (const std::uint64_t support : matrix_.supports) {
        if (seen.insert(support).second) {
            distinct_supports_.push_back(support);
        }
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
    if (tuning_.memoised_bound) {
        bound_memo_ = BoundMemo(static_cast<std::size_t>(matrix_.n_rows) + 1);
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
    return scratch;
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

double VarnicaProblem::bound_over(std::uint64_t frequency, bool distinct_supports_only) const {
    const bool positive = seeks_positive(settings_.t_type);
    const bool negative = seeks_negative(settings_.t_type);
    const std::uint64_t n = matrix_.n_rows;
    const std::vector<std::uint64_t>& supports =
        distinct_supports_only ? distinct_supports_ : matrix_.supports;
    double r = std::numeric_limits<double>::infinity();
    // A term that is not a number never replaces r: `<` is false for it.
    for (const std::uint64_t support : supports) {
        if (positive) {
            // A positive rule below this state has fr(XA) <= min(frequency, support), and its
            // best table has fr(X) = fr(XA): with frequency > support that table is the one of
            // margins (support, support), which beats the one of margins (frequency, support).
            const double b =
                measures_.bound(settings_.measure_type, std::min(frequency, support), support, n);
            if (b < r) {
                r = b;
            }
        }
        if (negative) {
            // The same holds of X -> not A, whose table is that of X -> A's complement; the
            // extension's bound leaves out this step, and only the test against every
            // generalisation, which must not miss a rule, takes it.
            const std::uint64_t absent = n - support;
            const std::uint64_t co_occurrence = settings_.generalisations == Generalisations::all
                                                    ? std::min(frequency, absent)
                                                    : frequency;
            const double b = measures_.bound(settings_.measure_type, co_occurrence, absent, n);
            if (b < r) {
                r = b;
            }
        }
    }
    return r;
}

double VarnicaProblem::bound(const VarnicaState& state) const {
    return bound(state, scratch_);
}

double VarnicaProblem::bound(const VarnicaState& state, SearchScratch& scratch) const {
    const double by_frequency = bound(state.frequency, scratch);
    if (settings_.generalisations == Generalisations::cached || !seeks_negative(settings_.t_type)) {
        return by_frequency;
    }
    const double own = own_negative_bound(state, scratch);
    return own < by_frequency ? own : by_frequency;
}

// The memo is indexed by the frequency itself (0..n), with a NaN for "not yet": the bound is
// never NaN, as it starts at +inf and only a term below it replaces it. One array read
// replaces a hash-map lookup that every child of every state made, some of them twice.
double VarnicaProblem::bound(std::uint64_t frequency, SearchScratch& /*scratch*/) const {
    if (!tuning_.memoised_bound) {
        return bound_over(frequency, false);
    }
    const bool memoised = frequency < bound_memo_.size();
    if (memoised) {
        const double known = bound_memo_.get(static_cast<std::size_t>(frequency));
        if (!std::isnan(known)) {
            return known;
        }
    }
    const double value = bound_over(frequency, true);
    VARNICA_COUNT(bounds_computed, 1);
    if (memoised) {
        bound_memo_.set(static_cast<std::size_t>(frequency), value);
    }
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
    // bound is the memoised function of the frequency that the solver itself asks, so exactly
    // the children that the solver would keep are built.
    // A bound that also counts the child's own negative rules needs its items; those children
    // are left to the solver.
    const bool pruning =
        tuning_.prune_children && tuning_.memoised_bound &&
        (settings_.generalisations == Generalisations::cached || !seeks_negative(settings_.t_type));
    const auto add_child = [&](Attribute a, std::uint64_t frequency) {
        if (frequency < settings_.min_fr) {
            return;
        }
        if (pruning && bound(frequency, scratch) > solver_threshold) {
            return;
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
    VARNICA_COUNT(other_memo_bytes, scratch_.bytes() + bound_memo_.bytes() +
                                        vector_bytes(distinct_supports_) +
                                        vector_bytes(frequent_attributes_));
#endif
}

}  // namespace varnica
