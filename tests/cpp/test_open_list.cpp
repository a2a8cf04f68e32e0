#include "bnb/open_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bnb/binary_heap.hpp"

namespace varnica {
namespace {

// A heap of whole nodes, ordered as the open list orders its entries.
struct NodeFirst {
    bool operator()(const Node<std::string, double>& a, const Node<std::string, double>& b) const {
        return a.is_decreasing ? a.bound < b.bound : a.bound > b.bound;
    }
};

TEST(OpenList, NodesLeaveInTheOrderOfAHeapOfWholeNodes) {
    // Many equal bounds (and a few that are not numbers), interleaved pushes and pops, and
    // states that own memory, so reused slots must hold the right state.
    std::mt19937_64 random(977);
    for (int round = 0; round < 300; ++round) {
        OpenList<std::string, double> list;
        BinaryHeap<Node<std::string, double>, NodeFirst> model;
        const int steps = 1 + static_cast<int>(random() % 200);
        for (int step = 0; step < steps; ++step) {
            if (random() % 3 != 0 || model.empty()) {
                const double bound =
                    random() % 17 == 0 ? std::nan("") : static_cast<double>(random() % 6);
                const bool decreasing = random() % 5 != 0;
                const std::string state(20 + random() % 20, static_cast<char>('a' + step % 26));
                list.push({state + std::to_string(step), bound, decreasing});
                model.push({state + std::to_string(step), bound, decreasing});
            } else {
                const auto got = list.pop();
                const auto want = model.pop();
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->state, want->state) << "round " << round << ", step " << step;
                EXPECT_EQ(std::isnan(got->bound), std::isnan(want->bound));
                EXPECT_EQ(got->is_decreasing, want->is_decreasing);
            }
            ASSERT_EQ(list.size(), model.size());
        }
        while (auto want = model.pop()) {
            EXPECT_EQ(list.pop()->state, want->state) << "round " << round;
        }
        EXPECT_FALSE(list.pop().has_value());
    }
}

// Queuing an array at once is a push of each of its states in turn: the same bounds asked in
// the same order, the same pops afterwards, and slots freed by pops reused by later pushes;
// on a list that already holds states as on an empty one.
TEST(OpenList, PushAllQueuesAsPushesInTurn) {
    std::mt19937_64 random(41);
    for (int round = 0; round < 200; ++round) {
        OpenList<std::string, double> list;
        BinaryHeap<Node<std::string, double>, NodeFirst> model;
        const int batches = 1 + static_cast<int>(random() % 3);
        for (int batch = 0; batch < batches; ++batch) {
            std::vector<std::string> states;
            std::vector<double> bounds;
            const int count = static_cast<int>(random() % 60);
            for (int i = 0; i < count; ++i) {
                states.push_back(std::string(20, 'a') + std::to_string(batch * 100 + i));
                bounds.push_back(static_cast<double>(random() % 4));
                model.push({states.back(), bounds.back(), true});
            }
            std::vector<std::string> asked;
            list.push_all(
                states,
                [&](const std::string& state) {
                    asked.push_back(state);
                    return bounds[asked.size() - 1];
                },
                true);
            EXPECT_EQ(asked, states);
            ASSERT_EQ(list.size(), model.size());
            for (int pops = static_cast<int>(random() % 20); pops > 0 && !model.empty(); --pops) {
                EXPECT_EQ(list.pop()->state, model.pop()->state) << "round " << round;
            }
        }
        list.push({"late", 1.0, true});
        model.push({"late", 1.0, true});
        while (auto want = model.pop()) {
            EXPECT_EQ(list.pop()->state, want->state) << "round " << round;
        }
        EXPECT_FALSE(list.pop().has_value());
    }
}

}  // namespace
}  // namespace varnica
