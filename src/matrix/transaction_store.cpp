#include "matrix/transaction_store.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "matrix/bit_ops.hpp"
#include "platform/fatal.hpp"
#include "platform/search_stats.hpp"

namespace varnica {

namespace {

// Rows entered between two polls of the stop check.
constexpr std::size_t kRowsPerPoll = 4096;

// Row ids and attributes up to this many fit the 32-bit arrays.
constexpr std::uint64_t kThirtyTwoBitLimit = std::uint64_t{1} << 32;

// Calls visit(r) for every set bit r of `words`, in ascending order.
template <class Visit>
void for_each_set_bit(std::span<const std::uint64_t> words, Visit&& visit) {
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            visit(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        }
    }
}

bool bit_set(std::span<const std::uint64_t> words, std::uint32_t row) noexcept {
    return ((words[row >> 6] >> (row & 63)) & 1) != 0;
}

// Rows of `ids` whose bit is set in `words`.
std::uint64_t probe_count(std::span<const std::uint32_t> ids,
                          std::span<const std::uint64_t> words) noexcept {
    std::uint64_t count = 0;
    for (const std::uint32_t row : ids) {
        count += (words[row >> 6] >> (row & 63)) & 1;
    }
    return count;
}

void probe_into(std::span<const std::uint32_t> ids, std::span<const std::uint64_t> words,
                std::vector<std::uint32_t>& out) {
    for (const std::uint32_t row : ids) {
        if (bit_set(words, row)) {
            out.push_back(row);
        }
    }
}

// A list far longer than the other is searched (each search starting where the last one
// ended) rather than walked: the cost then follows the shorter list.
bool worth_searching(std::size_t shorter, std::size_t longer) noexcept {
    return longer / 32 > shorter;
}

// Calls found(row) for every row of both ascending lists, in ascending order.
template <class Found>
void intersect(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, Found&& found) {
    if (a.size() > b.size()) {
        std::swap(a, b);
    }
    if (a.empty()) {
        return;
    }
    if (worth_searching(a.size(), b.size())) {
        const std::uint32_t* low = b.data();
        const std::uint32_t* const end = b.data() + b.size();
        for (const std::uint32_t row : a) {
            low = std::lower_bound(low, end, row);
            if (low == end) {
                return;
            }
            if (*low == row) {
                found(row);
                ++low;
            }
        }
        return;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::uint32_t x = a[i];
        const std::uint32_t y = b[j];
        if (x == y) {
            found(x);
        }
        i += x <= y ? 1 : 0;
        j += y <= x ? 1 : 0;
    }
}

// Whether `rows` are row lists as the store keeps them: 32-bit, each row strictly ascending,
// every attribute below n_cols.
bool lists_as_they_are(const CompactRows& rows, std::uint64_t n_cols) {
    if (rows.wide()) {
        return false;
    }
    bool ordered = true;
    for_each_csr_row(
        rows.narrow_ids(), rows.row_ends(), [&](std::size_t, std::span<const std::uint32_t> row) {
            ordered = ordered && std::adjacent_find(row.begin(), row.end(),
                                                    std::greater_equal<>()) == row.end();
            ordered = ordered && (row.empty() || row.back() < n_cols);
        });
    return ordered;
}

}  // namespace

