#include "platform/concurrent_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "rules/itemset_table.hpp"

namespace varnica {
namespace {

// A table of one-attribute keys over the flat itemset table, whose lookups may run while one
// insert runs; the key is its own probe.
struct OneAttributeTable {
    struct Key {
        std::uint64_t attribute;
        std::size_t size() const { return 1; }
        Attribute operator[](std::size_t) const { return attribute; }
    };
    std::optional<double> find(std::uint64_t hash, std::uint64_t key) const {
        return table.find(hash, Key{key}, false);
    }
    bool insert(std::uint64_t hash, std::uint64_t key, double value) {
        return table.insert(hash, Key{key}, false, value);
    }
    std::size_t size() const { return table.size(); }
    std::size_t bytes() const { return table.bytes(); }
    ItemsetTable<double> table;
};

using Map = ConcurrentMap<OneAttributeTable, 8>;

std::uint64_t hash_of(std::uint64_t key) {
    // The product wraps modulo 2^64, and as the multiplier is odd, distinct keys keep distinct
    // hashes.
    return key * 0x9E3779B97F4A7C15ull;
}

TEST(ConcurrentMap, InsertedValuesAreFoundAndNeverReplaced) {
    Map map;
    EXPECT_FALSE(map.find(hash_of(4), std::uint64_t{4}).has_value());
    EXPECT_TRUE(map.insert(hash_of(4), std::uint64_t{4}, -7.0));
    EXPECT_FALSE(map.insert(hash_of(4), std::uint64_t{4}, -1.0));
    EXPECT_EQ(map.find(hash_of(4), std::uint64_t{4}), -7.0);
    EXPECT_EQ(map.size(), 1u);
}

TEST(ConcurrentMap, ThreadsInsertingDisjointKeysLoseNothing) {
    Map map;
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 8; ++t) {
        threads.emplace_back([&map, t] {
            for (std::uint64_t i = 0; i < 2000; ++i) {
                // Thread 7 writes keys 70000 to 71999, so no two threads share a key and 70123
                // holds 123.
                const std::uint64_t key = t * 10000 + i;
                map.insert(hash_of(key), key, static_cast<double>(i));
                (void)map.find(hash_of(t * 10000 + i / 2), t * 10000 + i / 2);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(map.size(), 16000u);
    EXPECT_EQ(map.find(hash_of(70123), std::uint64_t{70123}), 123.0);
}

// Lookups take no lock, also while the writer of a shard grows it: every entry inserted before
// a reader looks is found with its value, through many growths, the arrays they replace freed
// meanwhile (the address sanitizer catches a lookup in a freed one).
TEST(ConcurrentMap, ReadersDuringGrowthFindEveryEntryInsertedBefore) {
    ConcurrentMap<OneAttributeTable, 2> map;
    constexpr std::uint64_t count = 50000;
    std::atomic<std::uint64_t> inserted{0};
    std::atomic<std::uint64_t> wrong{0};
    std::vector<std::thread> readers;
    for (std::uint64_t t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::uint64_t probe = t;
            for (std::uint64_t seen = 0; seen < count;) {
                seen = inserted.load(std::memory_order_acquire);
                if (seen == 0) {
                    continue;
                }
                probe = probe * 6364136223846793005ull + 1442695040888963407ull;
                const std::uint64_t key = (probe >> 33) % seen;
                if (map.find(hash_of(key), key) != static_cast<double>(key) / 2) {
                    wrong.fetch_add(1);
                }
                // A key inserted meanwhile may be found or not, but never with another value.
                const std::uint64_t later = seen + (probe >> 60);
                const std::optional<double> maybe = map.find(hash_of(later), later);
                if (maybe && *maybe != static_cast<double>(later) / 2) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::uint64_t key = 0; key < count; ++key) {
        map.insert(hash_of(key), key, static_cast<double>(key) / 2);
        inserted.store(key + 1, std::memory_order_release);
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(map.size(), count);
}

}  // namespace
}  // namespace varnica
