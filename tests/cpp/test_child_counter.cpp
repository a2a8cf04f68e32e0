// The child counter: every count of the search, from each layout of the store and each way of
// counting, against brute-force counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rule_search_support.hpp"

namespace varnica {
namespace {

using namespace search_test;  // NOLINT(google-build-using-namespace): the shared test helpers

// Each test of this suite runs once per tuning listed below, with the tuning's name in the test
// name so that a failure tells which one broke.
class ChildCounts : public ::testing::TestWithParam<SearchTuning> {};

INSTANTIATE_TEST_SUITE_P(Tunings, ChildCounts,
                         ::testing::Values(SearchTuning::fast(), SearchTuning::reference(), kByRows,
                                           kByColumns),
                         [](const auto& info) { return tuning_name(info.param); });

// The children's frequencies are those of brute-force counting, for states of every length.
TEST_P(ChildCounts, BranchFrequenciesMatchCounting) {
    std::mt19937_64 random(99);
    Rows rows(130);
    for (auto& row : rows) {
        // Seven dense attributes, each in about two thirds of the 130 rows, give itemsets that
        // stay frequent at several levels of the tree.
        for (Attribute a = 0; a < 7; ++a) {
            if (random() % 3 != 0) {
                row.push_back(a);
            }
        }
    }
    // Sparse rows over many attributes as well, where counting by rows is the cheaper way.
    for (std::size_t r = 0; r < 300; ++r) {
        // The draws run from 7 to 46, which makes 47 columns together with the dense attributes.
        // The two may be equal or in descending order.
        rows.push_back({random() % 40 + 7, random() % 40 + 7});
    }
    const auto problem = make_problem(rows, 47, with(4, 1), GetParam());
    std::vector<VarnicaState> open = problem.initial_states();
    while (!open.empty()) {
        // Copied out before the pop, because the pushes below may move the stack's storage while
        // the state is still in use. The stack takes in all the children that branch gives, so
        // each state reached this way has its frequency checked, not just those a solver would
        // visit.
        const VarnicaState state = open.back();
        open.pop_back();
        EXPECT_EQ(state.frequency, count_rows(rows, state.items.to_vector()));
        for (VarnicaState& child : problem.branch(state)) {
            open.push_back(std::move(child));
        }
    }
}

// Counted by rows, the attributes met in a state's rows are put in order by their digits when
// they are many but few among the candidates: one digit pass and two (attributes past 4,096),
// against counting each row's attributes into an ordered map.
TEST(ChildCounter, ManyAttributesMetByRowsComeOutAscending) {
    std::mt19937_64 random(8191);
    for (const auto& [n_cols, per_row] : {std::pair<std::uint64_t, std::uint64_t>{4000, 8},
                                          std::pair<std::uint64_t, std::uint64_t>{200000, 40}}) {
        SCOPED_TRACE(std::to_string(n_cols) + " columns");
        Rows rows(200);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (r % 2 == 0) {
                rows[r].push_back(0);
            }
            for (std::uint64_t i = 0; i < per_row; ++i) {
                // Draws from 1 upwards, leaving attribute 0 to mark the even rows, which are the
                // rows of the root itemset counted below.
                rows[r].push_back(1 + random() % (n_cols - 1));
            }
            // Sorting puts attribute 0 first, which the brute-force loop relies on when it looks
            // at the front of a row. Removing repeats makes each row add at most one to an
            // attribute's count.
            std::sort(rows[r].begin(), rows[r].end());
            rows[r].erase(std::unique(rows[r].begin(), rows[r].end()), rows[r].end());
        }
        Transactions data;
        for (const auto& row : rows) {
            data.add_row(row);
        }
        const VarnicaSettings settings = with(3, 1);
        const ListMembership lists{};
        const ChildCounter counter(
            std::make_unique<StoreCounts>(
                TransactionStore::from_rows(std::move(data), n_cols, kByRows.store_options()),
                kByRows),
            settings, lists, false);
        CountScratch scratch;
        counter.size_scratch(scratch);
        const std::vector<Attribute> root{0};
        // The map iterates in ascending order and the counter's output is compared with it
        // unsorted, so the comparison checks the order as well as the counts.
        std::map<Attribute, std::uint64_t> met;
        for (const auto& row : rows) {
            if (!row.empty() && row.front() == 0) {
                for (std::size_t i = 1; i < row.size(); ++i) {
                    ++met[row[i]];
                }
            }
        }
        // These two conditions keep the data in the case under test: many attributes met, yet
        // under a quarter of the candidates. For 4000 columns, the 100 rows with attribute 0 make
        // 800 draws, so at most 800 attributes are met, and 800 * 4 = 3200 is below 3999.
        ASSERT_GT(met.size(), 512u);
        ASSERT_LT(met.size() * 4, n_cols - 1);
        // The second pass reuses the same scratch, so counts or marks left behind by the first
        // would show up as wrong frequencies.
        for (int repeat = 0; repeat < 2; ++repeat) {
            std::vector<ChildCount> children;
            counter.count_children(root, count_rows(rows, root), false, scratch, children);
            std::vector<std::pair<Attribute, std::uint64_t>> found;
            for (const ChildCount& child : children) {
                found.emplace_back(child.attribute, child.frequency);
            }
            const std::vector<std::pair<Attribute, std::uint64_t>> expected(met.begin(), met.end());
            EXPECT_EQ(found, expected);
        }
    }
}

// The counter itself, over each column layout and way of counting, wide enough for partner
// lists as well as narrow: children, itemset and pair frequencies equal brute-force counts.
TEST(ChildCounter, EveryCountMatchesBruteForceCounting) {
    std::mt19937_64 random(41);
    const auto brute_children = [](const Rows& rows, std::uint64_t n_cols,
                                   const std::vector<Attribute>& items, std::uint64_t min_fr,
                                   const AttributeSet& excluded) {
        std::vector<std::pair<Attribute, std::uint64_t>> children;
        // Children extend an itemset past its last attribute, so each set has one parent and is
        // counted once. The items must be ascending and not empty.
        for (Attribute a = items.back() + 1; a < n_cols; ++a) {
            std::vector<Attribute> child = items;
            child.push_back(a);
            const std::uint64_t frequency = count_rows(rows, child);
            if (frequency >= min_fr && count_rows(rows, {a}) >= min_fr && !contains(excluded, a)) {
                children.emplace_back(a, frequency);
            }
        }
        return children;
    };
    // The two widths fall on either side of the 2048 columns that the pair check at the end of
    // this test turns on.
    for (const std::uint64_t n_cols : {std::uint64_t{12}, std::uint64_t{2100}}) {
        Rows rows(150);
        for (auto& row : rows) {
            for (Attribute a = 0; a < 9; ++a) {
                if (random() % 3 != 0) {
                    row.push_back(a);
                }
            }
            // One further attribute per row from the remaining columns. With 12 columns these are
            // just 9 to 11 and each is common; with 2100 they scatter over 2091 columns and mostly
            // fall short of the minimum frequency of 2.
            row.push_back(9 + random() % (n_cols - 9));
            std::sort(row.begin(), row.end());
            row.erase(std::unique(row.begin(), row.end()), row.end());
        }
        for (const SearchTuning tuning :
             {SearchTuning::fast(), SearchTuning::reference(), kByRows, kByColumns,
              SearchTuning{.child_counting = ChildCounting::by_rows,
              .column_layout = ColumnLayout::all_ids}}) {
            SCOPED_TRACE(tuning_name(tuning) + ", " + std::to_string(n_cols) + " columns");
            // Rebuilt for each tuning, since the store takes the transactions over by move.
            Transactions data;
            for (const auto& row : rows) {
                data.add_row(row);
            }
            VarnicaSettings settings = with(4, 2);
            // Attribute 3 would otherwise be a child of {0} and {1, 2}. It may still be an item of
            // the set being extended, as in {2, 3, 6, 7}.
            settings.excluded_attributes = std::vector<Attribute>{3};
            // Filled by position: the excluded attributes are the third of the five sets, so the
            // place of this argument matters.
            const ListMembership lists{
                {}, {}, AttributeSet(settings.excluded_attributes, n_cols), {}, {}};
            const ChildCounter counter(
                std::make_unique<StoreCounts>(
                    TransactionStore::from_rows(std::move(data), n_cols, tuning.store_options()),
                    tuning),
                settings, lists, tuning.incremental_frequency);
            CountScratch scratch;
            counter.size_scratch(scratch);
            for (const std::vector<Attribute>& items :
                 std::vector<std::vector<Attribute>>{{0}, {1, 2}, {0, 4, 5}, {2, 3, 6, 7}, {8}}) {
                std::vector<ChildCount> children;
                counter.count_children(items, count_rows(rows, items), false, scratch, children);
                std::vector<std::pair<Attribute, std::uint64_t>> found;
                for (const ChildCount& child : children) {
                    found.emplace_back(child.attribute, child.frequency);
                }
                // The 2 is the minimum frequency given to the settings above, and the two have to
                // change together.
                EXPECT_EQ(found, brute_children(rows, n_cols, items, 2, lists.excluded_attributes));
                EXPECT_EQ(counter.count(items, scratch.rows), count_rows(rows, items));
            }
            for (Attribute a = 0; a < 12; ++a) {
                for (Attribute b = a + 1; b < 12; ++b) {
                    // The counter may decline to give a pair's frequency, but a number it does
                    // give must be exact. Declining is accepted except with incremental
                    // frequencies on fewer than 2048 columns, where each pair has to be there.
                    if (const std::optional<std::uint64_t> pair =
                            counter.pair_frequency(a, b, scratch)) {
                        EXPECT_EQ(*pair, count_rows(rows, {a, b})) << a << ", " << b;
                    } else {
                        EXPECT_FALSE(tuning.incremental_frequency && n_cols < 2048);
                    }
                }
            }
        }
    }
}

// Leaves out the children of attributes divisible by three and notes what it was told.
class EveryThird final : public ChildFilter {
  public:
    // Notes the call before answering, so the log also holds the attributes it goes on to reject.
    bool leaves_out(Attribute attribute, std::uint64_t most_frequency) override {
        told.emplace_back(attribute, most_frequency);
        return attribute % 3 == 0;
    }
    std::vector<std::pair<Attribute, std::uint64_t>> told;
};

// Asked for children of at least some frequency, the counter leaves out uncounted only children
// that a pair of theirs shows to be rarer, or that a filter told the least of their pairs
// leaves out, and gives every other child with its exact count, whichever way it counts.
TEST(ChildCounter, ChildrenLeftOutByTheirPairsAreRarerThanAsked) {
    std::mt19937_64 random(4242);
    constexpr std::uint64_t n_cols = 30;
    Rows rows(400);
    for (auto& row : rows) {
        for (Attribute a = 0; a < n_cols; ++a) {
            // Supports from most rows down to a few.
            if (random() % 1000 < 900 / (a / 3 + 1)) {
                row.push_back(a);
            }
        }
    }
    // These three tallies record that each kind of outcome really occurred; the checks at the end
    // would otherwise pass on data that never left a child out.
    std::size_t left_out = 0;
    std::size_t kept_below = 0;
    std::size_t filtered_out = 0;
    for (const SearchTuning tuning : {kByRows, kByColumns, SearchTuning::fast()}) {
        SCOPED_TRACE(tuning_name(tuning));
        Transactions data;
        for (const auto& row : rows) {
            data.add_row(row);
        }
        const VarnicaSettings settings = with(4, 1);
        const ListMembership lists{};
        const ChildCounter counter(
            std::make_unique<StoreCounts>(
                TransactionStore::from_rows(std::move(data), n_cols, tuning.store_options()),
                tuning),
            settings, lists, false, true);
        CountScratch scratch;
        counter.size_scratch(scratch);
        for (int round = 0; round < 200; ++round) {
            std::vector<Attribute> items;
            // Items come from the lower half, 0 to 14, so at least 15 attributes are left to
            // follow the last item as children.
            for (Attribute a = 0; a < n_cols / 2; ++a) {
                if (random() % 6 == 0) {
                    items.push_back(a);
                }
            }
            // An empty set has no pairs to judge a child by, and the least pair computed below
            // would stay at its starting maximum.
            if (items.empty()) {
                continue;
            }
            const std::uint64_t frequency = count_rows(rows, items);
            // Lies between 1 and frequency + 2. For a frequency of 10 that is 1 to 12, so some
            // rounds ask for more than any child can have.
            const std::uint64_t least = 1 + random() % (frequency + 2);
            std::vector<ChildCount> all;
            std::vector<ChildCount> cut;
            std::vector<ChildCount> filtered;
            EveryThird filter;
            // Three runs on the same itemset and scratch: with no minimum, with the minimum, and
            // with the minimum and a filter. The first is the reference for the second, and the
            // second for the third.
            counter.count_children(items, frequency, false, scratch, all);
            counter.count_children(items, frequency, false, scratch, cut, least);
            counter.count_children(items, frequency, false, scratch, filtered, least, &filter);
            const auto least_pair_with = [&](Attribute a) {
                std::uint64_t least_pair = std::numeric_limits<std::uint64_t>::max();
                for (const Attribute item : items) {
                    least_pair = std::min(least_pair, count_rows(rows, {item, a}));
                }
                return least_pair;
            };
            for (const auto& [attribute, most] : filter.told) {
                // What the filter hears is the exact least pair count, an upper limit on the
                // child's frequency. The next check shows that children whose pairs already fall
                // below the minimum are dropped before the filter is asked.
                EXPECT_EQ(most, least_pair_with(attribute)) << attribute;
                EXPECT_GE(most, least) << attribute;
            }
            // The filtered children are the cut ones without those the filter left out.
            std::vector<ChildCount> expected_filtered;
            for (const ChildCount& child : cut) {
                const bool told =
                    std::any_of(filter.told.begin(), filter.told.end(),
                                [&](const auto& t) { return t.first == child.attribute; });
                // A child the filter was not asked about stays, even when its attribute is
                // divisible by three.
                if (!(told && child.attribute % 3 == 0)) {
                    expected_filtered.push_back(child);
                }
                filtered_out += told && child.attribute % 3 == 0 ? 1 : 0;
            }
            ASSERT_EQ(filtered.size(), expected_filtered.size());
            for (std::size_t i = 0; i < filtered.size(); ++i) {
                EXPECT_EQ(filtered[i].attribute, expected_filtered[i].attribute);
                EXPECT_EQ(filtered[i].frequency, expected_filtered[i].frequency);
            }
            // Walks both lists in step. The cut list must be the full one with some children
            // missing and the order unchanged, so one index into it is enough.
            std::size_t at = 0;
            for (const ChildCount& child : all) {
                std::vector<Attribute> child_items = items;
                child_items.push_back(child.attribute);
                ASSERT_EQ(child.frequency, count_rows(rows, child_items));
                if (at < cut.size() && cut[at].attribute == child.attribute) {
                    EXPECT_EQ(cut[at].frequency, child.frequency);
                    // A child under the minimum may still be given, with its exact count, when
                    // none of its pairs reveals that it is rare.
                    kept_below += child.frequency < least ? 1 : 0;
                    ++at;
                    continue;
                }
                EXPECT_LT(child.frequency, least) << child.attribute;
                // Starts from the itemset's own frequency, which also limits a child: with a
                // frequency of 10 and a minimum of 12, a child may be left out whatever its pairs
                // are.
                std::uint64_t least_pair = frequency;
                for (const Attribute item : items) {
                    least_pair = std::min(least_pair, count_rows(rows, {item, child.attribute}));
                }
                // Being rare is not enough for a child to be missing; a pair or the itemset's own
                // count has to prove it.
                EXPECT_LT(least_pair, least) << child.attribute;
                ++left_out;
            }
            // If the cut list held a child that the full list lacks, or one out of order, the
            // index would stop there and fall short of the end.
            EXPECT_EQ(at, cut.size()) << "a child given that is not one";
        }
    }
    EXPECT_GT(left_out, 100u);
    EXPECT_GT(kept_below, 10u);  // rare children whose pairs do not show it are counted
    EXPECT_GT(filtered_out, 100u);
}

}  // namespace
}  // namespace varnica
