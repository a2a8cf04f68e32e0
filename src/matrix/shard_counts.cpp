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
    return rows * (96.0 + 4.0 * row_length);
}

std::uint64_t size_of(RowSet rows) {
    return rows.is_bits ? bits::popcount(rows.bits) : rows.ids.size();
}

}  // namespace

void count_requests(const TransactionStore& store, std::span<const CountRequest> requests,
                    ShardCountScratch& scratch, std::vector<std::uint64_t>& answers,
                    const StopCheck& stop) {
    std::size_t answered = 0;
    for (const CountRequest& request : requests) {
        if (++answered % kRequestsPerPoll == 0) {
            stop.poll();
        }
        if (request.itemset.empty()) {
            answers.push_back(store.n_rows);
            for (const Attribute c : request.candidates) {
                answers.push_back(store.supports[static_cast<std::size_t>(c)]);
            }
            continue;
        }
        const RowSet rows = store.rows_of(request.itemset, scratch.rows);
        const std::uint64_t frequency = size_of(rows);
        answers.push_back(frequency);
        if (request.candidates.empty()) {
            continue;
        }
        const auto lowest = std::min_element(request.candidates.begin(), request.candidates.end());
        // By rows, every attribute after (lowest - 1) of each row is counted; by columns, each
        // candidate's column against the rows: the estimate over every later column, scaled to
        // the candidates asked.
        bool by_rows = false;
        if (store.has_row_lists() && *lowest > 0 && frequency > 0) {
            const double later_columns = static_cast<double>(store.n_cols - *lowest);
            const double column_cost = store.column_count_cost(rows, frequency, *lowest) *
                                       static_cast<double>(request.candidates.size()) /
                                       later_columns;
            by_rows = row_count_cost(static_cast<double>(frequency), store.mean_row_length()) <
                      column_cost;
        }
        if (!by_rows) {
            for (const Attribute c : request.candidates) {
                answers.push_back(frequency == 0 ? 0 : store.count_in(rows, c));
            }
            continue;
        }
        scratch.counts.resize(static_cast<std::size_t>(store.n_cols), 0);
        scratch.touched.clear();
        store.count_attributes_after(rows, *lowest - 1, scratch.counts, scratch.touched);
        for (const Attribute c : request.candidates) {
            answers.push_back(scratch.counts[static_cast<std::size_t>(c)]);
        }
        for (const Attribute a : scratch.touched) {
            scratch.counts[static_cast<std::size_t>(a)] = 0;
        }
    }
}

}  // namespace varnica
