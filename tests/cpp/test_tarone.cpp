/*
 * Checks the count of attribute pairs by their least attainable Fisher p-value, and the correction
 * factor derived from it. Attributes are grouped by support, each pair of groups gives one
 * logarithmic bound with a pair count, and bounds closer than 1e-12 merge into one spectrum entry.
 * The factor is the least m for which at most m pairs can reach alpha / m. Small cases are worked
 * by hand; larger ones are compared with plain enumeration, a linear search and a spectrum that is
 * stored whole and then sorted.
 */
#include "correction/tarone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "measures/measures.hpp"

namespace varnica {
namespace {

using Rows = std::vector<std::vector<Attribute>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// k is the greatest attribute index taken into account, so tarone receives k + 1 as the number of
// items. Indices run from 0 to k, whether or not they occur in a row.
TaroneRecord run(const Rows& rows, std::uint64_t k, std::optional<double> alpha = std::nullopt) {
    Transactions data;
    for (const auto& row : rows) {
        data.add_row(row);
    }
    return tarone(std::move(data), k + 1, alpha);
}

// The supports are 3, 3 and 1 in four rows. The pair (0, 1) has the least p-value 1/C(4,3) = 1/4;
// the pairs (0, 2) and (1, 2) both have 3/4.
const Rows kExample = {{0, 1}, {0, 1}, {0, 2}, {1}};

TEST(Tarone, WorkedExample) {
    const TaroneRecord record = run(kExample, 2);
    EXPECT_EQ(record.n_items, 3u);
    EXPECT_EQ(record.n_transactions, 4u);
    EXPECT_EQ(record.n_hypotheses, 3u);
    // Without an alpha only the spectrum is computed, and the three fields that depend on alpha
    // stay empty.
    EXPECT_FALSE(record.alpha);
    EXPECT_FALSE(record.m_eff);
    EXPECT_FALSE(record.threshold);
    ASSERT_EQ(record.spectrum.size(), 2u);
    EXPECT_NEAR(record.spectrum[0].ln_min_p, std::log(0.25), 1e-15);
    EXPECT_EQ(record.spectrum[0].pair_count, 1u);
    EXPECT_NEAR(record.spectrum[1].ln_min_p, std::log(0.75), 1e-15);
    EXPECT_EQ(record.spectrum[1].pair_count, 2u);
}

// One alpha for kExample with the expected factor and threshold, where the threshold is alpha /
// m_eff.
struct AlphaCase {
    double alpha;
    std::uint64_t m_eff;
    double threshold;
};

class TaroneExampleAlpha : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(TaroneExampleAlpha, GivesTheEffectiveNumberOfTests) {
    const auto [alpha, m_eff, threshold] = GetParam();
    const TaroneRecord record = run(kExample, 2, alpha);
    ASSERT_TRUE(record.alpha && record.m_eff && record.threshold);
    EXPECT_EQ(*record.m_eff, m_eff);
    // Runs the search on its own over the recorded spectrum, so the record and the standalone
    // function must agree.
    EXPECT_EQ(m_eff_search(record.spectrum, record.n_hypotheses, alpha), m_eff);
    // NaN is unequal to itself, so this case needs isnan in place of the equality checks.
    if (std::isnan(threshold)) {
        EXPECT_TRUE(std::isnan(*record.alpha));
        EXPECT_TRUE(std::isnan(*record.threshold));
    } else {
        EXPECT_EQ(*record.alpha, alpha);
        EXPECT_EQ(*record.threshold, threshold);
    }
}

// For alpha 1.0, m = 1 lets all 3 pairs in, which is too many; m = 2 lowers the cutoff to 0.5,
// which only the pair at 0.25 reaches, so the factor is 2. Infinity admits all 3 pairs at any m,
// so the answer is the number of hypotheses. Zero, negative and NaN alphas reach no pair and give
// 1.
INSTANTIATE_TEST_SUITE_P(Alphas, TaroneExampleAlpha,
                         ::testing::Values(AlphaCase{0.5, 1, 0.5}, AlphaCase{1.0, 2, 0.5},
                                           AlphaCase{0.05, 1, 0.05}, AlphaCase{0.0, 1, 0.0},
                                           AlphaCase{-1.0, 1, -1.0}, AlphaCase{kNaN, 1, kNaN},
                                           AlphaCase{kInf, 3, kInf}));

TEST(Tarone, SingleAttributeHasNoHypotheses) {
    const TaroneRecord record = run({{0}, {0}, {}}, 0, 0.05);
    EXPECT_EQ(record.n_items, 1u);
    EXPECT_EQ(record.n_hypotheses, 0u);
    EXPECT_TRUE(record.spectrum.empty());
    // The factor is at least 1 even with no pairs, so the threshold equals alpha and nothing is
    // divided by zero.
    EXPECT_EQ(record.m_eff, std::optional<std::uint64_t>(1));
    EXPECT_EQ(record.threshold, std::optional<double>(0.05));
    for (const double alpha : {0.3, kInf, kNaN}) {
        EXPECT_EQ(m_eff_search(record.spectrum, 0, alpha), 1u);
    }
}

TEST(Tarone, NoRows) {
    // Four attributes without rows all have support 0 and form one class. Its 4 * 3 / 2 = 6 inner
    // pairs share the p-value 1, whose logarithm is 0, hence the single entry. As 0.9 is below 1,
    // no pair is reachable and the factor is 1.
    const TaroneRecord record = run({}, 3, 0.9);
    EXPECT_EQ(record.n_transactions, 0u);
    EXPECT_EQ(record.n_items, 4u);
    EXPECT_EQ(record.n_hypotheses, 6u);
    ASSERT_EQ(record.spectrum.size(), 1u);
    EXPECT_EQ(record.spectrum[0].ln_min_p, 0.0);
    EXPECT_EQ(record.spectrum[0].pair_count, 6u);
    EXPECT_EQ(record.m_eff, std::optional<std::uint64_t>(1));
}

TEST(Tarone, IndicesAboveKAreIgnored) {
    Rows rows = kExample;
    // With k = 2 the indices 3 and 7 are out of range. They must add neither items nor pairs, nor
    // shift a support.
    rows[0].push_back(3);
    rows[3].push_back(7);
    const TaroneRecord with_extra = run(rows, 2);
    const TaroneRecord plain = run(kExample, 2);
    EXPECT_EQ(with_extra.n_items, 3u);
    EXPECT_EQ(with_extra.n_hypotheses, plain.n_hypotheses);
    ASSERT_EQ(with_extra.spectrum.size(), plain.spectrum.size());
    for (std::size_t i = 0; i < plain.spectrum.size(); ++i) {
        // Exact equality is right here: both runs have the same supports and row count, so they do
        // the same arithmetic.
        EXPECT_EQ(with_extra.spectrum[i].ln_min_p, plain.spectrum[i].ln_min_p);
        EXPECT_EQ(with_extra.spectrum[i].pair_count, plain.spectrum[i].pair_count);
    }
}

// Supports 1, 2 and 3 in four rows: the pairs (1, 2) and (2, 3) both have min_p = 1/2 (2/4 and
// 3/6), by different lookups; they come out as one entry.
TEST(Tarone, EqualMinimalPValuesOfDifferentSupportPairsMerge) {
    // The remaining pair has supports 1 and 3 and the p-value 3/4, which makes the second entry.
    const TaroneRecord record = run({{0, 1, 2}, {1, 2}, {2}, {}}, 2);
    ASSERT_EQ(record.spectrum.size(), 2u);
    EXPECT_NEAR(record.spectrum[0].ln_min_p, std::log(0.5), 1e-15);
    EXPECT_EQ(record.spectrum[0].pair_count, 2u);
    EXPECT_NEAR(record.spectrum[1].ln_min_p, std::log(0.75), 1e-15);
    EXPECT_EQ(record.spectrum[1].pair_count, 1u);
}

TEST(Tarone, MergeComparesWithTheFirstValueOfTheGroup) {
    // Unsorted on purpose. 0.6e-12 joins the group of 0.0; 1.2e-12 is within 1e-12 of
    // 0.6e-12 but not of the group's first value, so it starts a new group.
    const std::vector<SpectrumEntry> merged =
        merge_spectrum({{1.0, 8}, {1.2e-12, 4}, {0.6e-12, 2}, {0.0, 1}, {-3.0, 64}});
    // The counts are powers of two, so each sum shows which entries were joined: 3 can only be 1 +
    // 2. A merged entry keeps the smallest value of its group, here 0.0.
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[0].ln_min_p, -3.0);
    EXPECT_EQ(merged[0].pair_count, 64u);
    EXPECT_EQ(merged[1].ln_min_p, 0.0);
    EXPECT_EQ(merged[1].pair_count, 3u);
    EXPECT_EQ(merged[2].ln_min_p, 1.2e-12);
    EXPECT_EQ(merged[2].pair_count, 4u);
    EXPECT_EQ(merged[3].ln_min_p, 1.0);
    EXPECT_EQ(merged[3].pair_count, 8u);
    // The distance must be strictly below 1e-12: 0.0 and 1e-12 stay apart.
    EXPECT_EQ(merge_spectrum({{1e-12, 2}, {0.0, 1}}).size(), 2u);
    EXPECT_TRUE(merge_spectrum({}).empty());
}

// Oracle for the binary search: the least m in 1..N with at most m pairs at or below the cutoff,
// by a linear scan over m.
std::uint64_t linear_m_eff(const std::vector<SpectrumEntry>& spectrum, std::uint64_t n,
                           double alpha) {
    // Raising m lowers the cutoff, so the pairs reached can only become fewer while the number
    // allowed grows. Once the condition holds it holds for every larger m, which is what permits a
    // binary search for the same answer.
    for (std::uint64_t m = 1; m < n; ++m) {
        // The division alpha / m is done in logarithms. The added 1e-12 lets in a bound that
        // equals the cutoff apart from rounding.
        const double cutoff = (std::log(alpha) - std::log(static_cast<double>(m))) + 1e-12;
        std::uint64_t reachable = 0;
        for (const SpectrumEntry& entry : spectrum) {
            reachable += entry.ln_min_p <= cutoff ? entry.pair_count : 0;
        }
        if (reachable <= m) {
            return m;
        }
    }
    // At m = n the condition always holds, since there are only n pairs, so the scan can stop
    // before it. The maximum gives 1 when there are no pairs.
    return std::max<std::uint64_t>(n, 1);
}

// Random data checked against every attribute pair enumerated directly: the class grouping
// must give the same hypotheses and the same spectrum, and the search the linear answer.
TEST(Tarone, MatchesPairEnumerationAndLinearSearchOnRandomData) {
    std::mt19937_64 rng(31337);
    for (int trial = 0; trial < 60; ++trial) {
        // k runs from 0 to 24 and the rows from 0 to 39, so a trial may have a single attribute or
        // no rows at all.
        const std::uint64_t k = rng() % 25;
        Rows rows(rng() % 40);
        for (auto& row : rows) {
            for (std::uint64_t a = 0; a <= k; ++a) {
                if (rng() % 3 == 0) {
                    row.push_back(a);
                }
            }
        }
        const TaroneRecord record = run(rows, k);
        const std::uint64_t n_items = k + 1;
        ASSERT_EQ(record.n_hypotheses, n_items * (n_items - 1) / 2);

        std::vector<std::uint64_t> supports(n_items, 0);
        for (const auto& row : rows) {
            for (const Attribute a : row) {
                ++supports[a];
            }
        }
        const Measures measures(rows.size());
        std::vector<SpectrumEntry> pairs;
        for (std::uint64_t a = 0; a < n_items; ++a) {
            for (std::uint64_t b = a + 1; b < n_items; ++b) {
                // Each pair counts once here, with its supports in attribute order and thus in
                // either order of size. The exact comparison below therefore also relies on bound
                // giving the same bits when its two supports are swapped.
                pairs.push_back(
                    {measures.bound(MeasureType::fisher, supports[a], supports[b], rows.size()),
                     1});
            }
        }
        const std::vector<SpectrumEntry> expected = merge_spectrum(pairs);
        ASSERT_EQ(record.spectrum.size(), expected.size()) << "trial " << trial;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(record.spectrum[i].ln_min_p, expected[i].ln_min_p) << "trial " << trial;
            ASSERT_EQ(record.spectrum[i].pair_count, expected[i].pair_count) << "trial " << trial;
            if (i > 0) {
                // Strict ascent shows that no two entries with equal values were left unmerged.
                ASSERT_LT(record.spectrum[i - 1].ln_min_p, record.spectrum[i].ln_min_p);
            }
        }
        // Alphas above 1 are included: with 7.0 the cutoff admits every pair up to m = 7.
        for (const double alpha : {1e-6, 0.001, 0.05, 0.5, 1.0, 7.0}) {
            ASSERT_EQ(m_eff_search(record.spectrum, record.n_hypotheses, alpha),
                      linear_m_eff(record.spectrum, record.n_hypotheses, alpha))
                << "trial " << trial << " alpha " << alpha;
        }
    }
}

