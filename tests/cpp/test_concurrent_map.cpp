#include "platform/concurrent_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace varnica {
namespace {

struct IdentityHash {
    using is_transparent = void;
    std::uint64_t operator()(std::uint64_t key) const noexcept {
        return key * 0x9E3779B97F4A7C15ull;
    }
};

using Map = ConcurrentMap<std::uint64_t, double, IdentityHash, std::equal_to<>, 8>;

TEST(ConcurrentMap, InsertedValuesAreFoundAndNeverReplaced) {
    Map map;
    EXPECT_FALSE(map.find(std::uint64_t{4}).has_value());
    EXPECT_TRUE(map.insert(4, -7.0));
    EXPECT_FALSE(map.insert(4, -1.0));
    EXPECT_EQ(map.find(std::uint64_t{4}), -7.0);
    EXPECT_EQ(map.size(), 1u);
}

TEST(ConcurrentMap, ThreadsInsertingDisjointKeysLoseNothing) {
    Map map;
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 8; ++t) {
        threads.emplace_back([&map, t] {
            for (std::uint64_t i = 0; i < 2000; ++i) {
                map.insert(t * 10000 + i, static_cast<double>(i));
                (void)map.find(t * 10000 + i / 2);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(map.size(), 16000u);
    EXPECT_EQ(map.find(std::uint64_t{70123}), 123.0);
}

}  // namespace
}  // namespace varnica