TransactionStore TransactionStore::from_rows(Transactions rows, std::uint64_t n_cols,
                                             StoreOptions options, const StopCheck& stop) {
    TransactionStore store;
    store.n_rows = rows.n_rows();
    store.n_cols = n_cols;
    store.words_per_column_ =
        static_cast<std::size_t>(store.n_rows / 64 + (store.n_rows % 64 != 0));
    // A store larger than any allocation can hold is exhausted memory, like one that merely
    // does not fit in this machine: both reach Python as MemoryError.
    if (n_cols > store.supports.max_size()) {
        throw std::bad_alloc();
    }
    const bool fits_32_bits = store.n_rows <= kThirtyTwoBitLimit && n_cols < kThirtyTwoBitLimit;
    const bool needs_lists =
        options.layout != ColumnLayout::all_bits || options.row_lists != RowListPolicy::none;
    if (!fits_32_bits || !needs_lists) {
        store.build_bits_directly(rows, stop);
        return store;
    }

    const std::size_t row_count = rows.n_rows();
    const std::size_t n = static_cast<std::size_t>(n_cols);
    // Repeats within a row are told by the last row that each column met (row + 1, 0 for
    // none), so the rows are never sorted.
    std::vector<std::uint64_t> last_row(n, 0);
    // visit(r, a) for each attribute a of each row r, then row_done(r).
    const auto for_each_entry = [&](auto&& visit, auto&& row_done) {
        rows.for_each_row([&](std::size_t r, auto row) {
            if (r % kRowsPerPoll == 0) {
                stop.poll();
            }
            for (const Attribute attribute : row) {
                if (attribute < n_cols && last_row[static_cast<std::size_t>(attribute)] != r + 1) {
                    last_row[static_cast<std::size_t>(attribute)] = r + 1;
                    visit(r, static_cast<std::uint32_t>(attribute));
                }
            }
            row_done(r);
        });
        std::fill(last_row.begin(), last_row.end(), 0);
    };
    store.supports.assign(n, 0);
    std::uint64_t entries = 0;
    for_each_entry(
        [&](std::size_t, std::uint32_t a) {
            ++store.supports[a];
            ++entries;
        },
        [](std::size_t) {});
    store.mean_row_length_ =
        row_count == 0 ? 0.0 : static_cast<double>(entries) / static_cast<double>(row_count);
    store.lay_out_columns(options.layout);

    // The lists may take up to twice the memory of a bit matrix of the same data: up to a
    // density of about 1/16, beyond which counting by column is the cheaper way for most
    // states anyway. (An estimate in floating point: the byte counts may not fit in 64 bits.)
    const std::size_t wpc = store.words_per_column_;
    const double list_bytes =
        4.0 * static_cast<double>(entries) + 8.0 * (static_cast<double>(row_count) + 1.0);
    const double matrix_bytes = 8.0 * static_cast<double>(n_cols) * static_cast<double>(wpc);
    const bool keep_lists =
        options.row_lists == RowListPolicy::always ||
        (options.row_lists == RowListPolicy::when_small && list_bytes <= 2.0 * matrix_bytes);
    // Rows read natively are usually the lists already: then the store reads them where they are.
    const bool share_lists =
        keep_lists && rows.shared() && lists_as_they_are(*rows.shared(), n_cols);
    if (share_lists) {
        store.shared_rows_ = rows.shared();
    }
    const bool build_lists = keep_lists && !share_lists;
    if (build_lists) {
        store.row_attributes_.reserve(static_cast<std::size_t>(entries));
        store.row_starts_.reserve(row_count + 1);
        store.row_starts_.push_back(0);
    }

    // The columns, and the rows as ascending lists where they are kept, in one pass in the
    // order of the rows: every write lands next to the one before in its column or row.
    std::vector<std::uint64_t> cursors(store.id_starts_.begin(), store.id_starts_.end() - 1);
    for_each_entry(
        [&](std::size_t r, std::uint32_t a) {
            if (store.dense_rank_[a + 1] != store.dense_rank_[a]) {
                store.words_[std::size_t{store.dense_rank_[a]} * wpc + r / 64] |= std::uint64_t{1}
                                                                                  << (r % 64);
            } else {
                store.ids_[cursors[a]++] = static_cast<std::uint32_t>(r);
            }
            if (build_lists) {
                store.row_attributes_.push_back(a);
            }
        },
        [&](std::size_t) {
            if (build_lists) {
                const auto begin = store.row_attributes_.begin() +
                                   static_cast<std::ptrdiff_t>(store.row_starts_.back());
                std::sort(begin, store.row_attributes_.end());
                store.row_starts_.push_back(store.row_attributes_.size());
            }
        });
    return store;
}