TEST(Tarone, PollsTheStopCheck) {
    // Throws at the first poll, so the test passes only if tarone calls the check at least once
    // and lets the exception through.
    const StopCheck stopping([](void*) { throw Interrupted(); }, nullptr);
    Transactions data;
    data.add_row(std::vector<Attribute>{0});
    EXPECT_THROW(tarone(std::move(data), 2, 0.05, stopping), Interrupted);
}

// The raw spectrum stored whole and sorted, as the computation was first written: the oracle
// for the streamed merge.
std::vector<SpectrumEntry> stored_and_sorted(const std::vector<SupportClass>& classes,
                                             std::uint64_t n, const Measures& measures,
                                             std::uint64_t& n_hypotheses) {
    std::vector<SpectrumEntry> raw;
    // The count is an output and starts from zero here, whatever the caller passed in.
    n_hypotheses = 0;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const auto [s_i, c_i] = classes[i];
        // Pairs inside one class. A class of one attribute has none, and skipping it keeps entries
        // with a zero count out of the spectrum.
        if (c_i * (c_i - 1) / 2 > 0) {
            raw.push_back({measures.bound(MeasureType::fisher, s_i, s_i, n), c_i * (c_i - 1) / 2});
            n_hypotheses += c_i * (c_i - 1) / 2;
        }
        for (std::size_t j = i + 1; j < classes.size(); ++j) {
            const auto [s_j, c_j] = classes[j];
            // Pairs across two classes. Supports 1, 3, 3 give classes of sizes 1 and 2: 2 pairs
            // across and 1 inside, which makes the 3 pairs of three attributes.
            raw.push_back({measures.bound(MeasureType::fisher, s_i, s_j, n), c_j * c_i});
            n_hypotheses += c_j * c_i;
        }
    }
    return merge_spectrum(std::move(raw));
}

