// A concurrent hash map with atomic lookup and insertion.
//
// The measure cache of the rule search is read and extended from `evaluate`, which may in
// principle run on several threads. The map is split into a fixed number of shards, each a
// hash table under its own reader-writer lock: a lookup holds its shard shared only while it
// reads the value, an insertion holds it exclusively. Entries are only ever added, never
// changed or removed, and the map is never iterated.
//
// The caller computes each key's 64-bit hash once and passes it in: its top bits pick the
// shard and the shard's table reuses it, so no key is hashed twice. A table provides
//   std::optional<Value> find(std::uint64_t hash, const Probe& probe) const
//   bool insert(std::uint64_t hash, Args&&... entry)   (false, and no change, if present)
//   std::size_t size() const
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace varnica {

template <class Table, std::size_t ShardCount = 16>
class ConcurrentMap {
    static_assert(ShardCount > 0 && (ShardCount & (ShardCount - 1)) == 0,
                  "the shard count is a power of two");

  public:
    template <class Probe>
    auto find(std::uint64_t hash, const Probe& probe) const {
        const Shard& shard = shards_[shard_index(hash)];
        std::shared_lock hold(shard.lock);
        return shard.table.find(hash, probe);
    }

    template <class... Entry>
    bool insert(std::uint64_t hash, Entry&&... entry) {
        Shard& shard = shards_[shard_index(hash)];
        std::unique_lock hold(shard.lock);
        return shard.table.insert(hash, std::forward<Entry>(entry)...);
    }

    std::size_t size() const {
        std::size_t total = 0;
        for (const Shard& shard : shards_) {
            std::shared_lock hold(shard.lock);
            total += shard.table.size();
        }
        return total;
    }

    // Bytes held by every shard's table (each table says what it holds).
    std::size_t bytes() const {
        std::size_t total = sizeof(*this);
        for (const Shard& shard : shards_) {
            std::shared_lock hold(shard.lock);
            total += shard.table.bytes();
        }
        return total;
    }

  private:
    // A shard to a cache line at least: threads at different shards never share one.
    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        Table table;
    };

    // The top bits pick the shard, so tables that index by the low bits stay independent.
    static std::size_t shard_index(std::uint64_t hash) noexcept {
        if constexpr (ShardCount == 1) {
            return 0;
        } else {
            constexpr int shift = 64 - std::countr_zero(ShardCount);
            return static_cast<std::size_t>(hash >> shift);
        }
    }

    std::array<Shard, ShardCount> shards_;
};

}  // namespace varnica
