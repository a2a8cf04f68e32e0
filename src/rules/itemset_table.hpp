// A flat hash table keyed by a sequence of attributes and one flag bit.
//
// The rule search looks itemsets up far more often than it adds them: the measure cache once
// per antecedent attribute of every candidate rule, the antecedent-frequency memo once per
// candidate consequent. A node-based hash map spends those lookups waiting for memory (a
// bucket, a node, the node's key array). This table keeps its entries in one open-addressing
// array of slots (full hash, value, where the key starts, key shape) with linear probing, at
// most half full, and all keys back to back in one arena; a lookup touches one slot and, only
// when the full 64-bit hash and the shape match, one key.
//
// Keys are given as any view with size() and operator[] (so a lookup can leave an element out
// of a state's items without building anything), plus the flag. The caller supplies the hash,
// computed with `itemset_hash` over the same view and flag. Entries are only added.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "matrix/transactions.hpp"

namespace varnica {

// `items` with the element at `skipped` left out; a `skipped` of items.size() leaves none out.
struct ItemsWithout {
    std::span<const Attribute> items;
    std::size_t skipped;

    std::size_t size() const noexcept { return items.size() - (skipped < items.size() ? 1 : 0); }
    Attribute operator[](std::size_t i) const noexcept { return items[i < skipped ? i : i + 1]; }
};

// The hash of a key: its length, its elements in order and the flag, mixed and then avalanched
// so that both the top bits and the low bits depend on every input. Fixed seed: no result of
// the search depends on it.
template <class Key>
std::uint64_t itemset_hash(const Key& key, bool flag) noexcept {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ull;
    std::uint64_t hash = 0x243F6A8885A308D3ull ^ key.size();
    const auto mix = [&hash](std::uint64_t word) {
        hash = (std::rotl(hash, 5) ^ word) * multiplier;
    };
    for (std::size_t i = 0; i < key.size(); ++i) {
        mix(key[i]);
    }
    mix(flag ? 1 : 0);
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 33;
    hash *= 0xC4CEB9FE1A85EC53ull;
    hash ^= hash >> 33;
    return hash;
}

template <class Value>
class ItemsetTable {
  public:
    template <class Key>
    std::optional<Value> find(std::uint64_t hash, const Key& key, bool flag) const noexcept {
        if (slots_.empty()) {
            return std::nullopt;
        }
        const std::uint64_t shape = shape_of(key.size(), flag);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.shape == 0) {
                return std::nullopt;
            }
            if (slot.hash == hash && slot.shape == shape && holds(slot, key)) {
                return slot.value;
            }
        }
    }

    // Adds the entry unless the key is present (then nothing changes); returns whether it did.
    template <class Key>
    bool insert(std::uint64_t hash, const Key& key, bool flag, Value value) {
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
        }
        const std::uint64_t shape = shape_of(key.size(), flag);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(hash) & mask;
        for (; slots_[i].shape != 0; i = (i + 1) & mask) {
            if (slots_[i].hash == hash && slots_[i].shape == shape && holds(slots_[i], key)) {
                return false;
            }
        }
        const std::uint64_t key_start = keys_.size();
        for (std::size_t k = 0; k < key.size(); ++k) {
            keys_.push_back(key[k]);
        }
        slots_[i] = Slot{hash, std::move(value), key_start, shape};
        ++size_;
        return true;
    }

    std::size_t size() const noexcept { return size_; }

  private:
    static constexpr std::size_t first_slot_count = 64;

    struct Slot {
        std::uint64_t hash;
        Value value;
        std::uint64_t key_start;  // in `keys_`
        std::uint64_t shape;      // 0 for a free slot; else (key length + 1) << 1 | flag
    };

    static std::uint64_t shape_of(std::size_t length, bool flag) noexcept {
        return (static_cast<std::uint64_t>(length) + 1) << 1 | (flag ? 1 : 0);
    }

    template <class Key>
    bool holds(const Slot& slot, const Key& key) const noexcept {
        const Attribute* stored = keys_.data() + slot.key_start;
        for (std::size_t i = 0; i < key.size(); ++i) {
            if (stored[i] != key[i]) {
                return false;
            }
        }
        return true;
    }

    // Doubles the slots and re-places every entry by its stored hash; keys stay where they are.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? first_slot_count : old.size() * 2, Slot{0, Value{}, 0, 0});
        const std::size_t mask = slots_.size() - 1;
        for (Slot& slot : old) {
            if (slot.shape == 0) {
                continue;
            }
            std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
            while (slots_[i].shape != 0) {
                i = (i + 1) & mask;
            }
            slots_[i] = std::move(slot);
        }
    }

    std::vector<Slot> slots_;
    std::vector<Attribute> keys_;
    std::size_t size_ = 0;
};

}  // namespace varnica
