/*
 * Keeps sparse snapshots of a running sum of ln i and replays the additions between them on
 * demand. A lookup goes through a Reader, which searches the calling thread's cache and calls load
 * on a miss; load picks a slot and has fill_block write straight into it. Tables on one thread
 * compete for the same slots and are told apart by id.
 */
#include "measures/ln_factorials.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>

#include "platform/fatal.hpp"

namespace varnica {

namespace {

// Starts at 1 because 0 marks an empty tag; relaxed order is enough, since only uniqueness
// matters.
std::uint64_t next_table_id() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

LnFactorialBlockCache& thread_cache() {
    thread_local LnFactorialBlockCache cache;
    return cache;
}

}  // namespace

void CompensatedSum::add(double x) noexcept {
    const double t = s + x;
    // Subtracting from the larger operand recovers the lost part: with s = 1e16 and x = 1, t stays
    // 1e16 and c gains 1.
    if (std::fabs(s) >= std::fabs(x)) {
        c = c + ((s - t) + x);
    } else {
        c = c + ((x - t) + s);
    }
    s = t;
}

LnFactorialCheckpoints::LnFactorialCheckpoints(std::uint64_t n) : n_(n), id_(next_table_id()) {
    states_.reserve(state_count(n));
    CompensatedSum sum;
    states_.push_back(sum);
    for (std::uint64_t i = 1; i <= n; ++i) {
        sum.add(std::log(static_cast<double>(i)));
        // The state is saved after ln i is added, so states_[1] already includes ln 4096 and is
        // entry 4096 itself.
        if ((i & (kBlock - 1)) == 0) {
            states_.push_back(sum);
        }
    }
}

LnFactorialCheckpoints::LnFactorialCheckpoints(std::uint64_t n, std::vector<CompensatedSum> states)
    : n_(n), id_(next_table_id()), states_(std::move(states)) {
    if (states_.size() != state_count(n)) {
        fatal("a log-factorial table for " + std::to_string(n) + " rows needs " +
              std::to_string(state_count(n)) + " checkpoints, not " +
              std::to_string(states_.size()));
    }
}

void LnFactorialCheckpoints::fill_block(std::uint64_t block, std::span<double> out) const {
    const std::uint64_t first = block << kBlockBits;
    if (block >= states_.size() || out.size() < kBlock) {
        fatal("block " + std::to_string(block) + " of a log-factorial table of " +
              std::to_string(states_.size()) + " blocks");
    }
    CompensatedSum sum = states_[static_cast<std::size_t>(block)];
    out[0] = sum.value();
    // The last block may be short: for n = 5000, block 1 ends at entry 5000 and the rest of `out`
    // is left unwritten.
    const std::uint64_t last = std::min(first + kBlock - 1, n_);
    for (std::uint64_t i = first + 1; i <= last; ++i) {
        sum.add(std::log(static_cast<double>(i)));
        out[static_cast<std::size_t>(i - first)] = sum.value();
    }
}

double LnFactorialCheckpoints::at(std::uint64_t i) const {
    if (i > n_) {
        fatal("index out of range: ln(" + std::to_string(i) + "!) of a table up to " +
              std::to_string(n_));
    }
    return Reader(*this)[i];
}

LnFactorialCheckpoints::Reader::Reader(const LnFactorialCheckpoints& table)
    : table_(table), cache_(thread_cache()) {}

std::size_t LnFactorialCheckpoints::Reader::load(std::size_t first, std::uint64_t block) const {
    if (cache_.values.empty()) {
        cache_.values.resize(cache_.tags.size() * kBlock);
    }
    // Unfilled slots have used 0 and looked-up ones at least 1, so empty slots go first.
    std::size_t slot = first;
    for (std::size_t way = first; way < first + LnFactorialBlockCache::kWays; ++way) {
        if (cache_.tags[way].used < cache_.tags[slot].used) {
            slot = way;
        }
    }
    table_.fill_block(block, std::span<double>(cache_.values).subspan(slot * kBlock, kBlock));
    // Tagged only once filled; the caller then stamps `used`.
    cache_.tags[slot] = {table_.id_, block, 0};
    return slot;
}

}  // namespace varnica
