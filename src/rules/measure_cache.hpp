// The measure cache of the rule search: the value of every rule offered so far.
//
// A key is (itemset, consequent, negative flag), where the itemset is the antecedent together
// with the consequent, ascending; the value is the rule's measure value. The evaluation looks
// up a rule's immediate generalisations here (the rule's itemset with one antecedent
// attribute left out) and inserts every rule it offers. Entries are only added, never
// changed, removed or iterated.
//
// The cache is a concurrent map whose shards are flat itemset tables; a table key is the
// itemset followed by the consequent, with the negative flag as the table's flag bit. A lookup
// key is S without one element, so lookups take a borrowed view of the state's items and build
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "matrix/transactions.hpp"
#include "platform/concurrent_map.hpp"
#include "rules/itemset_table.hpp"

namespace varnica {

// The sequence (itemset..., consequent) as a table key.
struct MeasureKey {
    ItemsWithout itemset;
    Attribute consequent;

    std::size_t size() const noexcept { return itemset.size() + 1; }
    Attribute operator[](std::size_t i) const noexcept {
        return i < itemset.size() ? itemset[i] : consequent;
    }
};

class MeasureCache {
  public:
    // The value cached for (itemset, consequent, flag), if any.
    std::optional<double> find(ItemsWithout itemset, Attribute consequent, bool is_negative) const {
        const MeasureKey key{itemset, consequent};
        return map_.find(itemset_hash(key, is_negative), Probe{key, is_negative});
    }
    std::optional<double> find(std::span<const Attribute> itemset, Attribute consequent,
                               bool is_negative) const {
        return find(ItemsWithout{itemset, itemset.size()}, consequent, is_negative);
    }

    // Starts loading the memory that find(itemset, consequent, is_negative) will read, so that
    // several lookups of one state wait for memory together instead of one after another.
    void prefetch(ItemsWithout itemset, Attribute consequent, bool is_negative) const {
        const MeasureKey key{itemset, consequent};
        (void)map_.find(itemset_hash(key, is_negative), Prefetch{});
    }

    // Caches a value; a key already present keeps its value (the search never inserts one
    // twice). Returns whether the entry was inserted.
    bool insert(std::span<const Attribute> itemset, Attribute consequent, bool is_negative,
                double value) {
        const MeasureKey key{ItemsWithout{itemset, itemset.size()}, consequent};
        return map_.insert(itemset_hash(key, is_negative), Probe{key, is_negative}, value);
    }

    std::size_t size() const { return map_.size(); }
    std::size_t bytes() const { return map_.bytes(); }

  private:
    struct Probe {
        MeasureKey key;
        bool is_negative;
    };
    struct Prefetch {};

    // Adapts the flat table to the concurrent map's find/insert.
    struct Shard {
        std::optional<double> find(std::uint64_t hash, const Probe& probe) const noexcept {
            return table.find(hash, probe.key, probe.is_negative);
        }
        std::optional<double> find(std::uint64_t hash, Prefetch) const noexcept {
            table.prefetch(hash);
            return std::nullopt;
        }
        bool insert(std::uint64_t hash, const Probe& probe, double value) {
            return table.insert(hash, probe.key, probe.is_negative, value);
        }
        std::size_t size() const noexcept { return table.size(); }
        std::size_t bytes() const noexcept { return table.bytes(); }
        ItemsetTable<double> table;
    };

    // More shards than threads, so that inserting threads seldom meet at one shard's mutex.
    ConcurrentMap<Shard, 256> map_;
};

}  // namespace varnica