void TransactionStore::lay_out_columns(ColumnLayout layout) {
    const std::size_t n = static_cast<std::size_t>(n_cols);
    const std::size_t wpc = words_per_column_;
    // A probe per row id costs about what a word of an AND costs, and an id array is half the
    // size of the bits when it holds one id per word: beyond that bits are the faster form,
    // and at it or below ids are as fast and smaller (one very long transaction keeps each of
    // its millions of columns as one id, not one word of bits).
    const auto dense = [&](std::uint64_t support) {
        switch (layout) {
            case ColumnLayout::all_bits:
                return true;
            case ColumnLayout::all_ids:
                return false;
            case ColumnLayout::by_cost:
                break;
        }
        return support > wpc;
    };
    dense_rank_.assign(n + 1, 0);
    id_starts_.assign(n + 1, 0);
    for (std::size_t a = 0; a < n; ++a) {
        const bool is_dense_column = dense(supports[a]);
        dense_rank_[a + 1] = dense_rank_[a] + (is_dense_column ? 1 : 0);
        id_starts_[a + 1] = id_starts_[a] + (is_dense_column ? 0 : supports[a]);
    }
    const std::size_t dense_columns = dense_rank_[n];
    if (dense_columns > words_.max_size() / std::max<std::size_t>(wpc, 1)) {
        throw std::bad_alloc();
    }
    words_.assign(dense_columns * wpc, 0);
    ids_.resize(static_cast<std::size_t>(id_starts_[n]));
}

void TransactionStore::build_bits_directly(const Transactions& rows, const StopCheck& stop) {
    all_bits_ = true;
    const std::size_t wpc = words_per_column_;
    std::size_t total_words = 0;
    if (__builtin_mul_overflow(wpc, static_cast<std::size_t>(n_cols), &total_words) ||
        total_words > words_.max_size()) {
        throw std::bad_alloc();
    }
    words_.assign(total_words, 0);
    std::uint64_t* words = words_.data();
    rows.for_each_row([&](std::size_t r, auto row) {
        if (r % kRowsPerPoll == 0) {
            stop.poll();
        }
        const std::uint64_t bit = std::uint64_t{1} << (r % 64);
        for (const Attribute attribute : row) {
            if (attribute < n_cols) {
                words[static_cast<std::size_t>(attribute) * wpc + r / 64] |= bit;
            }
        }
    });
    supports.reserve(static_cast<std::size_t>(n_cols));
    for (std::uint64_t a = 0; a < n_cols; ++a) {
        supports.push_back(bits::popcount(dense_words(a)));
    }
}

void TransactionStore::check_attribute(Attribute attribute) const {
    if (attribute >= n_cols) {
        fatal("index out of range: the len is " + std::to_string(n_cols) + " but the index is " +
              std::to_string(attribute));
    }
}

bool TransactionStore::is_dense(Attribute attribute) const noexcept {
    return all_bits_ || dense_rank_[static_cast<std::size_t>(attribute) + 1] !=
                            dense_rank_[static_cast<std::size_t>(attribute)];
}

std::span<const std::uint64_t> TransactionStore::dense_words(Attribute attribute) const noexcept {
    const std::size_t slot = all_bits_
                                 ? static_cast<std::size_t>(attribute)
                                 : std::size_t{dense_rank_[static_cast<std::size_t>(attribute)]};
    return {words_.data() + slot * words_per_column_, words_per_column_};
}

std::span<const std::uint32_t> TransactionStore::sparse_ids(Attribute attribute) const noexcept {
    const std::size_t a = static_cast<std::size_t>(attribute);
    return {ids_.data() + id_starts_[a],
            static_cast<std::size_t>(id_starts_[a + 1] - id_starts_[a])};
}

RowSet TransactionStore::column(Attribute attribute) const {
    check_attribute(attribute);
    if (is_dense(attribute)) {
        return RowSet{true, dense_words(attribute), {}};
    }
    return RowSet{false, {}, sparse_ids(attribute)};
}

