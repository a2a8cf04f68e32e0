/*
 * Runs the best-first solver on small explicit trees and checks two things: the nodes it returns
 * and the order in which it calls back into the problem. Lower is better throughout, so a bound is
 * a floor on the values below a node and the threshold is a ceiling that tightens as good values
 * are found. Each test fills a TreeProblem, passes it through results(), which flattens the answer
 * to state and value pairs, and then reads the call logs left in the problem. The last test
 * replaces hand-made trees with random ones and compares the answer with a plain sort of the
 * values.
 */
#include "bnb/solvers/best_first.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace varnica {
namespace {

// An explicit tree: node i has a bound, an optional value and a list of children. The
// problem records the order of the calls the solver makes.
struct TreeProblem {
    using State = int;
    using Value = double;

    struct TreeNode {
        double bound;
        std::optional<double> value;
        std::vector<int> children;
    };

    std::vector<TreeNode> nodes;
    std::vector<int> roots;
    // Mutable because the solver reaches the problem through const calls. The logs are not cleared
    // between searches, so a test that checks them starts from a fresh problem.
    mutable std::vector<int> evaluated;
    mutable std::vector<int> branched;

    std::vector<int> initial_states() const { return roots; }
    double bound(const int& state) const { return nodes.at(state).bound; }
    std::vector<int> branch(const int& state) const {
        branched.push_back(state);
        return nodes.at(state).children;
    }
    std::optional<double> evaluate(const int& state) const {
        evaluated.push_back(state);
        return nodes.at(state).value;
    }
};

// Fails the build here, at the problem type, if its members stop matching what the solver asks
// for.
static_assert(SearchProblem<TreeProblem, int, double>);

std::vector<std::pair<int, double>> results(const TreeProblem& problem, std::size_t max_k,
                                            double threshold) {
    std::vector<std::pair<int, double>> out;
    for (const auto& node : BestFirstSolver::search(problem, max_k, threshold)) {
        out.emplace_back(node.state, node.value);
    }
    return out;
}

TEST(BestFirstSolver, ChildrenAreTestedAgainstTheThresholdReadBeforeTheParentsValue) {
    // A (bound -10, value -2) has children B (bound -3, value -5) and C (bound -1.5).
    TreeProblem problem;
    // With room for one result, A's value lowers the threshold from -1 to -2 and B's value lowers
    // it to -5. C, at -1.5, passed the old threshold of -1 but is above -5 when its turn comes, so
    // it is not evaluated.
    problem.nodes = {{-10.0, -2.0, {1, 2}}, {-3.0, -5.0, {}}, {-1.5, std::nullopt, {}}};
    problem.roots = {0};
    EXPECT_EQ(results(problem, 1, -1.0), (std::vector<std::pair<int, double>>{{1, -5.0}}));
    EXPECT_EQ(problem.evaluated, (std::vector<int>{0, 1}));  // C is queued, then stops it
}

TEST(BestFirstSolver, EqualBoundsFollowTheHeapRules) {
    TreeProblem problem;
    // No node has a value, so the threshold stays put and the order comes from the heap alone.
    // Popping 0 from [0,1,2,3] lifts the right child 2 and leaves [2,1,3]; popping 2 then lifts 1,
    // its only child once 3 is taken off the end.
    problem.nodes.assign(4, {-1.0, std::nullopt, {}});
    problem.roots = {0, 1, 2, 3};
    EXPECT_TRUE(results(problem, 5, 0.0).empty());
    EXPECT_EQ(problem.evaluated, (std::vector<int>{0, 2, 1, 3}));

    TreeProblem two;
    two.nodes.assign(2, {-1.0, std::nullopt, {}});
    two.roots = {0, 1};
    results(two, 5, 0.0);
    EXPECT_EQ(two.evaluated, (std::vector<int>{0, 1}));
}

TEST(BestFirstSolver, NoRootsMeansNoCalls) {
    TreeProblem problem;
    EXPECT_TRUE(results(problem, 3, 0.0).empty());
    EXPECT_TRUE(problem.evaluated.empty());
    EXPECT_TRUE(problem.branched.empty());
}

TEST(BestFirstSolver, RootsAboveTheThresholdAreNeverExpanded) {
    TreeProblem problem;
    // Both values would qualify, so an empty result shows that the bound alone keeps a root out.
    problem.nodes = {{1.0, -5.0, {}}, {2.0, -5.0, {}}};
    problem.roots = {0, 1};
    EXPECT_TRUE(results(problem, 3, 0.0).empty());
    EXPECT_TRUE(problem.evaluated.empty());
}

TEST(BestFirstSolver, BoundEqualToTheThresholdIsExpanded) {
    TreeProblem problem;
    // Root 0 meets the threshold exactly in both bound and value and is kept. Its child has a
    // bound equal to the new threshold of -2, is still expanded, and replaces the root with -3.
    problem.nodes = {{-2.0, -2.0, {1}}, {-2.0, -3.0, {}}};
    problem.roots = {0};
    EXPECT_EQ(results(problem, 1, -2.0), (std::vector<std::pair<int, double>>{{1, -3.0}}));
    EXPECT_EQ(problem.branched, (std::vector<int>{0, 1}));
}

TEST(BestFirstSolver, BoundThatIsNotANumberNeverPrunes) {
    const double nan = std::nan("");
    TreeProblem problem;
    // Root 0 fills the collector (threshold -5); its child 1 has no comparable bound and is
    // still queued and expanded, and so is its own child 2.
    problem.nodes = {{-9.0, -5.0, {1}}, {nan, std::nullopt, {2}}, {nan, -6.0, {}}};
    problem.roots = {0};
    EXPECT_EQ(results(problem, 1, 0.0), (std::vector<std::pair<int, double>>{{2, -6.0}}));
    EXPECT_EQ(problem.evaluated, (std::vector<int>{0, 1, 2}));
}

TEST(BestFirstSolver, StopCheckEndsALongSearch) {
    // A chain of 1000 nodes; the callback throws at its first poll.
    TreeProblem problem;
    for (int i = 0; i < 1000; ++i) {
        // The last node gets no child, so no index runs past the chain. With no values and bounds
        // under the threshold, nothing but the stop check ends the walk early.
        problem.nodes.push_back(
            {-1.0, std::nullopt, i + 1 < 1000 ? std::vector<int>{i + 1} : std::vector<int>{}});
    }
    problem.roots = {0};
    struct Stopped {};
    const StopCheck stop([](void*) { throw Stopped{}; }, nullptr);
    EXPECT_THROW(BestFirstSolver::search(problem, 1, 0.0, stop), Stopped);
    // The poll comes before the evaluation in the step it falls on, hence one evaluation fewer
    // than the interval. The chain has to be long enough to reach that poll.
    EXPECT_EQ(problem.evaluated.size(), BestFirstSolver::stop_poll_interval - 1);
}

// With admissible bounds (each at most every value in its subtree) and distinct values, the
// best-first search must find exactly the k best values of the whole tree.
TEST(BestFirstSolver, AdmissibleBoundsFindTheTrueTopK) {
    std::mt19937_64 random(2024);
    for (int round = 0; round < 300; ++round) {
        TreeProblem problem;
        const int size = 1 + static_cast<int>(random() % 40);
        std::vector<double> values(size);
        for (int i = 0; i < size; ++i) {
            // Value i is -(i+1) or -(i+1.5), such as -1 or -1.5 and then -2 or -2.5, so no two are
            // equal and the best k are unambiguous.
            values[i] = -static_cast<double>(i + 1) - 0.5 * static_cast<double>(random() % 2);
        }
        std::shuffle(values.begin(), values.end(), random);
        problem.nodes.resize(size);
        std::vector<int> parent(size, -1);
        for (int i = 1; i < size; ++i) {
            // A parent has a smaller index than its child, so node 0 is the root of all and a loop
            // from the highest index down meets children before parents.
            parent[i] = static_cast<int>(random() % static_cast<unsigned>(i));
            problem.nodes[parent[i]].children.push_back(i);
        }
        for (int i = 0; i < size; ++i) {
            problem.nodes[i].value =
                random() % 4 == 0 ? std::nullopt : std::optional<double>(values[i]);
            problem.nodes[i].bound = std::numeric_limits<double>::infinity();
        }
        // bound = subtree minimum, loosened by a random slack
        for (int i = size - 1; i >= 0; --i) {
            // Infinity is neutral for the minimum, and a subtree without values keeps it even
            // after the slack is subtracted. The children's bounds are already loosened, which
            // only lowers this one further and keeps it admissible.
            double low = problem.nodes[i].value.value_or(std::numeric_limits<double>::infinity());
            for (int child : problem.nodes[i].children) {
                low = std::min(low, problem.nodes[child].bound);
            }
            problem.nodes[i].bound = low - static_cast<double>(random() % 3);
        }
        problem.roots = {0};
        const std::size_t k = 1 + random() % 5;
        const double threshold = -static_cast<double>(random() % 20);

        std::vector<double> expected;
        for (const auto& node : problem.nodes) {
            // Inclusive, as in the solver: a value equal to the threshold counts.
            if (node.value && *node.value <= threshold) {
                expected.push_back(*node.value);
            }
        }
        std::sort(expected.begin(), expected.end());
        expected.resize(std::min(expected.size(), k));

        std::vector<double> found;
        for (const auto& [state, value] : results(problem, k, threshold)) {
            found.push_back(value);
            EXPECT_EQ(problem.nodes[state].value, value);
        }
        EXPECT_EQ(found, expected) << "round " << round;
    }
}

}  // namespace
}  // namespace varnica