// An assertion failing in here leaves only this function; the calling test goes on.
void expect_same_bits(const std::vector<SpectrumEntry>& got,
                      const std::vector<SpectrumEntry>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Comparing bits is stricter than comparing values: it tells 0.0 from -0.0, so the
        // streamed merge must pick the very same representative of a group.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].ln_min_p),
                  std::bit_cast<std::uint64_t>(expected[i].ln_min_p))
            << i;
        ASSERT_EQ(got[i].pair_count, expected[i].pair_count) << i;
    }
}

// Rows of the raw spectrum whose values do not ascend with the larger class, by rounding.
std::size_t rows_out_of_order(const std::vector<SupportClass>& classes, std::uint64_t n,
                              const Measures& measures) {
    std::size_t rows = 0;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        double previous = -kInf;
        // Only pairs with later classes are looked at, not the inner pair of class i. Equal
        // neighbours count as ascending, and the break counts a row once however often it falls.
        for (std::size_t j = i + 1; j < classes.size(); ++j) {
            const double value =
                measures.bound(MeasureType::fisher, classes[i].support, classes[j].support, n);
            if (value < previous) {
                ++rows;
                break;
            }
            previous = value;
        }
    }
    return rows;
}

struct ClassesCase {
    std::uint64_t n;
    std::size_t distinct;    // support values drawn
    std::uint64_t low_from;  // supports drawn from [0, low_to) and [high_from, n]
    std::uint64_t low_to;
    std::uint64_t high_from;
    bool expect_out_of_order;  // whether rounding breaks some row's ascent
};

