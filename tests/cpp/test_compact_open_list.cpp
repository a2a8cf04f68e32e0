// The rule search's states wait in the open list in parts (a family of shared items and each
// state's rest); they must leave exactly as whole nodes would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bnb/binary_heap.hpp"
#include "bnb/open_list.hpp"
#include "rules/itemset.hpp"

namespace varnica {
namespace {

using WholeNode = Node<VarnicaState, double>;

// A heap of whole nodes, ordered as the open list orders its entries.
struct NodeFirst {
    bool operator()(const WholeNode& a, const WholeNode& b) const {
        return a.is_decreasing ? a.bound < b.bound : a.bound > b.bound;
    }
};

std::string describe(const VarnicaState& state) {
    std::string text = "{";
    for (const Attribute a : state.items) {
        text += std::to_string(a) + " ";
    }
    return text + "} fr " + std::to_string(state.frequency);
}

// Random pushes and pops with many equal bounds: a branched state's children pushed one after
// another (families of 1 to 40, sometimes with pops between them), parents up to 9 items long
// (so children go past the inline items), attributes and frequencies past 32 bits, looks at the
// top in between. The list of parts, the list of whole states and a heap of whole nodes must
// give the same nodes in the same order, and the two lists must visit the same states.
TEST(CompactOpenList, LeavesInTheOrderOfWholeStates) {
    std::mt19937_64 random(2026);
    const auto below = [&](std::uint64_t n) { return random() % n; };
    for (int round = 0; round < 400; ++round) {
        OpenList<VarnicaState, double> compact;
        OpenList<VarnicaState, double, WholeForm<VarnicaState>> whole;
        BinaryHeap<WholeNode, NodeFirst> model;
        // The last round crosses the blocks of the heap several times.
        const int steps = round == 399 ? 3000 : 1 + static_cast<int>(below(120));
        const auto check_pop = [&] {
            const auto want = model.pop();
            const auto got = compact.pop_marked();
            const auto plain = whole.pop_marked();
            ASSERT_TRUE(want && got && plain);
            EXPECT_EQ(got->node.state, want->state)
                << "round " << round << ": " << describe(got->node.state) << " for "
                << describe(want->state);
            EXPECT_EQ(plain->node.state, want->state);
            EXPECT_EQ(std::isnan(got->node.bound), std::isnan(want->bound));
            if (!std::isnan(want->bound)) {
                EXPECT_EQ(got->node.bound, want->bound);
            }
            EXPECT_EQ(got->node.is_decreasing, want->is_decreasing);
            EXPECT_EQ(got->visited, plain->visited);
        };
        for (int step = 0; step < steps; ++step) {
            const std::uint64_t action = below(10);
            if (action < 6 || model.empty()) {
                Itemset parent;
                const std::size_t length = below(10);
                Attribute next = below(4) == 0 ? (std::uint64_t{1} << 32) - 3 : below(50);
                for (std::size_t i = 0; i < length; ++i) {
                    parent.push_back(next);
                    next += 1 + below(3);
                }
                const std::size_t children = 1 + below(below(4) == 0 ? 40 : 5);
                for (std::size_t c = 0; c < children; ++c) {
                    next += 1 + below(2);
                    // Around 2^32 - 1 as well, where a frequency stops fitting in 32 bits.
                    const std::uint64_t frequency =
                        below(5) == 0 ? (std::uint64_t{1} << 32) - 3 + below(6) : below(1000);
                    const double bound =
                        below(23) == 0 ? std::nan("") : static_cast<double>(below(6));
                    const bool decreasing = below(7) != 0;
                    const WholeNode node{VarnicaState{Itemset::extended(parent, next), frequency},
                                         bound, decreasing};
                    compact.push(node);
                    whole.push(node);
                    model.push(node);
                    if (below(8) == 0) {
                        check_pop();
                    }
                }
            } else if (action < 9) {
                check_pop();
            } else {
                const std::size_t count = below(12);
                std::vector<VarnicaState> seen_compact;
                std::vector<VarnicaState> seen_whole;
                compact.visit_new_at_top(
                    count, [&](const VarnicaState& s, double) { seen_compact.push_back(s); });
                whole.visit_new_at_top(
                    count, [&](const VarnicaState& s, double) { seen_whole.push_back(s); });
                EXPECT_EQ(seen_compact, seen_whole) << "round " << round;
            }
            ASSERT_EQ(compact.size(), model.size());
            ASSERT_EQ(whole.size(), model.size());
        }
        while (!model.empty()) {
            check_pop();
        }
        EXPECT_FALSE(compact.pop().has_value());
    }
}

}  // namespace
}  // namespace varnica
