// The measure cache of the rule search: the value of every rule offered so far.
//
// A key is (itemset, consequent, negative flag), where the itemset is the antecedent together
// with the consequent, ascending; the value is the rule's measure value. The evaluation looks
// up a rule's immediate generalisations here (the rule's itemset with one antecedent
// attribute left out) and inserts every rule it offers. Entries are only added, never
// changed, removed or iterated.
//
// A lookup key is S without one element, so lookups use a borrowed probe (the state's items
// and the position to leave out) and build nothing; the hash is computed once per lookup and
// stored in the key, and the map reuses it. The hash function has a fixed seed: no result
// depends on it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "matrix/transactions.hpp"
#include "platform/concurrent_map.hpp"

namespace varnica {

// `items` with the element at `skipped` left out; a `skipped` of items.size() leaves none out.
struct ItemsWithout {
    std::span<const Attribute> items;
    std::size_t skipped;

    std::size_t size() const noexcept { return items.size() - (skipped < items.size() ? 1 : 0); }
    Attribute operator[](std::size_t i) const noexcept { return items[i < skipped ? i : i + 1]; }
};

std::uint64_t measure_key_hash(ItemsWithout itemset, Attribute consequent, bool is_negative);

struct MeasureKey {
    std::vector<Attribute> itemset;
    Attribute consequent;
    bool is_negative;
    std::uint64_t hash;
};

struct MeasureProbe {
    ItemsWithout itemset;
    Attribute consequent;
    bool is_negative;
    std::uint64_t hash;
};

struct MeasureKeyHash {
    using is_transparent = void;
    std::size_t operator()(const MeasureKey& key) const noexcept { return key.hash; }
    std::size_t operator()(const MeasureProbe& probe) const noexcept { return probe.hash; }
};

struct MeasureKeyEqual {
    using is_transparent = void;
    bool operator()(const MeasureKey& a, const MeasureKey& b) const noexcept {
        return a.hash == b.hash && a.consequent == b.consequent && a.is_negative == b.is_negative &&
               a.itemset == b.itemset;
    }
    bool operator()(const MeasureKey& key, const MeasureProbe& probe) const noexcept {
        if (key.hash != probe.hash || key.consequent != probe.consequent ||
            key.is_negative != probe.is_negative || key.itemset.size() != probe.itemset.size()) {
            return false;
        }
        for (std::size_t i = 0; i < key.itemset.size(); ++i) {
            if (key.itemset[i] != probe.itemset[i]) {
                return false;
            }
        }
        return true;
    }
    bool operator()(const MeasureProbe& probe, const MeasureKey& key) const noexcept {
        return (*this)(key, probe);
    }
};

class MeasureCache {
  public:
    // The value cached for (itemset, consequent, flag), if any.
    std::optional<double> find(ItemsWithout itemset, Attribute consequent, bool is_negative) const {
        return map_.find(MeasureProbe{itemset, consequent, is_negative,
                                      measure_key_hash(itemset, consequent, is_negative)});
    }
    std::optional<double> find(std::span<const Attribute> itemset, Attribute consequent,
                               bool is_negative) const {
        return find(ItemsWithout{itemset, itemset.size()}, consequent, is_negative);
    }

    // Caches a value; a key already present keeps its value (the search never inserts one
    // twice). Returns whether the entry was inserted.
    bool insert(std::span<const Attribute> itemset, Attribute consequent, bool is_negative,
                double value) {
        const std::uint64_t hash =
            measure_key_hash(ItemsWithout{itemset, itemset.size()}, consequent, is_negative);
        return map_.insert(MeasureKey{std::vector<Attribute>(itemset.begin(), itemset.end()),
                                      consequent, is_negative, hash},
                           value);
    }

    std::size_t size() const { return map_.size(); }

  private:
    ConcurrentMap<MeasureKey, double, MeasureKeyHash, MeasureKeyEqual> map_;
};

inline std::uint64_t measure_key_hash(ItemsWithout itemset, Attribute consequent,
                                      bool is_negative) {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ull;
    std::uint64_t hash = 0x243F6A8885A308D3ull ^ itemset.size();
    const auto mix = [&hash](std::uint64_t word) {
        hash = (std::rotl(hash, 5) ^ word) * multiplier;
    };
    for (std::size_t i = 0; i < itemset.size(); ++i) {
        mix(itemset[i]);
    }
    mix(consequent);
    mix(is_negative ? 1 : 0);
    // Final avalanche, so that the top bits (which pick the shard) depend on every input.
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 33;
    hash *= 0xC4CEB9FE1A85EC53ull;
    hash ^= hash >> 33;
    return hash;
}

}  // namespace varnica
