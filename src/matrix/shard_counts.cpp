/*
 * Turns a batch of itemset requests into frequencies and per-attribute counts summed over several
 * stores. The multi-store count_requests first lets count_roots_by_table answer the
 * single-attribute extensions in bulk, then walks the requests in order and appends each answer,
 * taking it from that table, from the stored supports when the itemset is empty, or by
 * intersecting rows store by store. In the last case each store may be counted by columns or by
 * rows, and both ways feed the same sums. The scratch counts must be all zero whenever a request
 * begins, so each path clears exactly the entries it used.
 */
#include "matrix/shard_counts.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "matrix/bit_ops.hpp"
#include "platform/fatal.hpp"

namespace varnica {

namespace {

// Requests answered between two polls of the stop check.
constexpr std::size_t kRequestsPerPoll = 256;
// Single attributes' extensions asked in one batch before counting them by a table is
// considered, and the table's entries per pass over the rows (16 MiB of 32-bit counts).
constexpr std::size_t kLeastTabledRoots = 32;
constexpr std::size_t kTableEntries = std::size_t{1} << 22;
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// The same estimate as the search's choice between counting children by rows and by columns:
// some 100 word steps per row of 10 entries, a few per further entry.
double row_count_cost(double rows, double row_length) {
    // With a mean length of 10 a row costs 96 + 40 = 136, so 50 rows cost 6800, to be weighed
    // against column_count_cost.
    return rows * (96.0 + 4.0 * row_length);
}

// A bitmap has to be popcounted to learn its size, while an id list already knows it; callers
// therefore keep the result instead of asking twice.
std::uint64_t size_of(RowSet rows) {
    return rows.is_bits ? bits::popcount(rows.bits) : rows.ids.size();
}

// The answers of the requests for every extension of one attribute, counted by table passes
// over the rows: request i's pairs are attributes[begin[i], end[i]), ascending; begin[i] is
// npos for a request not counted so.
struct TabledRoots {
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> begin;
    std::vector<std::size_t> end;
    std::vector<Attribute> attributes;
    std::vector<std::uint64_t> counts;
};

// Counts the single attributes' extensions by table passes where every store has row lists,
// the counts fit 32 bits and the passes are estimated cheaper than reaching each attribute's
// rows in turn; `tabled` is left empty otherwise.
template <class Wanted>
void count_roots_by_table(std::span<const TransactionStore* const> stores,
                          std::span<const ShardRequest> requests, const Wanted& wanted,
                          const StopCheck& stop, TabledRoots& tabled) {
    // Holds indices into `requests`, not attributes, so that the results can be filed under the
    // request they answer.
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].every_after && requests[i].itemset.size() == 1) {
            roots.push_back(i);
        }
    }
    if (roots.size() < kLeastTabledRoots) {
        return;
    }
    const auto width = static_cast<std::size_t>(stores.front()->n_cols);
    std::uint64_t rows = 0;
    double table_cost = 0.0;
    double each_cost = 0.0;  // each root by its rows or its column against the later ones
    for (const TransactionStore* store : stores) {
        if (!store->has_row_lists()) {
            return;
        }
        rows += store->n_rows;
        const double length = store->mean_row_length();
        // A pass reads the rows in order; each root's partners are then one increment each.
        table_cost += static_cast<double>(store->n_rows) * (4.0 + length);
        for (const std::size_t i : roots) {
            const Attribute root = requests[i].itemset[0];
            const std::uint64_t held = store->supports[static_cast<std::size_t>(root)];
            const auto support = static_cast<double>(held);
            table_cost += support * 4.0 * length;
            each_cost += std::min(row_count_cost(support, length),
                                  store->column_count_cost(store->column(root), held, root + 1));
        }
    }
    // At width 1000 a pass holds 4194304 / 1000 = 4194 roots, so 10000 roots take 3 passes. A
    // width above kTableEntries would divide to 0, hence the floor of 1, which lets the table
    // outgrow its budget rather than never advance.
    const std::size_t per_pass = std::max<std::size_t>(1, kTableEntries / width);
    const std::size_t passes = (roots.size() + per_pass - 1) / per_pass;
    // The second term pays for reading the table back, where each root's line of `width` cells is
    // scanned.
    table_cost = table_cost * static_cast<double>(passes) +
                 static_cast<double>(roots.size()) * static_cast<double>(width);
    // A cell grows by at most one per row, so a total row count that fits 32 bits keeps every cell
    // from wrapping. On a tie the requests stay with the ordinary path.
    if (rows > std::numeric_limits<std::uint32_t>::max() || !(table_cost < each_cost)) {
        return;
    }
    // Sized only once the table is chosen: count_requests takes an empty `begin` to mean that
    // nothing was tabled.
    tabled.begin.assign(requests.size(), TabledRoots::npos);
    tabled.end.assign(requests.size(), TabledRoots::npos);
    std::vector<std::uint32_t> slots(width, kNoSlot);
    std::vector<std::uint32_t> table;
    for (std::size_t first = 0; first < roots.size(); first += per_pass) {
        const std::span<const std::size_t> chunk = std::span<const std::size_t>(roots).subspan(
            first, std::min(per_pass, roots.size() - first));
        std::uint32_t slot_count = 0;
        for (const std::size_t i : chunk) {
            // Requests for the same attribute share one line of the table: attributes 7, 3, 7 get
            // slots 0, 1, 0 and slot_count ends at 2.
            std::uint32_t& slot = slots[static_cast<std::size_t>(requests[i].itemset[0])];
            if (slot == kNoSlot) {
                slot = slot_count++;
            }
        }
        // Zeroed for each pass but filled once across all stores, so a cell ends as the sum over
        // them.
        table.assign(static_cast<std::size_t>(slot_count) * width, 0);
        for (const TransactionStore* store : stores) {
            store->count_pairs_of(slots, slot_count, table, stop);
        }
        for (const std::size_t i : chunk) {
            const auto attribute = static_cast<std::size_t>(requests[i].itemset[0]);
            const std::uint32_t* const counts =
                table.data() + static_cast<std::size_t>(slots[attribute]) * width;
            tabled.begin[i] = tabled.attributes.size();
            // Starting just past the root and going upwards gives the ascending order an
            // every_after answer promises, and leaves out the root itself.
            for (std::size_t b = attribute + 1; b < width; ++b) {
                if (counts[b] != 0 && wanted(static_cast<Attribute>(b))) {
                    tabled.attributes.push_back(static_cast<Attribute>(b));
                    tabled.counts.push_back(counts[b]);
                }
            }
            tabled.end[i] = tabled.attributes.size();
        }
        // Only this pass's entries are put back, which is cheaper than refilling all of `slots`. A
        // slot left set would make the next pass treat that attribute as already numbered and
        // point it at a wrong line.
        for (const std::size_t i : chunk) {
            slots[static_cast<std::size_t>(requests[i].itemset[0])] = kNoSlot;
        }
    }
}

}  // namespace

