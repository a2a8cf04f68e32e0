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
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "matrix/transaction_store.hpp"
#include "matrix/transactions.hpp"
#include "platform/concurrent_map.hpp"
#include "rules/itemset.hpp"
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
    // For the antecedent counts of bounds: a branch's rows stay in `rows` meanwhile.
    RowSetScratch bound_rows;
    std::vector<Attribute> bound_antecedent;
    std::vector<std::uint64_t> pair_counts;  // per attribute where pairs are listed, else empty
    std::vector<Attribute> pair_touched;
    // The last state bounded and its bound: the solver asks each child's bound twice.
    Itemset last_bound_items;
    std::uint64_t last_bound_frequency = 0;
    double last_bound = std::numeric_limits<double>::quiet_NaN();

    std::size_t bytes() const noexcept {
        return measure_memo.capacity() * sizeof(RememberedMeasure) + rows.bytes() +
               bound_rows.bytes() +
               (child_counts.capacity() + antecedent_hashes.capacity() + pair_counts.capacity()) *
                   sizeof(std::uint64_t) +
               (touched.capacity() + antecedent.capacity() + bound_antecedent.capacity() +
                pair_touched.capacity()) *
                   sizeof(Attribute);
    }
};

// The bound by frequency (0..n), shared by the threads of a search, NaN where not yet known,
// and beside it under negative searches how many attributes reach it by their negative term.
// Both are pure functions of the frequency, so two threads that compute one at the same time
// store the same bits; a reach is stored before its value, and read after it.
class BoundMemo {
  public:
    explicit BoundMemo(std::size_t size = 0, bool with_reach = false)
        : values_(size), reaches_(with_reach ? size : 0) {
        for (std::atomic<double>& value : values_) {
            value.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
        }
        for (std::atomic<std::uint64_t>& reach : reaches_) {
            reach.store(0, std::memory_order_relaxed);
        }
    }
    std::size_t size() const noexcept { return values_.size(); }
    bool has_reach() const noexcept { return !reaches_.empty(); }
    double get(std::size_t frequency) const noexcept {
        return values_[frequency].load(std::memory_order_acquire);
    }
    // Valid once get(frequency) has returned a value.
    std::uint64_t reach(std::size_t frequency) const noexcept {
        return reaches_.empty() ? 0 : reaches_[frequency].load(std::memory_order_relaxed);
    }
    void set(std::size_t frequency, double value, std::uint64_t reach) noexcept {
        if (!reaches_.empty()) {
            reaches_[frequency].store(reach, std::memory_order_relaxed);
        }
        values_[frequency].store(value, std::memory_order_release);
    }
    std::size_t bytes() const noexcept {
        return values_.capacity() * sizeof(double) + reaches_.capacity() * sizeof(std::uint64_t);
    }

  private:
    std::vector<std::atomic<double>> values_;
    std::vector<std::atomic<std::uint64_t>> reaches_;
};

// A partner b > a met in the rows of a, with fr({a, b}).
struct PairCount {
    Attribute partner;
    std::uint32_t frequency;
};

// Per attribute, the partners met in its rows, ascending, each list filled once by the first
// thread that asks for it; the others wait for that one and then read the list unguarded.
class PairLists {
  public:
    PairLists() = default;
    explicit PairLists(std::size_t attributes)
        : lists_(attributes), filled_(std::make_unique<std::once_flag[]>(attributes)) {}
    bool empty() const noexcept { return lists_.empty(); }
    // The list of `attribute`, made by `fill(list)` on the first call.
    template <class Fill>
    const std::vector<PairCount>& get(Attribute attribute, Fill&& fill) {
        const auto at = static_cast<std::size_t>(attribute);
        std::call_once(filled_[at], [&] { fill(lists_[at]); });
        return lists_[at];
    }
    std::size_t bytes() const noexcept {
        std::size_t total = lists_.capacity() * sizeof(std::vector<PairCount>);
        for (const std::vector<PairCount>& list : lists_) {
            total += list.capacity() * sizeof(PairCount);
        }
        return total;
    }

  private:
    std::vector<std::vector<PairCount>> lists_;
    std::unique_ptr<std::once_flag[]> filled_;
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
