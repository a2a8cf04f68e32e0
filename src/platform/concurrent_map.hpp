// A concurrent hash map with atomic lookup and insertion.
//
// The measure cache of the rule search is read and extended from `evaluate`, which may in
// principle run on several threads. The map is split into a fixed number of shards, each a
// standard hash map under its own reader-writer lock: a lookup holds its shard shared only
// while it reads the value, an insertion holds it exclusively. Entries are only ever added,
// never changed or removed, and the map is never iterated.
//
// The hash of a key is computed once per operation: it picks the shard, and the shard's map
// is expected to reuse it (the measure cache stores it inside its keys). `Hash` and
// `KeyEqual` must be transparent so that a lookup can use a borrowed probe without building a
// key.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace varnica {

template <class Key, class Value, class Hash, class KeyEqual, std::size_t ShardCount = 16>
class ConcurrentMap {
    static_assert(ShardCount > 0 && (ShardCount & (ShardCount - 1)) == 0,
                  "the shard count is a power of two");

  public:
    // The value stored under the key that equals `probe`, if any.
    template <class Probe>
    std::optional<Value> find(const Probe& probe) const {
        const Shard& shard = shard_for(Hash{}(probe));
        std::shared_lock hold(shard.lock);
        const auto found = shard.map.find(probe);
        if (found == shard.map.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    // Inserts the entry unless its key is present; returns whether it was inserted. A present
    // key keeps its value.
    bool insert(Key key, Value value) {
        Shard& shard = shard_for(Hash{}(key));
        std::unique_lock hold(shard.lock);
        return shard.map.try_emplace(std::move(key), std::move(value)).second;
    }

    std::size_t size() const {
        std::size_t total = 0;
        for (const Shard& shard : shards_) {
            std::shared_lock hold(shard.lock);
            total += shard.map.size();
        }
        return total;
    }

  private:
    struct Shard {
        mutable std::shared_mutex lock;
        std::unordered_map<Key, Value, Hash, KeyEqual> map;
    };

    // The top bits pick the shard; the map's buckets use the hash modulo their count, so the
    // two choices stay independent.
    std::size_t shard_index(std::uint64_t hash) const noexcept {
        if constexpr (ShardCount == 1) {
            return 0;
        } else {
            constexpr int shift = 64 - std::countr_zero(ShardCount);
            return static_cast<std::size_t>(hash >> shift);
        }
    }
    const Shard& shard_for(std::uint64_t hash) const noexcept { return shards_[shard_index(hash)]; }
    Shard& shard_for(std::uint64_t hash) noexcept { return shards_[shard_index(hash)]; }

    std::array<Shard, ShardCount> shards_;
};

}  // namespace varnica
