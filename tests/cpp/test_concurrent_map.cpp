/*
 * Tests ConcurrentMap over a small table built on std::unordered_map. One test checks on a single
 * thread that a second insert under a key is refused, and the other lets eight threads insert into
 * one map at once. Calls pass a hash and then the key, so insert and find must take both from the
 * same key.
 */
#include "platform/concurrent_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace varnica {
namespace {

// A plain table over the standard map; the key is its own probe.
struct StandardTable {
    std::optional<double> find(std::uint64_t, std::uint64_t key) const {
        const auto found = map.find(key);
        return found == map.end() ? std::nullopt : std::optional<double>(found->second);
    }
    bool insert(std::uint64_t, std::uint64_t key, double value) {
        // try_emplace leaves an existing entry as it is and then gives false.
        return map.try_emplace(key, value).second;
    }
    std::size_t size() const { return map.size(); }
    std::unordered_map<std::uint64_t, double> map;
};

using Map = ConcurrentMap<StandardTable, 8>;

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

}  // namespace
}  // namespace varnica
