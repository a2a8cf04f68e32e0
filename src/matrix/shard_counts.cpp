/*
 * Works through a batch of requests in order, finding each itemset's rows once and then counting
 * the requested attributes among them. An estimate chooses between testing the rows against one
 * column at a time and walking the rows' attribute lists, and both routes append pairs in the same
 * order. Each path through the loop pushes one frequency and one end offset, which keeps the
 * answers aligned with the requests. The scratch carries its buffers from request to request, and
 * its per-attribute counts have to be back at zero before the next one begins.
 */
#include "matrix/shard_counts.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "matrix/bit_ops.hpp"

namespace varnica {

namespace {

// Requests answered between two polls of the stop check.
constexpr std::size_t kRequestsPerPoll = 256;

// The same estimate as the search's choice between counting children by rows and by columns:
// some 100 word steps per row of 10 entries, a few per further entry.
double row_count_cost(double rows, double row_length) {
    // 50 rows of mean length 10 cost 50 * (96 + 40) = 6800, to be compared with the store's column
    // estimate.
    return rows * (96.0 + 4.0 * row_length);
}

// A row set is either a bit column, whose set bits must be counted, or a list with one id per row.
std::uint64_t size_of(RowSet rows) {
    return rows.is_bits ? bits::popcount(rows.bits) : rows.ids.size();
}

}  // namespace

void count_requests(const TransactionStore& store, std::span<const ShardRequest> requests,
                    ShardCountScratch& scratch, ShardAnswers& answers, const StopCheck& stop,
                    const std::vector<bool>& joinable) {
    std::size_t answered = 0;
    // An empty `joinable` admits every attribute. The filter is applied to every_after answers
    // alone, since a listed candidate must keep its place in the answer.
    const auto wanted = [&](Attribute attribute) {
        return joinable.empty() || joinable[static_cast<std::size_t>(attribute)];
    };
    const auto pair = [&](Attribute attribute, std::uint64_t count) {
        answers.attributes.push_back(attribute);
        answers.counts.push_back(count);
    };
    for (const ShardRequest& request : requests) {
        // The poll comes before any work on a request, at a point where the scratch counts are
        // zero.
        if (++answered % kRequestsPerPoll == 0) {
            stop.poll();
        }
        // The empty itemset holds in all rows, so the stored supports already are the counts.
        // Handling it here also keeps itemset.back() below from being called on an empty span.
        if (request.itemset.empty()) {
            answers.frequencies.push_back(store.n_rows);
            for (const Attribute c : request.candidates) {
                pair(c, store.supports[static_cast<std::size_t>(c)]);
            }
            answers.ends.push_back(answers.attributes.size());
            continue;
        }
        const RowSet rows = store.rows_of(request.itemset, scratch.rows);
        const std::uint64_t frequency = size_of(rows);
        answers.frequencies.push_back(frequency);
        // The first attribute counted; by rows, every attribute from it on of each row is.
        const Attribute lowest =
            request.every_after
                ? request.itemset.back() + 1
                : (request.candidates.empty()
                       ? 0
                       : *std::min_element(request.candidates.begin(), request.candidates.end()));
        const std::size_t asked = request.every_after
                                      ? static_cast<std::size_t>(store.n_cols - lowest)
                                      : request.candidates.size();
        // Nothing is left to count when no candidates are listed or the itemset ends in the last
        // column. The end offset is still pushed, giving the request an empty range.
        if (asked == 0 || lowest >= store.n_cols) {
            answers.ends.push_back(answers.attributes.size());
            continue;
        }
        // By columns, each candidate's column against the rows: the estimate over every later
        // column, scaled to the candidates asked.
        bool by_rows = false;
        // The row route passes lowest - 1 on as an attribute, which would wrap around for an
        // unsigned 0, so a request starting at attribute 0 is counted by columns.
        if (store.has_row_lists() && lowest > 0 && frequency > 0) {
            const double later_columns = static_cast<double>(store.n_cols - lowest);
            // With 1000 columns, lowest 200 and 40 candidates, the estimate for 800 later columns
            // is multiplied by 40 / 800, a twentieth.
            const double column_cost = store.column_count_cost(rows, frequency, lowest) *
                                       static_cast<double>(asked) / later_columns;
            by_rows = row_count_cost(static_cast<double>(frequency), store.mean_row_length()) <
                      column_cost;
        }
        if (!by_rows) {
            if (request.every_after) {
                for (Attribute c = lowest; c < store.n_cols && frequency > 0; ++c) {
                    if (!wanted(c)) {
                        continue;
                    }
                    if (const std::uint64_t count = store.count_in(rows, c); count != 0) {
                        pair(c, count);
                    }
                }
            } else {
                // Zero counts are kept here, because the caller matches counts to candidates by
                // position.
                for (const Attribute c : request.candidates) {
                    pair(c, frequency == 0 ? 0 : store.count_in(rows, c));
                }
            }
            answers.ends.push_back(answers.attributes.size());
            continue;
        }
        // Only entries added by the resize are set to zero; the ones already there rely on the
        // reset at the end of the previous request.
        scratch.counts.resize(static_cast<std::size_t>(store.n_cols), 0);
        scratch.touched.clear();
        store.count_attributes_after(rows, lowest - 1, scratch.counts, scratch.touched);
        if (request.every_after) {
            // The attributes are collected in no promised order, while the answer must be
            // ascending.
            std::sort(scratch.touched.begin(), scratch.touched.end());
            for (const Attribute a : scratch.touched) {
                if (wanted(a)) {
                    pair(a, scratch.counts[static_cast<std::size_t>(a)]);
                }
            }
        } else {
            // A candidate that none of the rows holds reads the 0 left in its entry, and one
            // listed twice gets its count twice.
            for (const Attribute c : request.candidates) {
                pair(c, scratch.counts[static_cast<std::size_t>(c)]);
            }
        }
        // Clearing just the touched entries costs as much as the attributes found, not the width
        // of the store. Any entry left over would be added to the next request's count.
        for (const Attribute a : scratch.touched) {
            scratch.counts[static_cast<std::size_t>(a)] = 0;
        }
        answers.ends.push_back(answers.attributes.size());
    }
}

}  // namespace varnica