class TaroneStreamedMerge : public ::testing::TestWithParam<ClassesCase> {};

TEST_P(TaroneStreamedMerge, EqualsTheStoredAndSortedSpectrumBitForBit) {
    const ClassesCase c = GetParam();
    std::mt19937_64 rng(c.n + c.distinct);
    std::vector<std::uint64_t> supports;
    for (std::size_t i = 0; i < c.distinct; ++i) {
        // The random draw comes first and is made in either case. The second condition forces the
        // low range when high_from is above n, where n - high_from + 1 in the other branch would
        // wrap around.
        const bool low = rng() % 2 == 0 || c.high_from > c.n;
        const std::uint64_t support = low ? c.low_from + rng() % (c.low_to - c.low_from)
                                          : c.high_from + rng() % (c.n - c.high_from + 1);
        // Mostly single attributes, some classes of several (which have inner pairs).
        const std::uint64_t copies = rng() % 5 == 0 ? 1 + rng() % 4 : 1;
        supports.insert(supports.end(), copies, support);
    }
    // Supports drawn more than once fall into one class, so there may be fewer classes than
    // c.distinct.
    const std::vector<SupportClass> classes = support_classes(supports);
    const Measures measures(c.n);
    // Checks the premise of the case before the result, so that changed data or rounding cannot
    // quietly turn it into a test of something else.
    ASSERT_EQ(rows_out_of_order(classes, c.n, measures) > 0, c.expect_out_of_order);

    std::uint64_t expected_hypotheses = 0;
    const std::vector<SpectrumEntry> expected =
        stored_and_sorted(classes, c.n, measures, expected_hypotheses);
    std::uint64_t n_hypotheses = 0;
    const std::vector<SpectrumEntry> streamed =
        spectrum_of_classes(classes, c.n, measures, n_hypotheses);
    EXPECT_EQ(n_hypotheses, expected_hypotheses);
    // Whatever the grouping, the pairs must add up to those of all attributes, copies included.
    EXPECT_EQ(n_hypotheses, supports.size() * (supports.size() - 1) / 2);
    expect_same_bits(streamed, expected);
}

