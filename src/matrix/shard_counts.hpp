// Batches of frequency requests answered from one TransactionStore: for each request, the
// rows holding an itemset and, among them, the rows holding each of a list of candidates.
//
// This is what a store holding one shard of the rows answers when the search runs elsewhere:
// the search sends many requests at once and sums the answers of every shard, so the store is
// asked per batch, never per count. A request's rows are intersected once and each candidate
// is then counted against them, by its column or by the rows' attribute lists, whichever is
// estimated cheaper; every count is an exact number of rows either way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "matrix/transaction_store.hpp"
#include "matrix/transactions.hpp"
#include "platform/stop.hpp"

namespace varnica {

// One request: the rows holding every attribute of `itemset` (all rows when it is empty), and
// for each candidate the rows holding the itemset and the candidate. Attributes are below the
// store's n_cols; a candidate may be anywhere, in the itemset or not.
struct CountRequest {
    std::span<const Attribute> itemset;
    std::span<const Attribute> candidates;
};

// The scratch of one caller, reused from batch to batch.
struct ShardCountScratch {
    RowSetScratch rows;
    std::vector<std::uint64_t> counts;  // per attribute, zero between requests
    std::vector<Attribute> touched;
};

// Appends, request by request, fr(itemset) and then fr(itemset + {c}) for each candidate c
// to `answers`. Polls `stop` between requests.
void count_requests(const TransactionStore& store, std::span<const CountRequest> requests,
                    ShardCountScratch& scratch, std::vector<std::uint64_t>& answers,
                    const StopCheck& stop = {});

}  // namespace varnica
