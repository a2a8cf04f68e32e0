// A flat hash table keyed by a sequence of attributes and one flag bit, read without a lock.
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
//
// Lookups may run on any number of threads while one thread inserts (the caller serialises the
// inserts), and take no lock: a slot is filled and then published by a release store of the
// word that marks it used, so a reader that sees the mark sees the whole entry, and a growth
// publishes the larger array only once every entry is in it. A reader may still be inside the
// older array then, so a lookup holds its thread's reading mark (reader_marks.hpp) and a growth
// frees the older arrays once every lookup under way has ended; an out-of-line key never moves.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "matrix/transactions.hpp"
#include "platform/reader_marks.hpp"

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
    static_assert(std::is_trivially_copyable_v<Value> && std::atomic<Value>::is_always_lock_free,
                  "a value is read by one atomic load");

  public:
    ItemsetTable() = default;
    ItemsetTable(const ItemsetTable&) = delete;
    ItemsetTable& operator=(const ItemsetTable&) = delete;

    template <class Key>
    std::optional<Value> find(std::uint64_t hash, const Key& key, bool flag) const {
        const ReadingMark reading;
        const Generation* slots = current_.load(std::memory_order_seq_cst);
        if (slots == nullptr) {
            return std::nullopt;
        }
        const Packed packed = pack(key, flag);
        for (std::size_t i = static_cast<std::size_t>(hash) & slots->mask;;
             i = (i + 1) & slots->mask) {
            const Slot& slot = slots->slots[i];
            const std::uint64_t head = slot.head.load(std::memory_order_acquire);
            if (head == 0) {
                return std::nullopt;
            }
            if (head == packed.head && slot.hash.load(std::memory_order_relaxed) == hash &&
                holds(slot, packed, key)) {
                return slot.value.load(std::memory_order_relaxed);
            }
        }
    }

    // Asks the processor to start loading the slot where a lookup of `hash` begins; changes
    // nothing.
    void prefetch(std::uint64_t hash) const {
        const ReadingMark reading;
        if (const Generation* slots = current_.load(std::memory_order_seq_cst)) {
            __builtin_prefetch(&slots->slots[static_cast<std::size_t>(hash) & slots->mask]);
        }
    }

    // Adds the entry unless the key is present (then nothing changes); returns whether it did.
    // One thread at a time.
    template <class Key>
    bool insert(std::uint64_t hash, const Key& key, bool flag, Value value) {
        if ((size_ + 1) * 2 > slot_count()) {
            grow();
        }
        Generation& slots = *owned_;
        const Packed packed = pack(key, flag);
        std::size_t i = static_cast<std::size_t>(hash) & slots.mask;
        for (;; i = (i + 1) & slots.mask) {
            const Slot& slot = slots.slots[i];
            const std::uint64_t head = slot.head.load(std::memory_order_relaxed);
            if (head == 0) {
                break;
            }
            if (head == packed.head && slot.hash.load(std::memory_order_relaxed) == hash &&
                holds(slot, packed, key)) {
                return false;
            }
        }
        Slot& slot = slots.slots[i];
        slot.hash.store(hash, std::memory_order_relaxed);
        slot.value.store(value, std::memory_order_relaxed);
        slot.tail.store(packed.in_line ? packed.tail : store_out_of_line(key),
                        std::memory_order_relaxed);
        slot.head.store(packed.head, std::memory_order_release);
        ++size_;
        return true;
    }

    // One thread at a time, as insert.
    std::size_t size() const noexcept { return size_; }

    // Heap bytes held, reserved room and older arrays not yet freed included; one thread at a
    // time, as insert.
    std::size_t bytes() const noexcept {
        std::size_t total = retired_.capacity() * sizeof(std::unique_ptr<Generation>) +
                            key_blocks_.capacity() * sizeof(std::unique_ptr<Attribute[]>);
        if (owned_) {
            total += sizeof(Generation) + (owned_->mask + 1) * sizeof(Slot);
        }
        for (const std::unique_ptr<Generation>& generation : retired_) {
            total += sizeof(Generation) + (generation->mask + 1) * sizeof(Slot);
        }
        for (const std::size_t size : key_block_sizes_) {
            total += size * sizeof(Attribute);
        }
        return total;
    }

  private:
    static constexpr std::size_t first_slot_count = 64;
    // Keys of up to this many attributes, each below 2^16, live inside their slot: a lookup
    // that finds its key then touches no second cache line.
    static constexpr std::size_t inline_capacity = 7;
    static constexpr std::uint64_t flag_bit = 1;
    static constexpr std::uint64_t out_of_line_bit = 2;
    static constexpr std::size_t key_block_size = 4096;  // attributes

    // The key in two words of four 16-bit fields each. The first field of `head` is the header:
    // 0 for a free slot; else the flag bit, the out-of-line bit and, for a key kept inline,
    // (its length + 1) << 2. An inline key fills the fields after it (unused ones are 0); an
    // out-of-line key leaves `head` at its header and `tail` holds its place in the arena,
    // where its length and then its attributes are.
    struct Slot {
        std::atomic<std::uint64_t> hash{0};
        std::atomic<Value> value{};
        std::atomic<std::uint64_t> head{0};
        std::atomic<std::uint64_t> tail{0};
    };
    struct Generation {
        explicit Generation(std::size_t count)
            : mask(count - 1), slots(std::make_unique<Slot[]>(count)) {}
        std::size_t mask;
        std::unique_ptr<Slot[]> slots;
    };
    struct Packed {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        bool in_line = true;
    };

    template <class Key>
    static Packed pack(const Key& key, bool flag) noexcept {
        const std::uint64_t flag_mark = flag ? flag_bit : 0;
        Packed packed;
        if (key.size() > inline_capacity) {
            packed.head = out_of_line_bit | flag_mark;
            packed.in_line = false;
            return packed;
        }
        std::array<std::uint64_t, 2> words{(key.size() + 1) << 2 | flag_mark, 0};
        for (std::size_t i = 0; i < key.size(); ++i) {
            if (key[i] > 0xFFFF) {
                packed.head = out_of_line_bit | flag_mark;
                packed.in_line = false;
                return packed;
            }
            const std::size_t field = i + 1;
            words[field / 4] |= static_cast<std::uint64_t>(key[i]) << (16 * (field % 4));
        }
        packed.head = words[0];
        packed.tail = words[1];
        return packed;
    }

    // The header already matched, and with it the length of an inline key.
    template <class Key>
    static bool holds(const Slot& slot, const Packed& packed, const Key& key) noexcept {
        const std::uint64_t tail = slot.tail.load(std::memory_order_relaxed);
        if (packed.in_line) {
            return tail == packed.tail;
        }
        const auto* stored = std::bit_cast<const Attribute*>(tail);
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

    // Copies the key into the arena, whose blocks never move; returns where it is.
    template <class Key>
    std::uint64_t store_out_of_line(const Key& key) {
        const std::size_t needed = key.size() + 1;
        if (key_blocks_.empty() || key_block_used_ + needed > key_block_sizes_.back()) {
            const std::size_t size = std::max(needed, key_block_size);
            key_blocks_.push_back(std::make_unique<Attribute[]>(size));
            key_block_sizes_.push_back(size);
            key_block_used_ = 0;
        }
        Attribute* stored = key_blocks_.back().get() + key_block_used_;
        key_block_used_ += needed;
        stored[0] = key.size();
        for (std::size_t i = 0; i < key.size(); ++i) {
            stored[1 + i] = key[i];
        }
        return std::bit_cast<std::uint64_t>(static_cast<const Attribute*>(stored));
    }

    std::size_t slot_count() const noexcept { return owned_ ? owned_->mask + 1 : 0; }

    // Places every entry in an array of twice the slots by its stored hash, publishes it, and
    // frees the older arrays once no thread can be reading them.
    void grow() {
        const std::size_t count = owned_ ? 2 * slot_count() : first_slot_count;
        auto next = std::make_unique<Generation>(count);
        if (owned_) {
            const Generation& old = *owned_;
            for (std::size_t s = 0; s <= old.mask; ++s) {
                const Slot& slot = old.slots[s];
                const std::uint64_t head = slot.head.load(std::memory_order_relaxed);
                if (head == 0) {
                    continue;
                }
                const std::uint64_t hash = slot.hash.load(std::memory_order_relaxed);
                std::size_t i = static_cast<std::size_t>(hash) & next->mask;
                while (next->slots[i].head.load(std::memory_order_relaxed) != 0) {
                    i = (i + 1) & next->mask;
                }
                Slot& moved = next->slots[i];
                moved.hash.store(hash, std::memory_order_relaxed);
                moved.value.store(slot.value.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
                moved.tail.store(slot.tail.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
                moved.head.store(head, std::memory_order_relaxed);
            }
        }
        if (owned_) {
            retired_.reserve(retired_.size() + 1);
        }
        current_.store(next.get(), std::memory_order_seq_cst);
        if (owned_) {
            retired_.push_back(std::move(owned_));
        }
        owned_ = std::move(next);
        if (wait_for_readers()) {
            retired_.clear();
        }
    }

    // What the readers load, on a cache line of its own: inserts do not disturb it.
    alignas(64) std::atomic<const Generation*> current_{nullptr};
    alignas(64) std::unique_ptr<Generation> owned_;     // the array current_ points to
    std::vector<std::unique_ptr<Generation>> retired_;  // replaced, perhaps still read
    std::vector<std::unique_ptr<Attribute[]>> key_blocks_;
    std::vector<std::size_t> key_block_sizes_;
    std::size_t key_block_used_ = 0;
    std::size_t size_ = 0;
};

}  // namespace varnica
