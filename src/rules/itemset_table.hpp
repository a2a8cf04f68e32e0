// A flat hash table keyed by a sequence of attributes and one flag bit.
//
// The rule search looks itemsets up far more often than it adds them: the measure cache once
// per antecedent attribute of every candidate rule, the antecedent-frequency memo once per
// candidate consequent. A node-based hash map spends those lookups waiting for memory (a
// bucket, a node, the node's key array). This table keeps its entries in one open-addressing
// array of 32-byte slots (full hash, value, key) with linear probing, at most half full. Short
// keys of small attributes, which is nearly every key of a search, sit inside their slot, so
// a lookup touches one cache line; longer keys go to an arena, read only when the full 64-bit
// hash and the key's header match.
//
// Keys are given as any view with size() and operator[] (so a lookup can leave an element out
// of a state's items without building anything), plus the flag. The caller supplies the hash,
// computed with `itemset_hash` over the same view and flag. Entries are only added.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
        const std::uint16_t header = header_of(key, flag);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.key[0] == 0) {
                return std::nullopt;
            }
            if (slot.hash == hash && slot.key[0] == header && holds(slot, key)) {
                return slot.value;
            }
        }
    }

    // Asks the processor to start loading the slot where a lookup of `hash` begins; changes
    // nothing.
    void prefetch(std::uint64_t hash) const noexcept {
        if (!slots_.empty()) {
            __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]);
        }
    }

    // Adds the entry unless the key is present (then nothing changes); returns whether it did.
    template <class Key>
    bool insert(std::uint64_t hash, const Key& key, bool flag, Value value) {
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
        }
        const std::uint16_t header = header_of(key, flag);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(hash) & mask;
        for (; slots_[i].key[0] != 0; i = (i + 1) & mask) {
            if (slots_[i].hash == hash && slots_[i].key[0] == header && holds(slots_[i], key)) {
                return false;
            }
        }
        Slot& slot = slots_[i];
        slot.hash = hash;
        slot.value = std::move(value);
        slot.key[0] = header;
        if ((header & out_of_line_bit) == 0) {
            for (std::size_t k = 0; k < key.size(); ++k) {
                slot.key[1 + k] = static_cast<std::uint16_t>(key[k]);
            }
        } else {
            const std::uint64_t start = keys_.size();
            std::memcpy(&slot.key[4], &start, sizeof start);
            keys_.push_back(key.size());
            for (std::size_t k = 0; k < key.size(); ++k) {
                keys_.push_back(key[k]);
            }
        }
        ++size_;
        return true;
    }

    std::size_t size() const noexcept { return size_; }

    // Heap bytes held, reserved room included.
    std::size_t bytes() const noexcept {
        return slots_.capacity() * sizeof(Slot) + keys_.capacity() * sizeof(Attribute);
    }

  private:
    static constexpr std::size_t first_slot_count = 64;
    // Keys of up to this many attributes, each below 2^16, live inside their slot: a lookup
    // that finds its key then touches no second cache line.
    static constexpr std::size_t inline_capacity = 7;
    static constexpr std::uint16_t flag_bit = 1;
    static constexpr std::uint16_t out_of_line_bit = 2;

    struct Slot {
        std::uint64_t hash = 0;
        Value value{};
        // key[0] is the header: 0 for a free slot; else the flag bit, the out-of-line bit and,
        // for a key kept inline, (its length + 1) << 2. An inline key fills key[1..length]; an
        // out-of-line one keeps its start in `keys_` in key[4..7], where the arena holds its
        // length and then its attributes.
        std::array<std::uint16_t, 8> key{};
    };

    template <class Key>
    static std::uint16_t header_of(const Key& key, bool flag) noexcept {
        const std::uint16_t flag_mark = flag ? flag_bit : 0;
        if (key.size() > inline_capacity) {
            return out_of_line_bit | flag_mark;
        }
        for (std::size_t i = 0; i < key.size(); ++i) {
            if (key[i] > 0xFFFF) {
                return out_of_line_bit | flag_mark;
            }
        }
        return static_cast<std::uint16_t>((key.size() + 1) << 2) | flag_mark;
    }

    // The header already matched, and with it the length of an inline key.
    template <class Key>
    bool holds(const Slot& slot, const Key& key) const noexcept {
        if ((slot.key[0] & out_of_line_bit) == 0) {
            for (std::size_t i = 0; i < key.size(); ++i) {
                if (slot.key[1 + i] != key[i]) {
                    return false;
                }
            }
            return true;
        }
        std::uint64_t start = 0;
        std::memcpy(&start, &slot.key[4], sizeof start);
        const Attribute* stored = keys_.data() + start;
        if (stored[0] != key.size()) {
            return false;
        }
        for (std::size_t i = 0; i < key.size(); ++i) {
            if (stored[1 + i] != key[i]) {
                return false;
            }
        }
        return true;
    }

    // Doubles the slots and re-places every entry by its stored hash; keys stay where they are.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? first_slot_count : old.size() * 2, Slot{});
        const std::size_t mask = slots_.size() - 1;
        for (Slot& slot : old) {
            if (slot.key[0] == 0) {
                continue;
            }
            std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
            while (slots_[i].key[0] != 0) {
                i = (i + 1) & mask;
            }
            slots_[i] = std::move(slot);
        }
    }

    std::vector<Slot> slots_;
    std::vector<Attribute> keys_;  // out-of-line keys: length, then attributes
    std::size_t size_ = 0;
};

}  // namespace varnica