// All three cases expect ascending rows; rows that do not ascend are left to
// StreamedMergeOfRowsOutOfOrder.
INSTANTIATE_TEST_SUITE_P(
    Classes, TaroneStreamedMerge,
    ::testing::Values(
        // Many distinct supports over few rows: nearly every pair of classes its own value.
        ClassesCase{2000, 1500, 0, 2001, 3000, false},
        // Supports crowded at both ends, where many bounds coincide or nearly do.
        ClassesCase{100000, 800, 0, 50, 99900, false},
        // Supports 1 and 2 against supports next to a large n: consecutive bounds differ by
        // about 1/n, close to the rounding of the log-factorials.
        ClassesCase{6000000, 600, 1, 3, 5999000, false}));

// Values that ascend in no row, with many ties and near-ties: each row that does not ascend
// is sorted on its own and still merges in the stored spectrum's order.
double scrambled_bound(std::uint64_t s_i, std::uint64_t s_j) {
    // Unsigned overflow wraps by definition, so the mixing is the same on every platform. The
    // supports have different multipliers, so swapping the arguments changes the result and
    // callers must pass them in class order.
    const std::uint64_t mixed = (s_i * 0x9E3779B97F4A7C15ull) ^ (s_j * 0xC2B2AE3D27D4EB4Full);
    const double coarse = -static_cast<double>((mixed >> 40) % 50);
    // The offsets reach at most 6e-13, below the merge distance of 1e-12, while the coarse levels
    // are 1 apart. Each of the 50 levels thus merges into one entry, whose value is right only if
    // the smallest offset comes first.
    return mixed % 3 == 0 ? coarse : coarse - 1e-13 * static_cast<double>(mixed % 7);
}