std::uint64_t TransactionStore::count_in(RowSet rows, Attribute attribute) const {
    const RowSet other = column(attribute);
    if (rows.is_bits && other.is_bits) {
        return bits::and_popcount(rows.bits, other.bits);
    }
    if (rows.is_bits) {
        return probe_count(other.ids, rows.bits);
    }
    if (other.is_bits) {
        return probe_count(rows.ids, other.bits);
    }
    std::uint64_t count = 0;
    intersect(rows.ids, other.ids, [&count](std::uint32_t) { ++count; });
    return count;
}

RowSet TransactionStore::rows_of(std::span<const Attribute> items, RowSetScratch& scratch) const {
    if (items.size() == 1) {
        return column(items[0]);
    }
    // The rarest sparse column bounds the intersection; start from it.
    std::size_t pivot = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        check_attribute(items[i]);
        if (!is_dense(items[i]) &&
            (pivot == items.size() || supports[static_cast<std::size_t>(items[i])] <
                                          supports[static_cast<std::size_t>(items[pivot])])) {
            pivot = i;
        }
    }
    if (pivot == items.size()) {
        if (scratch.words.size() < words_per_column_) {
            scratch.words.assign(words_per_column_, 0);
        }
        const std::span<std::uint64_t> running(scratch.words.data(), words_per_column_);
        bits::and_words(running, dense_words(items[0]), dense_words(items[1]));
        for (std::size_t i = 2; i < items.size(); ++i) {
            bits::and_words(running, running, dense_words(items[i]));
        }
        return RowSet{true, running, {}};
    }
    std::span<const std::uint32_t> current = sparse_ids(items[pivot]);
    std::vector<std::uint32_t>* out = &scratch.ids;
    std::vector<std::uint32_t>* spare = &scratch.spare_ids;
    for (std::size_t i = 0; i < items.size() && !current.empty(); ++i) {
        if (i == pivot) {
            continue;
        }
        out->clear();
        if (is_dense(items[i])) {
            probe_into(current, dense_words(items[i]), *out);
        } else {
            intersect(current, sparse_ids(items[i]),
                      [out](std::uint32_t row) { out->push_back(row); });
        }
        current = *out;
        std::swap(out, spare);
    }
    return RowSet{false, {}, current};
}

std::uint64_t TransactionStore::frequency(std::span<const Attribute> items) const {
    RowSetScratch scratch;
    return frequency(items, scratch);
}

// All-bits intersections count the last AND without storing it, and stop once the running
// intersection is empty: every further AND would leave it empty.
std::uint64_t TransactionStore::frequency(std::span<const Attribute> items,
                                          RowSetScratch& scratch) const {
    if (items.empty()) {
        return n_rows;
    }
    bool all_dense = true;
    for (const Attribute attribute : items) {
        check_attribute(attribute);
        all_dense = all_dense && is_dense(attribute);
    }
    if (items.size() == 1) {
        return supports[static_cast<std::size_t>(items[0])];
    }
    if (!all_dense) {
        const RowSet rows = rows_of(items, scratch);
        return rows.ids.size();
    }
    if (items.size() == 2) {
        return bits::and_popcount(dense_words(items[0]), dense_words(items[1]));
    }
    if (scratch.words.size() < words_per_column_) {
        scratch.words.assign(words_per_column_, 0);
    }
    const std::span<std::uint64_t> running(scratch.words.data(), words_per_column_);
    // Only the last pass counts: an AND alone runs several times faster than one that counts.
    bits::and_words(running, dense_words(items[0]), dense_words(items[1]));
    for (std::size_t i = 2; i + 1 < items.size(); ++i) {
        bits::and_words(running, running, dense_words(items[i]));
    }
    return bits::and_popcount(running, dense_words(items.back()));
}