void count_requests(std::span<const TransactionStore* const> stores,
                    std::span<const ShardRequest> requests, ShardCountScratch& scratch,
                    ShardAnswers& answers, const StopCheck& stop,
                    const std::vector<bool>& joinable) {
    // Must come first, since both the width below and count_roots_by_table read stores.front().
    if (stores.empty()) {
        fatal("counting needs at least one store");
    }
    const std::uint64_t width = stores.front()->n_cols;
    for (const TransactionStore* store : stores) {
        if (store->n_cols != width) {
            fatal("the stores counted together differ in their columns");
        }
    }
    // Applied to every_after answers only; a listed candidate is answered whatever `joinable`
    // says.
    const auto wanted = [&](Attribute attribute) {
        return joinable.empty() || joinable[static_cast<std::size_t>(attribute)];
    };
    const auto pair = [&](Attribute attribute, std::uint64_t count) {
        answers.attributes.push_back(attribute);
        answers.counts.push_back(count);
    };
    TabledRoots tabled;
    count_roots_by_table(stores, requests, wanted, stop, tabled);
    // The fill value reaches only newly added elements. Entries kept from an earlier batch are
    // relied on to be zero already.
    scratch.counts.resize(static_cast<std::size_t>(width), 0);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const ShardRequest& request = requests[i];
        // Polling here, between requests, means that if the poll leaves by an exception the
        // scratch counts are zero and `answers` ends on a whole request.
        if (++answered % kRequestsPerPoll == 0) {
            stop.poll();
        }
        // The table holds only pair counts, so the root's own frequency is summed from the stores'
        // supports.
        if (!tabled.begin.empty() && tabled.begin[i] != TabledRoots::npos) {
            std::uint64_t frequency = 0;
            for (const TransactionStore* store : stores) {
                frequency += store->supports[static_cast<std::size_t>(request.itemset[0])];
            }
            answers.frequencies.push_back(frequency);
            for (std::size_t j = tabled.begin[i]; j < tabled.end[i]; ++j) {
                pair(tabled.attributes[j], tabled.counts[j]);
            }
            answers.ends.push_back(answers.attributes.size());
            continue;
        }
        // Handled before the general path, which would call back() on the itemset when every_after
        // is set. With no itemset to intersect, a candidate's count is simply its support.
        if (request.itemset.empty()) {
            std::uint64_t frequency = 0;
            for (const TransactionStore* store : stores) {
                frequency += store->n_rows;
            }
            answers.frequencies.push_back(frequency);
            for (const Attribute c : request.candidates) {
                std::uint64_t support = 0;
                for (const TransactionStore* store : stores) {
                    support += store->supports[static_cast<std::size_t>(c)];
                }
                pair(c, support);
            }
            answers.ends.push_back(answers.attributes.size());
            continue;
        }
        // The first attribute counted; by rows, every attribute from it on of each row is.
        const Attribute lowest =
            request.every_after
                ? request.itemset.back() + 1
                : (request.candidates.empty()
                       ? 0
                       : *std::min_element(request.candidates.begin(), request.candidates.end()));
        // When the itemset ends in the last column, `lowest` equals `width` and this is 0. With
        // width 100 and last attribute 40, `lowest` is 41 and 59 columns are asked.
        const std::size_t asked =
            request.every_after
                ? static_cast<std::size_t>(width - std::min<std::uint64_t>(lowest, width))
                : request.candidates.size();
        std::vector<std::uint64_t>& counts = scratch.counts;
        std::vector<Attribute>& touched = scratch.touched;
        std::vector<std::uint64_t>& sums = scratch.listed;
        touched.clear();
        sums.assign(request.every_after ? 0 : request.candidates.size(), 0);
        std::uint64_t frequency = 0;
        for (const TransactionStore* store : stores) {
            const RowSet rows = store->rows_of(request.itemset, scratch.rows);
            const std::uint64_t held = size_of(rows);
            frequency += held;
            // The frequency has been added by now, so skipping the counting loses nothing from the
            // answer.
            if (asked == 0 || lowest >= width || held == 0) {
                continue;
            }
            // By columns, each candidate's column against the rows: the estimate over every
            // later column, scaled to the candidates asked.
            bool by_rows = false;
            // Counting by rows passes `lowest - 1` below, which does not exist for attribute 0, so
            // a request listing candidate 0 goes by columns.
            if (store->has_row_lists() && lowest > 0) {
                const double later_columns = static_cast<double>(width - lowest);
                // With width 1000, `lowest` 200 and 80 candidates, the estimate for 800 columns is
                // scaled by 80 / 800 to a tenth.
                const double column_cost = store->column_count_cost(rows, held, lowest) *
                                           static_cast<double>(asked) / later_columns;
                by_rows = row_count_cost(static_cast<double>(held), store->mean_row_length()) <
                          column_cost;
            }
            if (!by_rows) {
                if (request.every_after) {
                    for (Attribute c = lowest; c < width; ++c) {
                        if (!wanted(c)) {
                            continue;
                        }
                        // Zero counts are skipped because they would leave the sum at 0, and a
                        // later store would then list the attribute in `touched` a second time,
                        // giving it two pairs in the answer.
                        if (const std::uint64_t count = store->count_in(rows, c); count != 0) {
                            if (counts[static_cast<std::size_t>(c)] == 0) {
                                touched.push_back(c);
                            }
                            counts[static_cast<std::size_t>(c)] += count;
                        }
                    }
                } else {
                    for (std::size_t j = 0; j < sums.size(); ++j) {
                        sums[j] += store->count_in(rows, request.candidates[j]);
                    }
                }
                continue;
            }
            store->count_attributes_after(rows, lowest - 1, counts, touched);
            // Listed candidates are moved into `sums` and the counts cleared after each store.
            // Otherwise counts of 3 and then 2 would add 3 and then 5, giving 8 instead of 5.
            // Clearing waits until all candidates are read, so one listed twice gets its count
            // both times.
            if (!request.every_after) {
                for (std::size_t j = 0; j < sums.size(); ++j) {
                    sums[j] += counts[static_cast<std::size_t>(request.candidates[j])];
                }
                for (const Attribute a : touched) {
                    counts[static_cast<std::size_t>(a)] = 0;
                }
                touched.clear();
            }
        }
        answers.frequencies.push_back(frequency);
        if (request.every_after) {
            // Stores add attributes in the order they first meet them, so the merged list has to
            // be sorted before it is emitted.
            std::sort(touched.begin(), touched.end());
            for (const Attribute a : touched) {
                // Counting by rows does not consult `wanted`, so unwanted attributes are dropped
                // here, yet their counts are still reset below.
                if (wanted(a)) {
                    pair(a, counts[static_cast<std::size_t>(a)]);
                }
                counts[static_cast<std::size_t>(a)] = 0;
            }
            touched.clear();
        } else {
            // Zeros are kept here, so pair j always belongs to candidate j.
            for (std::size_t j = 0; j < sums.size(); ++j) {
                pair(request.candidates[j], sums[j]);
            }
        }
        // Pushed even when the request produced no pairs, which keeps one end per request.
        answers.ends.push_back(answers.attributes.size());
    }
}

void count_requests(const TransactionStore& store, std::span<const ShardRequest> requests,
                    ShardCountScratch& scratch, ShardAnswers& answers, const StopCheck& stop,
                    const std::vector<bool>& joinable) {
    // A one-element array of pointers lets the single store go through the same code; it only has
    // to live for the call.
    const TransactionStore* const one[] = {&store};
    count_requests(one, requests, scratch, answers, stop, joinable);
}

}  // namespace varnica
