#include "rules/child_counter.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/search_stats.hpp"

namespace varnica {

namespace {

// A table of every pair frequency: at most 2048^2 counts of 4 bytes, 16 MiB.
constexpr std::uint64_t kMostColumnsForPairs = 2048;
// The word steps (see row_count_cost) of counting it, at most, where it only bounds children:
// some tens of milliseconds (connect's take 7 million).
constexpr double kMostStepsForPairBounds = 64.0e6;

// The estimated word steps of counting `rows` attributes by rows: counting a row jumps to its
// list and to a counter per entry, which measured at some 100 word steps per row of 10 entries,
// a few per further entry, once the lists outgrow the caches. An AND-and-count streams
// through words instead (TransactionStore::column_count_cost).
double row_count_cost(double rows, double row_length) {
    return rows * (96.0 + 4.0 * row_length);
}

// Distinct attributes below `end` into ascending order, by a stable counting sort on each digit
// of kSortDigitBits bits from the lowest: time linear in their number where a comparison sort
// takes some twenty steps each. A state of a few thousand rows on data of millions of attributes
// meets some 10^5 of them, and ordering them cost several times their counting.
constexpr unsigned kSortDigitBits = 12;
constexpr std::size_t kLeastForDigitSort = 512;

void sort_attributes(std::vector<Attribute>& ids, std::vector<Attribute>& buffer, Attribute end) {
    if (ids.size() < kLeastForDigitSort) {
        std::sort(ids.begin(), ids.end());
        return;
    }
    constexpr std::size_t kBuckets = std::size_t{1} << kSortDigitBits;
    std::vector<std::size_t> starts(kBuckets);
    buffer.resize(ids.size());
    for (unsigned shift = 0; shift < 64 && (end - 1) >> shift != 0; shift += kSortDigitBits) {
        std::fill(starts.begin(), starts.end(), 0);
        for (const Attribute a : ids) {
            ++starts[(a >> shift) & (kBuckets - 1)];
        }
        std::size_t at = 0;
        for (std::size_t& start : starts) {
            at += std::exchange(start, at);
        }
        for (const Attribute a : ids) {
            buffer[starts[(a >> shift) & (kBuckets - 1)]++] = a;
        }
        ids.swap(buffer);
    }
}

}  // namespace

ChildCandidates::ChildCandidates(const std::vector<std::uint64_t>& supports, std::uint64_t min_fr,
                                 const ListMembership& lists)
    : min_fr(min_fr), excluded(lists.excluded_attributes), consequent_only(lists.consequent_only) {
    // An attribute of lower support can be in no child: counting it would change nothing.
    frequent.reserve(static_cast<std::size_t>(
        std::count_if(supports.begin(), supports.end(),
                      [min_fr](std::uint64_t support) { return support >= min_fr; })));
    for (Attribute a = 0; a < supports.size(); ++a) {
        if (supports[static_cast<std::size_t>(a)] >= min_fr) {
            frequent.push_back(a);
        }
    }
}

StoreCounts::StoreCounts(TransactionStore store, SearchTuning tuning)
    : CountSource(store.n_rows),
      store_(std::move(store)),
      tuning_(tuning),
      counts_by_rows_(tuning.incremental_frequency &&
                      tuning.child_counting != ChildCounting::by_columns && store_.has_row_lists()),
      narrow_counts_(store_.n_rows < std::numeric_limits<std::uint32_t>::max()) {
    use_supports(store_.supports);
}

void StoreCounts::count_children(const ChildQuery& query, CountScratch& scratch,
                                 std::vector<ChildCount>& children) const {
    children.clear();
    const std::span<const Attribute> items = query.items;
    const ChildCandidates& candidates = query.candidates;
    const Attribute first_candidate = items.back() + 1;
    const auto add_child = [&](Attribute a, std::uint64_t frequency) {
        if (frequency >= candidates.min_fr && !candidates.skipped(a, query.holds_consequent_only)) {
            children.push_back(ChildCount{a, frequency});
        }
    };

    if (!tuning_.incremental_frequency) {
        std::vector<Attribute> child(items.begin(), items.end());
        child.push_back(0);
        for (Attribute a = first_candidate; a < store_.n_cols; ++a) {
            if (candidates.skipped(a, query.holds_consequent_only)) {
                continue;
            }
            child.back() = a;
            add_child(a, store_.frequency(child));
        }
        return;
    }

    // The state's rows are intersected once; then either each candidate's column is counted
    // against them, or the attributes of those rows are counted, whichever is estimated to
    // cost less.
    const RowSet rows = store_.rows_of(items, scratch.rows);
    const std::uint64_t candidate_count = store_.n_cols - first_candidate;
    const bool by_rows =
        counts_by_rows_ &&
        (tuning_.child_counting == ChildCounting::by_rows ||
         row_count_cost(static_cast<double>(query.frequency), store_.mean_row_length()) <
             store_.column_count_cost(rows, query.frequency, first_candidate));
    const auto count_by_rows = [&]<class Count>(std::vector<Count>& count_vector) {
        const std::span<Count> counts(count_vector);
        std::vector<Attribute>& touched = scratch.touched;
        touched.clear();
        store_.count_attributes_after(rows, items.back(), counts, touched);
        // With min_fr >= 1 only attributes met in the state's rows can be children; sorting
        // them (a few passes over them) pays when they are few among the candidates.
        if (candidates.min_fr == 0 || touched.size() * 4 >= candidate_count) {
            for (Attribute a = first_candidate; a < store_.n_cols; ++a) {
                add_child(a, std::exchange(counts[a], Count{0}));
            }
            return;
        }
        sort_attributes(touched, scratch.sort_buffer, store_.n_cols);
        children.reserve(touched.size());
        for (const Attribute a : touched) {
            add_child(a, std::exchange(counts[a], Count{0}));
        }
    };
    if (by_rows) {
        if (narrow_counts_) {
            count_by_rows(scratch.narrow_child_counts);
        } else {
            count_by_rows(scratch.child_counts);
        }
        return;
    }
    // A child's rows are within those of each pair it holds: where one of those is already
    // too rare, the child is not counted, nor where the filter leaves it out given that most.
    const PairTable* const pairs = query.pairs;
    if (pairs != nullptr && query.frequency < query.least_frequency) {
        return;
    }
    const std::vector<Attribute>& frequent = candidates.frequent;
    for (auto it = std::lower_bound(frequent.begin(), frequent.end(), first_candidate);
         it != frequent.end(); ++it) {
        if (candidates.skipped(*it, query.holds_consequent_only)) {
            continue;
        }
        if (pairs != nullptr) {
            const std::uint64_t most = pairs->least_with(items, *it);
            if (most < query.least_frequency ||
                (query.filter != nullptr && query.filter->leaves_out(*it, most))) {
                continue;
            }
        }
        add_child(*it, store_.count_in(rows, *it));
    }
}

void StoreCounts::count_itemsets(std::span<const std::span<const Attribute>> itemsets,
                                 RowSetScratch& rows, std::span<std::uint64_t> frequencies) const {
    for (std::size_t i = 0; i < itemsets.size(); ++i) {
        frequencies[i] = tuning_.incremental_frequency ? store_.frequency(itemsets[i], rows)
                                                       : store_.frequency(itemsets[i]);
    }
}

// The bound of every candidate child of three attributes needs two pair frequencies; on sparse
// data those were most of a negative search (a hash probe each, far outside the caches, or an
// intersection of two whole columns). All pairs are counted once instead, from the store's rows
// or its columns, whichever costs less (the same estimates as for branching). Either way each
// count is the exact number of rows holding both attributes.
StoreCounts::PairCosts StoreCounts::all_pairs_costs() const {
    PairCosts costs;
    for (Attribute a = 0; a < store_.n_cols; ++a) {
        costs.by_columns += store_.column_count_cost(store_.column(a), store_.supports[a], a + 1);
    }
    const double row_length = store_.mean_row_length();
    costs.by_rows =
        counts_by_rows_
            ? row_count_cost(static_cast<double>(store_.n_rows) * row_length, row_length)
            : std::numeric_limits<double>::infinity();
    return costs;
}

double StoreCounts::all_pairs_cost() const {
    const PairCosts costs = all_pairs_costs();
    return std::min(costs.by_rows, costs.by_columns);
}

void StoreCounts::count_all_pairs(std::span<std::uint32_t> table) const {
    const auto width = static_cast<std::size_t>(store_.n_cols);
    const PairCosts costs = all_pairs_costs();
    if (costs.by_rows < costs.by_columns) {
        std::vector<std::uint64_t> counts(width, 0);
        std::vector<Attribute> touched;
        for (Attribute a = 0; a < store_.n_cols; ++a) {
            touched.clear();
            store_.count_attributes_after(store_.column(a), a, counts, touched);
            for (const Attribute b : touched) {
                table[a * width + b] = static_cast<std::uint32_t>(std::exchange(counts[b], 0));
            }
        }
        return;
    }
    for (Attribute a = 0; a < store_.n_cols; ++a) {
        const RowSet rows = store_.column(a);
        for (Attribute b = a + 1; b < store_.n_cols; ++b) {
            table[a * width + b] = static_cast<std::uint32_t>(store_.count_in(rows, b));
        }
    }
}

void StoreCounts::count_partners(Attribute attribute, CountScratch& scratch,
                                 std::vector<PairCount>& partners) const {
    std::vector<Attribute>& touched = scratch.pair_touched;
    std::vector<std::uint64_t>& counts = scratch.pair_counts;
    touched.clear();
    store_.count_attributes_after(store_.column(attribute), attribute, counts, touched);
    std::sort(touched.begin(), touched.end());
    partners.reserve(touched.size());
    for (const Attribute b : touched) {
        partners.push_back(PairCount{b, static_cast<std::uint32_t>(std::exchange(counts[b], 0))});
    }
}

void StoreCounts::size_scratch(CountScratch& scratch) const {
    if (counts_by_rows_ && narrow_counts_) {
        scratch.narrow_child_counts.assign(static_cast<std::size_t>(store_.n_cols), 0);
    } else if (counts_by_rows_) {
        scratch.child_counts.assign(static_cast<std::size_t>(store_.n_cols), 0);
    }
}

void StoreCounts::count_memory() const {
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
    VARNICA_COUNT(matrix_bytes, store_.column_bytes());
    VARNICA_COUNT(row_list_bytes, store_.row_list_bytes());
#endif
}

PairTable::PairTable(const CountSource& source)
    : source_(&source),
      width_(static_cast<std::size_t>(source.n_cols())),
      filled_(std::make_unique<std::once_flag>()) {}

const std::vector<std::uint32_t>& PairTable::filled() const {
    std::call_once(*filled_, [this] {
        table_.assign(width_ * width_, 0);
        source_->count_all_pairs(table_);
    });
    return table_;
}

std::uint64_t PairTable::least_with(std::span<const Attribute> items, Attribute later) const {
    const std::vector<std::uint32_t>& table = filled();
    std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
    for (const Attribute item : items) {
        least = std::min(least, table[static_cast<std::size_t>(item) * width_ + later]);
    }
    return least;
}

ChildCounter::ChildCounter(std::unique_ptr<CountSource> source, const VarnicaSettings& settings,
                           const ListMembership& lists, bool keeps_pairs, bool bounds_by_pairs)
    : source_(std::move(source)),
      supports_(source_->supports()),
      candidates_(source_->supports(), settings.min_fr, lists) {
    if ((!keeps_pairs && !bounds_by_pairs) ||
        n_rows() > std::numeric_limits<std::uint32_t>::max()) {
        return;
    }
    // Counted when first asked for: a search may end before it needs any pair. To bound
    // children only, the table must also cost little next to the search.
    if (n_cols() <= kMostColumnsForPairs &&
        (keeps_pairs || source_->all_pairs_cost() <= kMostStepsForPairBounds)) {
        pair_table_ = PairTable(*source_);
    } else if (keeps_pairs && source_->lists_partners()) {
        // Too wide for a table of every pair: each attribute's pairs are counted from its rows
        // when first asked, and kept as a sorted list of the partners met.
        pair_lists_ = PairLists(static_cast<std::size_t>(n_cols()));
    }
}

std::optional<std::uint64_t> ChildCounter::pair_frequency(Attribute first, Attribute second,
                                                          CountScratch& scratch) const {
    if (pair_table_.kept()) {
        return pair_table_.frequency(first, second);
    }
    if (pair_lists_.empty()) {
        return std::nullopt;
    }
    const std::vector<PairCount>& list = pair_lists_.get(first, [&](std::vector<PairCount>& fill) {
        source_->count_partners(first, scratch, fill);
    });
    const auto found = std::lower_bound(
        list.begin(), list.end(), second,
        [](const PairCount& entry, Attribute attribute) { return entry.partner < attribute; });
    return found != list.end() && found->partner == second ? std::uint64_t{found->frequency}
                                                           : std::uint64_t{0};
}

void ChildCounter::size_scratch(CountScratch& scratch) const {
    source_->size_scratch(scratch);
    if (!pair_lists_.empty()) {
        scratch.pair_counts.assign(static_cast<std::size_t>(n_cols()), 0);
    }
}

void ChildCounter::count_memory() const {
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
    source_->count_memory();
    VARNICA_COUNT(other_memo_bytes, candidates_.frequent.capacity() * sizeof(Attribute) +
                                        pair_table_.bytes() + pair_lists_.bytes());
#endif
}

}  // namespace varnica
