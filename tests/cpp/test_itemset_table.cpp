/*
 * Checks a hash table that maps an item sequence plus a flag to a 64-bit value. The caller
 * computes the hash and passes it in with the key, so two helpers build both from the same vector
 * and flag, keeping them consistent. The fixed cases cover key equality, large attributes and
 * lookup through a view, and the last test compares a long random run with a std::map.
 */
#include "rules/itemset_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace varnica {
namespace {

// Adapts a vector to the size and index access that hashing and lookup use here. It holds a
// reference and copies nothing, so the vector must outlive it; a temporary lasts until the end of
// the full expression, which is enough for these calls.
struct Sequence {
    const std::vector<Attribute>& items;
    std::size_t size() const { return items.size(); }
    Attribute operator[](std::size_t i) const { return items[i]; }
};

std::optional<std::uint64_t> find(const ItemsetTable<std::uint64_t>& table,
                                  const std::vector<Attribute>& key, bool flag) {
    return table.find(itemset_hash(Sequence{key}, flag), Sequence{key}, flag);
}

bool insert(ItemsetTable<std::uint64_t>& table, const std::vector<Attribute>& key, bool flag,
            std::uint64_t value) {
    return table.insert(itemset_hash(Sequence{key}, flag), Sequence{key}, flag, value);
}

TEST(ItemsetTable, KeysDifferByElementsLengthAndFlag) {
    ItemsetTable<std::uint64_t> table;
    EXPECT_FALSE(find(table, {1, 2}, false).has_value());
    EXPECT_TRUE(insert(table, {1, 2}, false, 7));
    EXPECT_FALSE(insert(table, {1, 2}, false, 8));
    // The refused second insert must leave the first value, 7, in place.
    EXPECT_EQ(find(table, {1, 2}, false), 7u);
    EXPECT_FALSE(find(table, {1, 2}, true).has_value());
    EXPECT_FALSE(find(table, {1}, false).has_value());
    EXPECT_FALSE(find(table, {1, 2, 3}, false).has_value());
    EXPECT_FALSE(find(table, {2, 1}, false).has_value());
}

TEST(ItemsetTable, LongKeysAndLargeAttributesAreKeptExactly) {
    ItemsetTable<std::uint64_t> table;
    const std::vector<Attribute> wide{1, 70000};
    // 70000 - 65536 = 4464, so a table that cut attributes to 16 bits would take this key for the
    // wide one and refuse its insert.
    const std::vector<Attribute> narrow{1, 70000 & 0xFFFF};  // the same low 16 bits
    const std::vector<Attribute> eight{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(insert(table, wide, false, 1));
    EXPECT_TRUE(insert(table, narrow, false, 2));
    EXPECT_TRUE(insert(table, eight, true, 3));
    EXPECT_EQ(find(table, wide, false), 1u);
    EXPECT_EQ(find(table, narrow, false), 2u);
    EXPECT_EQ(find(table, eight, true), 3u);
    EXPECT_FALSE(find(table, eight, false).has_value());
    EXPECT_FALSE(find(table, {1, 2, 3, 4, 5, 6, 7, 9}, true).has_value());
    EXPECT_FALSE(find(table, {1, 2, 3, 4, 5, 6, 7, 8, 9}, true).has_value());
}

TEST(ItemsetTable, ViewsThatLeaveAnItemOutMatchStoredKeys) {
    ItemsetTable<std::uint64_t> table;
    insert(table, {1, 3}, false, 5);
    const std::vector<Attribute> state{1, 2, 3};
    // The 1 is a position, not an item: dropping index 1 from {1, 2, 3} leaves {1, 3}, the stored
    // key.
    const ItemsWithout view{state, 1};
    EXPECT_EQ(table.find(itemset_hash(view, false), view, false), 5u);
    EXPECT_EQ(itemset_hash(view, false),
              itemset_hash(Sequence{std::vector<Attribute>{1, 3}}, false));
}

// Many keys through several growths, checked against an ordinary map.
TEST(ItemsetTable, AgreesWithAnOrdinaryMapThroughGrowth) {
    // The fixed seed, used without a distribution, gives the same keys on every run.
    std::mt19937_64 random(3);
    ItemsetTable<std::uint64_t> table;
    std::map<std::pair<std::vector<Attribute>, bool>, std::uint64_t> model;
    std::vector<std::pair<std::vector<Attribute>, bool>> inserted;
    for (std::uint64_t i = 0; i < 20000; ++i) {
        // Mostly short keys of small attributes, kept inside the slots; now and then one too
        // long or with an attribute too large for that, kept in the arena.
        std::vector<Attribute> key;
        const std::uint64_t length = random() % 8 == 0 ? 6 + random() % 4 : 1 + random() % 4;
        // Steps of 1 to 5 keep the items strictly increasing, and at most 4 + 8 * 5 = 44 before
        // the offset below.
        for (std::uint64_t n = length, a = random() % 5; n > 0; --n) {
            key.push_back(a);
            a += 1 + random() % 5;
        }
        if (random() % 8 == 0) {
            key.back() += 70000;
        }
        const bool flag = random() % 2 == 0;
        // A repeated key keeps its first value in the model, so the table must refuse it too.
        const bool fresh = model.try_emplace({key, flag}, i).second;
        ASSERT_EQ(insert(table, key, flag, i), fresh);
        if (fresh) {
            inserted.emplace_back(key, flag);
        }
        // The first key is always fresh, so there is something to pick from here.
        const auto& [probe, probe_flag] = inserted[random() % inserted.size()];
        ASSERT_EQ(find(table, probe, probe_flag), model.at({probe, probe_flag}));
    }
    EXPECT_EQ(table.size(), model.size());
    for (const auto& [key, value] : model) {
        ASSERT_EQ(find(table, key.first, key.second), value);
        std::vector<Attribute> longer = key.first;
        // Items are at most 44 or at least 70000, so no stored key contains 1000 and the longer
        // key must be absent.
        longer.push_back(1000);
        ASSERT_FALSE(find(table, longer, key.second).has_value());
    }
}

}  // namespace
}  // namespace varnica