double TransactionStore::column_count_cost(RowSet rows, std::uint64_t row_count,
                                           Attribute first) const {
    if (first >= n_cols) {
        return 0.0;
    }
    const std::size_t a = static_cast<std::size_t>(first);
    const double candidates = static_cast<double>(n_cols - first);
    const double dense_after =
        all_bits_
            ? candidates
            : static_cast<double>(dense_rank_[static_cast<std::size_t>(n_cols)] - dense_rank_[a]);
    const double ids_after = all_bits_ ? 0.0 : static_cast<double>(ids_.size() - id_starts_[a]);
    if (rows.is_bits) {
        // An AND per word of each dense column, a probe per id of each sparse one.
        return dense_after * static_cast<double>(words_per_column_) + ids_after;
    }
    // A probe per row for each dense column; a walk of both lists for each sparse one.
    return candidates * static_cast<double>(row_count) + ids_after;
}

void TransactionStore::count_attributes_after(RowSet rows, Attribute after,
                                              std::span<std::uint64_t> counts,
                                              std::vector<Attribute>& touched) const {
    count_after(rows, after, counts, touched);
}

void TransactionStore::count_attributes_after(RowSet rows, Attribute after,
                                              std::span<std::uint32_t> counts,
                                              std::vector<Attribute>& touched) const {
    count_after(rows, after, counts, touched);
}

template <class Count>
void TransactionStore::count_after(RowSet rows, Attribute after, std::span<Count> counts,
                                   std::vector<Attribute>& touched) const {
    const auto later = [](Attribute value, std::uint32_t attribute) { return value < attribute; };
    const std::uint32_t* const attributes =
        shared_rows_ ? shared_rows_->narrow_ids().data() : row_attributes_.data();
    const std::size_t* const starts =
        shared_rows_ ? shared_rows_->row_offsets().data() : row_starts_.data();
    const auto count_row = [&](std::size_t r) {
        VARNICA_COUNT(rows_listed, 1);
        const std::uint32_t* const begin = attributes + starts[r];
        const std::uint32_t* const end = attributes + starts[r + 1];
        for (auto it = std::upper_bound(begin, end, after, later); it != end; ++it) {
            if (counts[*it]++ == 0) {
                touched.push_back(*it);
            }
        }
    };
    if (rows.is_bits) {
        for_each_set_bit(rows.bits, count_row);
    } else {
        for (const std::uint32_t r : rows.ids) {
            count_row(r);
        }
    }
}

void TransactionStore::count_pairs_of(std::span<const std::uint32_t> slots,
                                      std::uint32_t slot_count, std::span<std::uint32_t> counts,
                                      const StopCheck& stop) const {
    constexpr std::size_t kRowsPerPoll = 4096;
    const std::uint32_t* const attributes =
        shared_rows_ ? shared_rows_->narrow_ids().data() : row_attributes_.data();
    const std::size_t* const starts =
        shared_rows_ ? shared_rows_->row_offsets().data() : row_starts_.data();
    const auto width = static_cast<std::size_t>(n_cols);
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (r % kRowsPerPoll == kRowsPerPoll - 1) {
            stop.poll();
        }
        const std::uint32_t* const end = attributes + starts[r + 1];
        for (const std::uint32_t* it = attributes + starts[r]; it != end; ++it) {
            const std::uint32_t slot = slots[*it];
            if (slot >= slot_count) {
                continue;
            }
            std::uint32_t* const row_counts =
                counts.data() + static_cast<std::size_t>(slot) * width;
            for (const std::uint32_t* later = it + 1; later != end; ++later) {
                ++row_counts[*later];
            }
        }
    }
}

std::size_t TransactionStore::column_bytes() const noexcept {
    return supports.capacity() * sizeof(std::uint64_t) +
           dense_rank_.capacity() * sizeof(std::uint32_t) +
           words_.capacity() * sizeof(std::uint64_t) +
           id_starts_.capacity() * sizeof(std::uint64_t) + ids_.capacity() * sizeof(std::uint32_t);
}

std::size_t TransactionStore::row_list_bytes() const noexcept {
    // Shared rows count too: the store reads them, though they are the caller's.
    return row_attributes_.capacity() * sizeof(std::uint32_t) +
           row_starts_.capacity() * sizeof(std::size_t) +
           (shared_rows_ ? shared_rows_->bytes() : 0);
}

}  // namespace varnica
