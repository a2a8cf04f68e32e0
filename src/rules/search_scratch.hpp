// What the rule search keeps between states: the memos of one search thread, and the memos of
// bounds, antecedent frequencies and least values that every thread of a search shares.
//
// Everything here holds values that are pure functions of the data (bounds by frequency, Fisher
// values by count triple, frequencies by itemset) or plain scratch, so a memo changes no bit of
// any result, whichever thread filled it and in whatever order. A thread's scratch is reached
// by that thread alone and has no lock. The shared memos are atomic or concurrent and are
// filled through const operations: the search's operations are read-only and may run on many
// threads at once, and filling a memo changes no value that any reader can observe. That is the
// one reason for their `mutable` members.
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
#include "rules/child_counter.hpp"
#include "rules/itemset.hpp"
#include "rules/itemset_table.hpp"
#include "rules/measure_cache.hpp"

namespace varnica {

// The Fisher values of the count triples met last, one per slot by hash; a slot whose
// frequency_xa is all ones is empty (no count reaches 2^64 - 1).
struct RememberedMeasure {
    std::uint64_t frequency_xa = ~std::uint64_t{0};
    std::uint64_t frequency_x = 0;
    std::uint64_t frequency_a = 0;
    double value = 0.0;
};

// The rule evaluator's scratch: the Fisher memo and the buffers of a state's candidate rules.
struct EvaluatorScratch {
    std::vector<RememberedMeasure> measure_memo;
    std::vector<Attribute> antecedent;             // S without the consequent
    std::vector<std::uint64_t> antecedent_hashes;  // by consequent position
    std::vector<char> positive_unwanted;           // by consequent position
    // fr(P - {a}) of the parent P of the leaves last valued (see LeafParent), and the buffer of
    // the antecedent looked up for it.
    Itemset leaf_parent_items;
    std::vector<std::uint64_t> leaf_parent_antecedents;
    std::vector<Attribute> leaf_antecedent;

    std::size_t bytes() const noexcept {
        return measure_memo.capacity() * sizeof(RememberedMeasure) +
               (antecedent.capacity() + leaf_antecedent.capacity()) * sizeof(Attribute) +
               (antecedent_hashes.capacity() + leaf_parent_antecedents.capacity()) *
                   sizeof(std::uint64_t) +
               positive_unwanted.capacity();
    }
};

// The extension's bound of a state: the antecedent of its own negative terms, and the state
// last bounded with its bound (the solver asks each child's bound twice).
struct BoundScratch {
    std::vector<Attribute> antecedent;
    Itemset last_items;
    std::uint64_t last_frequency = 0;
    double last = std::numeric_limits<double>::quiet_NaN();

    std::size_t bytes() const noexcept { return antecedent.capacity() * sizeof(Attribute); }
};

// Where every generalisation is tested: the bounds of a branched state's children made from its
// counts, and which children are left out as too rare or unwanted.
struct OrderFreeScratch {
    std::vector<Attribute> child_items;
    std::vector<std::uint64_t> child_antecedent_frequencies;
    std::vector<double> later_least;
    // The branched state's antecedent frequencies and its rules' values.
    std::vector<std::uint64_t> state_antecedent_frequencies;
    std::vector<double> own_generalisations;
    std::vector<double> later_generalisations;
    std::vector<double> later_terms;
    // Beside each child of the state branched: whether its frequency alone fails the threshold.
    std::vector<std::uint8_t> rare_children;
    // The leaves of the state branched that were left out uncounted as unwanted, each with
    // the most rows its pairs allow.
    std::vector<ChildCount> uncounted_leaves;
    // The least frequency of a child that is not rare under the threshold last asked about.
    double least_passing_threshold = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t least_passing_frequency = 0;

    std::size_t bytes() const noexcept {
        return child_items.capacity() * sizeof(Attribute) +
               (child_antecedent_frequencies.capacity() + state_antecedent_frequencies.capacity()) *
                   sizeof(std::uint64_t) +
               (later_least.capacity() + own_generalisations.capacity() +
                later_generalisations.capacity() + later_terms.capacity()) *
                   sizeof(double) +
               rare_children.capacity() + uncounted_leaves.capacity() * sizeof(ChildCount);
    }
};

// One search thread's memos and scratch buffers, one part per unit, sized by
// VarnicaProblem::make_scratch.
struct SearchScratch {
    CountScratch counts;
    EvaluatorScratch evaluator;
    BoundScratch bound;
    OrderFreeScratch order_free;

    std::size_t bytes() const noexcept {
        return counts.bytes() + evaluator.bytes() + bound.bytes() + order_free.bytes();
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
    void set(std::size_t frequency, double value, std::uint64_t reach) const noexcept {
        if (!reaches_.empty()) {
            reaches_[frequency].store(reach, std::memory_order_relaxed);
        }
        values_[frequency].store(value, std::memory_order_release);
    }
    std::size_t bytes() const noexcept {
        return values_.capacity() * sizeof(double) + reaches_.capacity() * sizeof(std::uint64_t);
    }

  private:
    mutable std::vector<std::atomic<double>> values_;
    mutable std::vector<std::atomic<std::uint64_t>> reaches_;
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
    void insert(std::uint64_t hash, const Key& key, std::uint64_t frequency) const {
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
    // More shards than threads, so that inserting threads seldom meet at one shard's mutex.
    mutable ConcurrentMap<Shard, 256> map_;
};

// With every generalisation tested: the least value of the rules within an itemset, by
// (itemset, consequent, sign).
class LeastWithinMemo {
  public:
    std::optional<double> find(std::span<const Attribute> itemset, Attribute consequent,
                               bool is_negative) const {
        return values_.find(itemset, consequent, is_negative);
    }
    void insert(std::span<const Attribute> itemset, Attribute consequent, bool is_negative,
                double value) const {
        (void)values_.insert(itemset, consequent, is_negative, value);
    }
    std::size_t bytes() const { return values_.bytes(); }

  private:
    mutable MeasureCache values_;
};

}  // namespace varnica
