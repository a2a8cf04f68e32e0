// A concurrent hash map with atomic lookup and insertion.
//
// The memos of the rule search are read and extended from every thread of a search. The map is
// split into a fixed number of shards, each a hash table whose lookups may run while one insert
// runs: a lookup takes no lock and writes nothing, so threads that read the same hot entries
// do not pass a lock's cache line between them; an insertion holds its shard's mutex. Entries
// are only ever added, never changed or removed, and the map is never iterated.
//
// The caller computes each key's 64-bit hash once and passes it in: its top bits pick the
// shard and the shard's table reuses it, so no key is hashed twice. A table provides
//   std::optional<Value> find(std::uint64_t hash, const Probe& probe) const
//       (safe while one insert runs on another thread)
//   bool insert(std::uint64_t hash, Args&&... entry)   (false, and no change, if present)
//   std::size_t size() const, std::size_t bytes() const   (as insert: under the mutex)
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace varnica {

template <class Table, std::size_t ShardCount = 16>
class ConcurrentMap {
    static_assert(ShardCount > 0 && (ShardCount & (ShardCount - 1)) == 0,
                  "the shard count is a power of two");

  public:
    template <class Probe>
    auto find(std::uint64_t hash, const Probe& probe) const {
        return shards_[shard_index(hash)].table.find(hash, probe);
    }

    template <class... Entry>
    bool insert(std::uint64_t hash, Entry&&... entry) {
        Shard& shard = shards_[shard_index(hash)];
        const std::lock_guard hold(shard.lock);
        return shard.table.insert(hash, std::forward<Entry>(entry)...);
    }

    std::size_t size() const {
        std::size_t total = 0;
        for (const Shard& shard : shards_) {
            const std::lock_guard hold(shard.lock);
            total += shard.table.size();
        }
        return total;
    }

    // Bytes held by every shard's table (each table says what it holds).
    std::size_t bytes() const {
        std::size_t total = sizeof(*this);
        for (const Shard& shard : shards_) {
            const std::lock_guard hold(shard.lock);
            total += shard.table.bytes();
        }
        return total;
    }

  private:
    // A shard to a cache line at least: threads at different shards never share one.
    struct alignas(64) Shard {
        Table table;
        mutable std::mutex lock;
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