TEST(Tarone, StreamedMergeOfRowsOutOfOrder) {
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> supports;
    for (int i = 0; i < 700; ++i) {
        supports.insert(supports.end(), 1 + rng() % 3, rng() % 5000);
    }
    const std::vector<SupportClass> classes = support_classes(supports);
    std::vector<SpectrumEntry> raw;
    std::size_t rows_out_of_order = 0;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const std::size_t row_start = raw.size();
        const auto [s_i, c_i] = classes[i];
        // The inner pair opens its row, before the pairs with later classes, and takes part in the
        // order check below.
        if (c_i > 1) {
            raw.push_back({scrambled_bound(s_i, s_i), c_i * (c_i - 1) / 2});
        }
        for (std::size_t j = i + 1; j < classes.size(); ++j) {
            raw.push_back({scrambled_bound(s_i, classes[j].support), classes[j].count * c_i});
        }
        rows_out_of_order +=
            !std::is_sorted(raw.begin() + static_cast<std::ptrdiff_t>(row_start), raw.end(),
                            [](const auto& a, const auto& b) { return a.ln_min_p < b.ln_min_p; });
    }
    // Makes sure that most rows really are out of order, since otherwise this test would not
    // exercise their separate sorting.
    ASSERT_GT(rows_out_of_order, classes.size() / 2);
    std::uint64_t n_hypotheses = 0;
    // This overload takes the bound as a function, in place of the row count and the Fisher
    // measures.
    const std::vector<SpectrumEntry> streamed =
        spectrum_of_classes(classes, scrambled_bound, n_hypotheses);
    EXPECT_EQ(n_hypotheses, supports.size() * (supports.size() - 1) / 2);
    // raw is given up only here, after the row checks have read it.
    expect_same_bits(streamed, merge_spectrum(std::move(raw)));
}

TEST(Tarone, StreamedMergeOnDataWithManyDistinctSupports) {
    // Attribute a is in the first a rows (and, every seventh one, a few more): 1200 distinct
    // supports over 1200 rows.
    const std::uint64_t n_rows = 1200;
    Rows rows(n_rows);
    for (std::uint64_t a = 0; a < n_rows; ++a) {
        // The raised supports meet others: attributes 7 and 10 are both in 10 rows, which gives a
        // class of two with an inner pair. The minimum keeps a support within the number of rows,
        // as a + 3 passes 1200 for larger a.
        const std::uint64_t support = a % 7 == 0 ? std::min(n_rows, a + 3) : a;
        for (std::uint64_t r = 0; r < support; ++r) {
            rows[r].push_back(a);
        }
    }
    const TaroneRecord record = run(rows, n_rows - 1, 0.05);
    // Counted again from the rows, so the expected spectrum does not depend on the formula that
    // built them.
    std::vector<std::uint64_t> supports(n_rows, 0);
    for (const auto& row : rows) {
        for (const Attribute a : row) {
            ++supports[a];
        }
    }
    const Measures measures(n_rows);
    std::uint64_t n_hypotheses = 0;
    const std::vector<SpectrumEntry> expected =
        stored_and_sorted(support_classes(supports), n_rows, measures, n_hypotheses);
    EXPECT_EQ(record.n_hypotheses, n_hypotheses);
    expect_same_bits(record.spectrum, expected);
}

}  // namespace
}  // namespace varnica
