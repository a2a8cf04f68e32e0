// What the rule search keeps between states: the memos of one search thread, and the memos of
// bounds and of antecedent frequencies that every thread of a search shares.
//
// Everything here holds values that are pure functions of the data (bounds by frequency, Fisher
// values by count triple, frequencies by itemset) or plain scratch, so a memo changes no bit of
// any result, whichever thread filled it and in whatever order. A thread's scratch is reached
// by that thread alone and has no lock; the shared memos are atomic or concurrent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "matrix/transaction_store.hpp"
#include "matrix/transactions.hpp"
#include "platform/concurrent_map.hpp"
#include "rules/itemset_table.hpp"

namespace varnica {

// The Fisher values of the count triples met last, one per slot by hash; a slot whose
// frequency_xa is all ones is empty (no count reaches 2^64 - 1).
struct RememberedMeasure {
    std::uint64_t frequency_xa = ~std::uint64_t{0};
    std::uint64_t frequency_x = 0;
    std::uint64_t frequency_a = 0;
    double value = 0.0;
};

// One search thread's memos and scratch buffers, sized by VarnicaProblem::make_scratch.
struct SearchScratch {
    std::vector<RememberedMeasure> measure_memo;
    RowSetScratch rows;                            // a state's rows
    std::vector<std::uint64_t> child_counts;       // per attribute, zero between calls
    std::vector<Attribute> touched;                // attributes met by a row count
    std::vector<Attribute> antecedent;             // S without the consequent
    std::vector<std::uint64_t> antecedent_hashes;  // by consequent position

    std::size_t bytes() const noexcept {
        return measure_memo.capacity() * sizeof(RememberedMeasure) + rows.bytes() +
               (child_counts.capacity() + antecedent_hashes.capacity()) * sizeof(std::uint64_t) +
               (touched.capacity() + antecedent.capacity()) * sizeof(Attribute);
    }
};

// The bound by frequency (0..n), shared by the threads of a search, NaN where not yet known. A
// bound is a pure function of the frequency, so two threads that compute one at the same time
// store the same bits.
class BoundMemo {
  public:
    explicit BoundMemo(std::size_t size = 0) : values_(size) {
        for (std::atomic<double>& value : values_) {
            value.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
        }
    }
    std::size_t size() const noexcept { return values_.size(); }
    double get(std::size_t frequency) const noexcept {
        return values_[frequency].load(std::memory_order_relaxed);
    }
    void set(std::size_t frequency, double value) noexcept {
        values_[frequency].store(value, std::memory_order_relaxed);
    }
    std::size_t bytes() const noexcept { return values_.capacity() * sizeof(double); }

  private:
    std::vector<std::atomic<double>> values_;
};

// fX of the antecedents of two or more attributes met so far, by any thread of the search.
class AntecedentMemo {
  public:
    template <class Key>
    std::optional<std::uint64_t> find(std::uint64_t hash, const Key& key) const {
        return map_.find(hash, Probe<Key>{key});
    }
    void prefetch(std::uint64_t hash) const { (void)map_.find(hash, Prefetch{}); }
    template <class Key>
    void insert(std::uint64_t hash, const Key& key, std::uint64_t frequency) {
        (void)map_.insert(hash, Probe<Key>{key}, frequency);
    }
    std::size_t bytes() const { return map_.bytes(); }

  private:
    template <class Key>
    struct Probe {
        const Key& key;
    };
    struct Prefetch {};
    struct Shard {
        template <class Key>
        std::optional<std::uint64_t> find(std::uint64_t hash, const Probe<Key>& probe) const {
            return table.find(hash, probe.key, false);
        }
        std::optional<std::uint64_t> find(std::uint64_t hash, Prefetch) const noexcept {
            table.prefetch(hash);
            return std::nullopt;
        }
        template <class Key>
        bool insert(std::uint64_t hash, const Probe<Key>& probe, std::uint64_t frequency) {
            return table.insert(hash, probe.key, false, frequency);
        }
        std::size_t size() const noexcept { return table.size(); }
        std::size_t bytes() const noexcept { return table.bytes(); }
        ItemsetTable<std::uint64_t> table;
    };
    // More shards than threads, so that threads seldom meet at one shard's lock.
    ConcurrentMap<Shard, 256> map_;
};

}  // namespace varnica
