// The permutation searches: each permutation's best value is the driver's best rule on the
// permuted rows, the same for every thread count; a stop asked before or during the work ends it
// with Interrupted once every thread has ended.
#include "rules/permutation_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "platform/stop.hpp"
#include "rules/driver.hpp"

namespace varnica {
namespace {

// Each attribute from 0 to k inclusive enters a row on a coin flip, so the data has k + 1 columns.
// Pushing them in increasing order leaves every row sorted and free of duplicates, and a row may
// end up empty.
std::vector<std::vector<Attribute>> random_rows(std::mt19937_64& random, std::size_t n,
                                                std::uint64_t k) {
    std::vector<std::vector<Attribute>> rows(n);
    for (auto& row : rows) {
        for (Attribute a = 0; a <= k; ++a) {
            if (random() % 2 == 0) {
                row.push_back(a);
            }
        }
    }
    return rows;
}

Transactions transactions(const std::vector<std::vector<Attribute>>& rows) {
    Transactions data;
    for (const auto& row : rows) {
        data.add_row(row);
    }
    return data;
}

// The label is both the required consequent and consequent-only, so every rule found concludes the
// label or its negation and no antecedent contains it.
RuleSearchArguments labelled_search(std::uint64_t k, Attribute label) {
    RuleSearchArguments arguments;
    arguments.k = k;
    arguments.m_threshold = 1.0;
    arguments.settings.l_max = 3;
    arguments.settings.t_type = RuleType::both;
    arguments.settings.required_consequents = std::vector<Attribute>{label};
    arguments.settings.consequent_only = std::vector<Attribute>{label};
    arguments.settings.generalisations = Generalisations::all;
    return arguments;
}

TEST(PermutationSearch, SeededPermutationsArePermutations) {
    for (const std::size_t n : {0U, 1U, 2U, 17U, 1000U}) {
        std::vector<std::size_t> permutation = seeded_permutation(n, 3, 9);
        EXPECT_EQ(permutation, seeded_permutation(n, 3, 9));
        // Once sorted, entry i must equal i, which holds only if each index occurs exactly once.
        // For n = 0 there is nothing to compare.
        std::sort(permutation.begin(), permutation.end());
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(permutation[i], i);
        }
    }
    // Changing either the permutation number or the seed alone must change the order.
    EXPECT_NE(seeded_permutation(100, 3, 9), seeded_permutation(100, 3, 10));
    EXPECT_NE(seeded_permutation(100, 3, 9), seeded_permutation(100, 4, 9));
}

TEST(PermutationSearch, LabelsMoveWithTheirRowAndTheOtherItemsStay) {
    const std::vector<std::vector<Attribute>> rows = {{0, 2}, {1}, {2, 3}, {}};
    const std::vector<Attribute> labels = {2, 9};  // 9 is past the columns: ignored
    const LabelShuffle shuffle(transactions(rows), labels, 4);
    // New row i takes the label of old row permutation[i]. Label 2 starts in rows 0 and 2, so new
    // rows 0 (from 2) and 1 (from 0) get it, while rows 2 (from 3) and 3 (from 1) do not. The
    // inverse reading would label rows 2 and 3, so the expected rows tell the two directions
    // apart.
    const std::vector<std::size_t> permutation = {2, 0, 3, 1};
    std::vector<std::vector<Attribute>> got;
    shuffle.permuted(permutation).for_each_row([&](std::size_t /*row*/, auto items) {
        got.emplace_back(items.begin(), items.end());
    });
    const std::vector<std::vector<Attribute>> expected = {{0, 2}, {1, 2}, {3}, {}};
    EXPECT_EQ(got, expected);
}

TEST(PermutationSearch, EachMinimumIsTheDriversBestRuleForEveryThreadCount) {
    std::mt19937_64 random(21);
    for (int round = 0; round < 10; ++round) {
        const std::uint64_t k = 4 + random() % 4;
        const auto rows = random_rows(random, 20 + random() % 40, k);
        const Attribute label = random() % (k + 1);
        const RuleSearchArguments arguments = labelled_search(k, label);
        const std::vector<Attribute> labels = {label};
        std::atomic<bool> stop{false};
        // With seed 5 and first permutation number 2, entry j belongs to permutation 2 + j, which
        // the loop below rebuilds.
        const std::vector<double> alone =
            permutation_minima(transactions(rows), labels, arguments, 5, 2, 12, 1, stop);
        const LabelShuffle shuffle(transactions(rows), labels, k + 1);
        for (std::size_t j = 0; j < alone.size(); ++j) {
            RuleSearchArguments best = arguments;
            best.q = 1;
            const std::vector<Rule> rules = find_rules_from_data(
                shuffle.permuted(seeded_permutation(rows.size(), 5, 2 + j)), best);
            // A permutation without any rule counts as infinity, since lower values are better.
            const double expected =
                rules.empty() ? std::numeric_limits<double>::infinity() : rules[0].measure_value;
            // The comparison is exact, with no tolerance, and two infinities compare equal.
            EXPECT_EQ(alone[j], expected) << "round " << round << ", permutation " << j;
        }
        // Sixteen threads outnumber the permutations, so some may find no work.
        for (const std::size_t threads : {2U, 5U, 16U}) {
            EXPECT_EQ(
                permutation_minima(transactions(rows), labels, arguments, 5, 2, 12, threads, stop),
                alone);
        }
    }
}

TEST(PermutationSearch, AStopEndsEveryThreadWithInterrupted) {
    std::mt19937_64 random(4);
    const std::uint64_t k = 30;
    const auto rows = random_rows(random, 2000, k);
    RuleSearchArguments arguments = labelled_search(k, 0);
    arguments.settings.l_max = 6;
    const std::vector<Attribute> labels = {0};
    // The flag is set before the call, so the search must throw without waiting for a change.
    std::atomic<bool> stopped{true};
    EXPECT_THROW(permutation_minima(transactions(rows), labels, arguments, 1, 0, 100, 4, stopped),
                 Interrupted);
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.store(true);
    });
    // The million permutations are there to outlast the 50 ms delay; a search that finished first
    // would not throw and the test would fail.
    EXPECT_THROW(permutation_minima(transactions(rows), labels, arguments, 1, 0, 1000000, 4, stop),
                 Interrupted);
    // The thread refers to the local stop flag, and destroying a joinable thread terminates the
    // program. The check above is an EXPECT, which does not return on failure, so this join is
    // still reached.
    asker.join();
}

}  // namespace
}  // namespace varnica
