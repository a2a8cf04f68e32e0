#include "bnb/binary_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace varnica {
namespace {

struct Labelled {
    double priority;
    char label;
};

struct Higher {
    bool operator()(const Labelled& a, const Labelled& b) const { return a.priority > b.priority; }
};

std::string drain(BinaryHeap<Labelled, Higher>& heap) {
    std::string order;
    while (auto entry = heap.pop()) {
        order += entry->label;
    }
    return order;
}

TEST(BinaryHeap, EqualPrioritiesLeaveInTheOrderTheRulesFix) {
    // Worked by hand from the push and pop rules: the walk down takes the right child on
    // ties, and an only child is the left one.
    BinaryHeap<Labelled, Higher> heap;
    for (char label : std::string("ABCDEF")) {
        heap.push({1.0, label});
    }
    EXPECT_EQ(drain(heap), "ACFEBD");

    for (char label : std::string("ABCD")) {
        heap.push({1.0, label});
    }
    EXPECT_EQ(drain(heap), "ACBD");
}

TEST(BinaryHeap, StorageOrderAfterPopFollowsTheWalkDown) {
    BinaryHeap<Labelled, Higher> heap;
    for (char label : std::string("ABCDE")) {
        heap.push({1.0, label});
    }
    heap.pop();  // C rises into the root and E, moved from the end, takes C's place
    std::string stored;
    for (const Labelled& entry : heap.entries()) {
        stored += entry.label;
    }
    EXPECT_EQ(stored, "CBED");
}

TEST(BinaryHeap, MovedEntryRisesAgainAfterTheWalkDown) {
    BinaryHeap<Labelled, Higher> heap;
    for (double p : {9.0, 5.0, 8.0, 1.0, 2.0, 3.0, 7.0}) {
        heap.push({p, 'x'});
    }
    // After 9 leaves, 7 walks down to a leaf below 3 and has to climb back above it.
    std::vector<double> out;
    while (auto entry = heap.pop()) {
        out.push_back(entry->priority);
    }
    EXPECT_EQ(out, (std::vector<double>{9, 8, 7, 5, 3, 2, 1}));
}

TEST(BinaryHeap, RandomInterleavingsMatchASortedModel) {
    std::mt19937_64 random(12345);
    for (int round = 0; round < 200; ++round) {
        BinaryHeap<Labelled, Higher> heap;
        std::vector<double> model;
        const int steps = 1 + static_cast<int>(random() % 60);
        for (int step = 0; step < steps; ++step) {
            if (random() % 3 != 0 || model.empty()) {
                const double p = static_cast<double>(random() % 8);  // many ties
                heap.push({p, 'x'});
                model.push_back(p);
            } else {
                auto it = std::max_element(model.begin(), model.end());
                ASSERT_EQ(heap.pop()->priority, *it) << "round " << round;
                model.erase(it);
            }
            ASSERT_EQ(heap.size(), model.size());
        }
    }
}

TEST(BinaryHeap, UnorderedEntriesCountAsEqual) {
    BinaryHeap<Labelled, Higher> heap;
    heap.push({NAN, 'A'});
    heap.push({NAN, 'B'});
    heap.push({NAN, 'C'});
    heap.push({NAN, 'D'});
    EXPECT_EQ(drain(heap), "ACBD");
    EXPECT_FALSE(heap.pop().has_value());
}

TEST(BinaryHeap, TopOfAnEmptyHeapIsFatal) {
    BinaryHeap<Labelled, Higher> heap;
    EXPECT_THROW((void)heap.top(), FatalError);
}

}  // namespace
}  // namespace varnica
