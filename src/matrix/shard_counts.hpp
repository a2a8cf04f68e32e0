// Batches of frequency requests answered from the stores of one or more shards of the rows:
// for each request, the rows holding an itemset and, among them, the rows holding each of a
// list of candidates, summed over the stores.
//
// A request either lists its candidates or asks about every attribute after the itemset's
// last one; the latter is answered with the extensions that have rows only, found by the rows'
// attribute lists when that is cheaper than a pass over every later column, so that on wide
// sparse data an answer is as long as its counts that are not 0.
//
// This is what a holder of some shards answers when the search runs elsewhere: the search
// sends many requests at once and sums the answers of every holder, so the stores are asked
// per batch, never per count. A request's rows are intersected once per store and each
// candidate is then counted against them, by its column or by the rows' attribute lists,
// whichever is estimated cheaper, into one sum over the holder's stores, so that the answer is
// as long as the holder's sums, not as its stores' answers together. The extensions of many
// single attributes (the pairs that the search's roots branch on) are counted in one pass over
// each store's rows into a table, where that is cheaper than reaching each attribute's rows in
// turn. Every count is an exact number of rows either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "matrix/transaction_store.hpp"
#include "matrix/transactions.hpp"
#include "platform/stop.hpp"

namespace varnica {

// One request: the rows holding every attribute of `itemset` (all rows when it is empty), and
// for each candidate the rows holding the itemset and the candidate. Attributes are below the
// store's n_cols; a candidate may be anywhere, in the itemset or not. With `every_after`, the
// candidates are every attribute after itemset.back() instead (the itemset is not empty).
struct ShardRequest {
    std::span<const Attribute> itemset;
    std::span<const Attribute> candidates;
    bool every_after = false;
};

// Request by request: fr(itemset) in `frequencies` and the pairs (attributes[j], counts[j]),
// j from ends[i - 1] (0 for the first) to ends[i]: one per listed candidate, in its order, or
// for every_after the attributes with a count other than 0, ascending.
struct ShardAnswers {
    std::vector<std::uint64_t> frequencies;
    std::vector<std::size_t> ends;
    std::vector<Attribute> attributes;
    std::vector<std::uint64_t> counts;
};

// The scratch of one caller, reused from batch to batch.
struct ShardCountScratch {
    RowSetScratch rows;
    std::vector<std::uint64_t> counts;  // per attribute, zero between requests
    std::vector<Attribute> touched;
    std::vector<std::uint64_t> listed;  // a request's listed candidates, summed over stores
};

// Appends the answers of `requests` over the rows of every store to `answers` (the stores have
// the same n_cols). An every_after answer lists only the attributes a with joinable[a] when
// `joinable` is not empty (the caller's search lets no other attribute join, so their counts
// would be sent for nothing). Polls `stop` between requests.
void count_requests(std::span<const TransactionStore* const> stores,
                    std::span<const ShardRequest> requests, ShardCountScratch& scratch,
                    ShardAnswers& answers, const StopCheck& stop = {},
                    const std::vector<bool>& joinable = {});

// The same over one store.
void count_requests(const TransactionStore& store, std::span<const ShardRequest> requests,
                    ShardCountScratch& scratch, ShardAnswers& answers, const StopCheck& stop = {},
                    const std::vector<bool>& joinable = {});

}  // namespace varnica
