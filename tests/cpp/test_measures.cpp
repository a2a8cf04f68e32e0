#include "measures/measures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "platform/fatal.hpp"

namespace varnica {
namespace {

// The measure type of a caller's code, as the binding converts it.
constexpr MeasureType code(std::uint8_t measure_code) {
    return measure_type_from_code(measure_code);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Independent oracle: the hypergeometric upper tail summed directly in long double from
// lgammal, with no shared table and no shift by the largest term.
long double oracle_ln_tail(std::uint64_t c, std::uint64_t x, std::uint64_t a, std::uint64_t n) {
    const auto ln_choose = [](long double top, long double bottom) {
        return std::lgamma(top + 1) - std::lgamma(bottom + 1) - std::lgamma(top - bottom + 1);
    };
    const std::uint64_t m = std::min(x, a);
    const long double ln_total = ln_choose(n, x);
    long double largest = -std::numeric_limits<long double>::infinity();
    std::vector<long double> terms;
    for (std::uint64_t i = c; i <= m; ++i) {
        if (n - a < x - i) {
            continue;
        }
        const long double t = ln_choose(a, i) + ln_choose(n - a, x - i) - ln_total;
        terms.push_back(t);
        largest = std::max(largest, t);
    }
    long double s = 0;
    for (const long double t : terms) {
        s += std::exp(t - largest);
    }
    return largest + std::log(s);
}

std::uint64_t bits_of(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

bool is_negative_zero(double value) {
    return value == 0.0 && std::signbit(value);
}

// The logarithms summed with Neumaier's compensation, in ascending order, as the table is
// built; an independent restatement for the bit-for-bit check.
std::vector<double> compensated_sum(std::uint64_t n) {
    std::vector<double> table{0.0};
    double s = 0.0;
    double c = 0.0;
    for (std::uint64_t i = 1; i <= n; ++i) {
        const double x = std::log(static_cast<double>(i));
        const double t = s + x;
        c = std::fabs(s) >= std::fabs(x) ? c + ((s - t) + x) : c + ((x - t) + s);
        s = t;
        table.push_back(s + c);
    }
    return table;
}

// |entry - ln(i!)| in units in the last place of the entry, ln(i!) from lgammal, whose long
// double result is some 2000 times finer than a double's last place.
double ulps_from_ln_factorial(double entry, std::uint64_t i) {
    const long double exact = std::lgamma(static_cast<long double>(i) + 1);
    const double ulp = std::nextafter(entry, kInf) - entry;
    return static_cast<double>(std::fabs(static_cast<long double>(entry) - exact) / ulp);
}

TEST(Measures, LogFactorialTableEdges) {
    EXPECT_EQ(Measures(0).ln_factorials(), std::vector<double>{0.0});
    EXPECT_EQ(Measures(1).ln_factorials(), (std::vector<double>{0.0, 0.0}));
    const Measures m(200);
    EXPECT_EQ(m.ln_factorials().size(), 201u);
    EXPECT_EQ(m.ln_factorials()[2], std::log(2.0));
}

// A plain running sum drifts by hundreds of units in the last place at a million rows; the
// compensated table stays within a couple of them up to 3 * 10^6.
TEST(Measures, LogFactorialTableStaysWithinTwoUlpsOfTheExactValues) {
    constexpr std::uint64_t kRows = 3'000'000;
    const Measures m(kRows);
    const std::vector<double>& table = m.ln_factorials();
    ASSERT_EQ(table.size(), kRows + 1);
    const std::vector<double> expected = compensated_sum(kRows);
    for (std::uint64_t i = 0; i <= kRows; ++i) {
        ASSERT_EQ(bits_of(table[i]), bits_of(expected[i])) << i;
    }
    std::mt19937_64 rng(17);
    std::vector<std::uint64_t> sizes = {2,      3,       10,        1000,      10'000,
                                        20'000, 100'000, 1'000'000, 2'000'000, kRows};
    for (int k = 0; k < 3000; ++k) {
        sizes.push_back(2 + rng() % (kRows - 1));
    }
    for (const std::uint64_t i : sizes) {
        EXPECT_LE(ulps_from_ln_factorial(table[i], i), 2.0) << "ln(" << i << "!)";
    }
    double plain = 0.0;
    for (std::uint64_t i = 1; i <= 1'000'000; ++i) {
        plain = plain + std::log(static_cast<double>(i));
    }
    EXPECT_GT(ulps_from_ln_factorial(plain, 1'000'000), 20.0);
}

// Checkpoints stand for the full table: every entry recomputed from them has the table's bits,
// across block edges and at the last, partial block, read in any order.
TEST(Measures, LogFactorialCheckpointsGiveTheTablesBits) {
    constexpr std::uint64_t kBlock = LnFactorialCheckpoints::kBlock;
    for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, kBlock - 1, kBlock,
                                  kBlock + 1, 3 * kBlock + 17, std::uint64_t{1'000'003}}) {
        const Measures full(n);
        const LnFactorialCheckpoints checkpoints(n);
        EXPECT_EQ(checkpoints.states().size(), n / kBlock + 1);
        const std::vector<double>& table = full.ln_factorials();
        std::vector<std::uint64_t> order(n + 1);
        for (std::uint64_t i = 0; i <= n; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937_64(n));
        const LnFactorialCheckpoints::Reader reader(checkpoints);
        for (const std::uint64_t i : order) {
            ASSERT_EQ(bits_of(reader[i]), bits_of(table[i])) << "n = " << n << ", i = " << i;
        }
        EXPECT_EQ(bits_of(checkpoints.at(n)), bits_of(table[n]));
        EXPECT_THROW((void)checkpoints.at(n + 1), FatalError);
        // A copy of the states is the same table.
        const LnFactorialCheckpoints copied(
            n, {checkpoints.states().begin(), checkpoints.states().end()});
        EXPECT_EQ(bits_of(copied.at(n)), bits_of(table[n]));
    }
    EXPECT_THROW(LnFactorialCheckpoints(kBlock, {CompensatedSum{}}), FatalError);
}

// Every value the search and the correction take from the table is the same over checkpoints,
// with two tables read in turn on one thread (the cache keeps them apart).
TEST(Measures, MeasuresOverCheckpointsKeepTheirBits) {
    constexpr std::uint64_t kRows = 300'000;
    const Measures full(kRows);
    const Measures checkpointed(std::make_shared<const LnFactorialCheckpoints>(kRows), 0);
    const Measures other(std::make_shared<const LnFactorialCheckpoints>(kRows / 3), 0);
    EXPECT_EQ(checkpointed.table_size(), kRows + 1);
    EXPECT_TRUE(checkpointed.ln_factorials().empty());
    // Small enough, the table is recomputed whole from the checkpoints: the same entries.
    const Measures recomputed(std::make_shared<const LnFactorialCheckpoints>(kRows));
    ASSERT_EQ(recomputed.ln_factorials().size(), kRows + 1);
    for (std::uint64_t i = 0; i <= kRows; ++i) {
        ASSERT_EQ(bits_of(recomputed.ln_factorials()[i]), bits_of(full.ln_factorials()[i])) << i;
    }
    std::mt19937_64 rng(5);
    for (int k = 0; k < 400; ++k) {
        const std::uint64_t n = k % 2 == 0 ? kRows : kRows - rng() % 1000;
        const std::uint64_t fr_x = rng() % (n + 1);
        const std::uint64_t fr_a = rng() % (n + 1);
        const std::uint64_t lo = fr_x * fr_a / std::max<std::uint64_t>(n, 1);
        const std::uint64_t fr_xa = std::min({fr_x, fr_a, lo + rng() % 200});
        ASSERT_EQ(bits_of(checkpointed.ln_fishers_p(fr_xa, fr_x, fr_a, n)),
                  bits_of(full.ln_fishers_p(fr_xa, fr_x, fr_a, n)))
            << fr_xa << " " << fr_x << " " << fr_a << " " << n;
        ASSERT_EQ(bits_of(checkpointed.ln_fishers_p_floor(fr_xa, fr_x, fr_a, n)),
                  bits_of(full.ln_fishers_p_floor(fr_xa, fr_x, fr_a, n)));
        for (const MeasureType type :
             {MeasureType::fisher, MeasureType::unlisted_fisher, MeasureType::chi_square}) {
            ASSERT_EQ(bits_of(checkpointed.bound(type, fr_x, fr_a, n)),
                      bits_of(full.bound(type, fr_x, fr_a, n)));
        }
        const std::uint64_t small = n / 3;
        (void)other.ln_fishers_p(fr_xa / 3, fr_x / 3, fr_a / 3, small);
    }
    EXPECT_EQ(bits_of(checkpointed.ln_fishers_p_full(900, 3000, 40'000, kRows)),
              bits_of(full.ln_fishers_p_full(900, 3000, 40'000, kRows)));
    EXPECT_THROW((void)checkpointed.ln_fishers_p(1, 2, 3, kRows + 1), FatalError);
    EXPECT_THROW((void)checkpointed.bound(MeasureType::fisher, 2, kRows + 1, kRows + 1),
                 FatalError);
}

TEST(Measures, TailEdgeCases) {
    const Measures m(60);
    const auto& t = m.ln_factorials();
    const auto ln_choose = [&](std::uint64_t a, std::uint64_t b) {
        return (t[a] - t[b]) - t[a - b];
    };
    // fr(XA) = min(fr(X), fr(A)): one term, and the result is that term exactly.
    const double single = (ln_choose(20, 20) + ln_choose(40, 10)) - ln_choose(60, 30);
    EXPECT_EQ(m.ln_fishers_p(20, 30, 20, 60), single + std::log(1.0));
    EXPECT_EQ(m.ln_fishers_p(20, 30, 20, 60), single);
    // fr(XA) beyond min(fr(X), fr(A)): exactly 0.0.
    EXPECT_EQ(bits_of(m.ln_fishers_p(21, 30, 20, 60)), bits_of(0.0));
    EXPECT_EQ(bits_of(m.ln_fishers_p(5, 4, 50, 60)), bits_of(0.0));
    // fr(X) = 0: the only term is i = 0, p = 1.
    EXPECT_EQ(bits_of(m.ln_fishers_p(0, 0, 17, 60)), bits_of(0.0));
    // fr(XA) = 0: the whole distribution, p = 1 up to rounding.
    for (const std::uint64_t x : {1u, 7u, 30u, 59u, 60u}) {
        for (const std::uint64_t a : {0u, 1u, 29u, 60u}) {
            EXPECT_NEAR(m.ln_fishers_p(0, x, a, 60), 0.0, 1e-12) << x << " " << a;
        }
    }
}

TEST(Measures, StrongDependenciesStayFiniteAndOrdered) {
    const Measures m(4000);
    double previous = -kInf;
    for (std::uint64_t c = 2000; c >= 1990; --c) {
        const double value = m.ln_fishers_p(c, 2000, 2000, 4000);
        ASSERT_TRUE(std::isfinite(value));
        ASSERT_LT(value, -745.0);  // p itself would underflow to 0
        ASSERT_GT(value, previous) << c;
        previous = value;
    }
}

TEST(Measures, TailMatchesAnIndependentOracle) {
    const Measures m(3000);
    std::mt19937_64 rng(1234);
    for (int trial = 0; trial < 400; ++trial) {
        const std::uint64_t n = 1 + rng() % 3000;
        const std::uint64_t x = rng() % (n + 1);
        const std::uint64_t a = rng() % (n + 1);
        const std::uint64_t lowest = x + a > n ? x + a - n : 0;
        const std::uint64_t m_top = std::min(x, a);
        const std::uint64_t c = lowest + rng() % (m_top - lowest + 1);
        const long double expected = oracle_ln_tail(c, x, a, n);
        const double tolerance = 1e-9 * std::max(1.0, std::fabs(static_cast<double>(expected)));
        ASSERT_NEAR(m.ln_fishers_p(c, x, a, n), static_cast<double>(expected), tolerance)
            << "c=" << c << " x=" << x << " a=" << a << " n=" << n;
    }
}

// The fast tail (no array, early stop) must give the plain algorithm's bits. Small n are
// covered exhaustively, larger ones by random margins with co-occurrence counts drawn both
// uniformly and near the expected count, where the tail is longest.
TEST(Measures, FastTailIsBitIdenticalToTheFullSumExhaustively) {
    const auto check_every_table = [](const Measures& m, std::uint64_t n) {
        for (std::uint64_t x = 0; x <= n; ++x) {
            for (std::uint64_t a = 0; a <= n; ++a) {
                for (std::uint64_t c = 0; c <= std::min(x, a) + 1; ++c) {
                    const double full = m.ln_fishers_p_full(c, x, a, n);
                    ASSERT_EQ(bits_of(m.ln_fishers_p(c, x, a, n)), bits_of(full))
                        << "c=" << c << " x=" << x << " a=" << a << " n=" << n;
                    ASSERT_LE(m.ln_fishers_p_floor(c, x, a, n), full)
                        << "c=" << c << " x=" << x << " a=" << a << " n=" << n;
                }
            }
        }
    };
    const Measures m(100);
    for (std::uint64_t n = 0; n <= 40; ++n) {
        check_every_table(m, n);
    }
    // Tails span more than 42 nats, so that the early stop cuts them, only from about 70 rows.
    check_every_table(m, 100);
}

TEST(Measures, FastTailIsBitIdenticalToTheFullSumOnRandomMargins) {
    std::mt19937_64 rng(99);
    const auto check = [&](const Measures& m, std::uint64_t max_n, int tables) {
        for (int trial = 0; trial < tables; ++trial) {
            const std::uint64_t n = rng() % (max_n + 1);
            const std::uint64_t x = rng() % (n + 1);
            const std::uint64_t a = rng() % (n + 1);
            const std::uint64_t top = std::min(x, a);
            std::uint64_t c = rng() % (top + 2);
            if (trial % 2 == 0 && n > 0) {
                const double expected =
                    static_cast<double>(x) * static_cast<double>(a) / static_cast<double>(n);
                const double spread = std::sqrt(expected) * 6.0 + 2.0;
                const double offset = std::uniform_real_distribution<double>(-spread, spread)(rng);
                c = static_cast<std::uint64_t>(
                    std::clamp(expected + offset, 0.0, static_cast<double>(top)));
            }
            const double full = m.ln_fishers_p_full(c, x, a, n);
            ASSERT_EQ(bits_of(m.ln_fishers_p(c, x, a, n)), bits_of(full))
                << "c=" << c << " x=" << x << " a=" << a << " n=" << n;
            ASSERT_LE(m.ln_fishers_p_floor(c, x, a, n), full)
                << "c=" << c << " x=" << x << " a=" << a << " n=" << n;
        }
    };
    check(Measures(3000), 3000, 6000);
    const Measures large(400000);
    check(large, 400000, 300);
    // Large n with near-balanced margins: the longest tails and the flattest mode.
    for (const std::uint64_t n : {100000u, 400000u}) {
        for (const std::uint64_t c : {n / 4 - 300, n / 4 - 1, n / 4, n / 4 + 1, n / 4 + 700}) {
            ASSERT_EQ(bits_of(large.ln_fishers_p(c, n / 2, n / 2, n)),
                      bits_of(large.ln_fishers_p_full(c, n / 2, n / 2, n)))
                << "c=" << c << " n=" << n;
        }
    }
}

// The floor is the log-probability of the observed table alone (lgamma as the oracle), and
// 0.0 for an empty tail.
TEST(Measures, FisherFloorIsTheObservedTablesProbability) {
    const Measures m(200);
    const auto ln_choose = [](double a, double b) {
        return std::lgamma(a + 1) - std::lgamma(b + 1) - std::lgamma(a - b + 1);
    };
    for (const auto& [c, x, a, n] : std::vector<std::array<std::uint64_t, 4>>{
             {3, 5, 7, 20}, {0, 10, 10, 200}, {40, 60, 50, 200}, {5, 5, 5, 5}, {6, 9, 9, 12}}) {
        const double expected =
            (ln_choose(static_cast<double>(a), static_cast<double>(c)) +
             ln_choose(static_cast<double>(n - a), static_cast<double>(x - c))) -
            ln_choose(static_cast<double>(n), static_cast<double>(x));
        EXPECT_NEAR(m.ln_fishers_p_floor(c, x, a, n), expected, 1e-9)
            << "c=" << c << " x=" << x << " a=" << a << " n=" << n;
    }
    EXPECT_EQ(m.ln_fishers_p_floor(6, 5, 7, 20), 0.0);
    EXPECT_EQ(m.ln_fishers_p_floor(2, 10, 8, 12), -std::numeric_limits<double>::infinity());
}

TEST(Measures, CountsPastTheTableAreFatal) {
    const Measures m(10);
    EXPECT_THROW(m.ln_fishers_p(0, 0, 0, 11), FatalError);
    EXPECT_THROW(m.ln_fishers_p_full(0, 0, 0, 11), FatalError);
    EXPECT_THROW(m.ln_fishers_p(1, 11, 3, 10), FatalError);  // fr(X) > n
    EXPECT_THROW(m.ln_fishers_p(1, 3, 11, 10), FatalError);  // fr(A) > n
    EXPECT_THROW(m.ln_fishers_p_full(1, 3, 11, 10), FatalError);
    EXPECT_THROW(m.bound(code(1), 3, 4, 11), FatalError);
    EXPECT_THROW(m.bound(code(0), 3, 4, 11), FatalError);
    EXPECT_THROW(get_measure(code(1), m, 1, 3, 4, 11), FatalError);
}

TEST(Measures, FisherBound) {
    const Measures m(500);
    const auto& t = m.ln_factorials();
    EXPECT_EQ(m.bound(code(1), 0, 30, 100), 0.0);
    EXPECT_EQ(m.bound(code(1), 30, 0, 100), 0.0);
    EXPECT_EQ(m.bound(code(1), 40, 40, 100), -((t[100] - t[40]) - t[60]));
    EXPECT_EQ(m.bound(code(1), 5, 5, 3), kInf);  // n < lo
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::uint64_t n = rng() % 501;
        const std::uint64_t x = rng() % (n + 1);
        const std::uint64_t a = rng() % (n + 1);
        const double closed = m.bound(code(1), x, a, n);
        ASSERT_EQ(bits_of(closed), bits_of(m.bound(code(2), x, a, n)));
        ASSERT_EQ(bits_of(closed), bits_of(m.bound(code(1), a, x, n)));  // symmetric in the margins
        // Measure types outside 1..5 take the general sum, equal up to the last bits.
        const double general = m.bound(code(0), x, a, n);
        ASSERT_EQ(bits_of(general), bits_of(m.ln_fishers_p(std::min(x, a), x, a, n)));
        ASSERT_EQ(bits_of(general), bits_of(m.bound(code(6), x, a, n)));
        ASSERT_EQ(bits_of(general), bits_of(m.bound(code(255), x, a, n)));
        ASSERT_NEAR(closed, general, 1e-9 * std::max(1.0, std::fabs(closed)))
            << "x=" << x << " a=" << a << " n=" << n;
    }
}

// The closed forms read the table behind one range check rather than one per lookup: the bits
// are those of the expressions with their lookups written out, at the edges of every index,
// and a count past the table still fails where a lookup would have.
TEST(Measures, ClosedFormsKeepTheirBitsAndTheirFailures) {
    const Measures m(40);
    const auto& t = m.ln_factorials();
    const auto ln_choose = [&](std::uint64_t a, std::uint64_t b) {
        return (t[a] - t[b]) - t[a - b];
    };
    struct Margins {
        std::uint64_t x, a, n;
    };
    // lo = 0, lo = hi, hi = n, both margins n, an empty table, n below the table's size, and a
    // margin past n that is still within the table (looked up as before, not refused).
    for (const Margins& c : std::initializer_list<Margins>{{0, 17, 40},
                                                           {13, 13, 40},
                                                           {40, 9, 40},
                                                           {9, 40, 40},
                                                           {40, 40, 40},
                                                           {0, 0, 0},
                                                           {7, 12, 25},
                                                           {5, 30, 20}}) {
        const std::uint64_t lo = std::min(c.x, c.a);
        const std::uint64_t hi = std::max(c.x, c.a);
        EXPECT_EQ(bits_of(m.bound(code(1), c.x, c.a, c.n)),
                  bits_of(ln_choose(hi, lo) - ln_choose(c.n, lo)))
            << "x=" << c.x << " a=" << c.a << " n=" << c.n;
    }
    EXPECT_EQ(m.bound(code(1), 41, 41, 40), kInf);          // n < lo, before any lookup
    EXPECT_THROW(m.bound(code(1), 3, 41, 40), FatalError);  // hi past the table
    EXPECT_THROW(m.bound(code(1), 3, 4, 41), FatalError);   // n past the table

    struct Table {
        std::uint64_t c, x, a, n;
    };
    // c = 0, c = x, c = a, x = n, a = n, fr(X) = 0, and g = -inf (n - a < x - c).
    for (const Table& c : std::initializer_list<Table>{{0, 17, 23, 40},
                                                       {17, 17, 23, 40},
                                                       {23, 30, 23, 40},
                                                       {10, 40, 15, 40},
                                                       {10, 15, 40, 40},
                                                       {0, 0, 0, 40},
                                                       {2, 10, 8, 12}}) {
        const double g = c.n - c.a >= c.x - c.c ? ln_choose(c.n - c.a, c.x - c.c) : -kInf;
        EXPECT_EQ(bits_of(m.ln_fishers_p_floor(c.c, c.x, c.a, c.n)),
                  bits_of((ln_choose(c.a, c.c) + g) - ln_choose(c.n, c.x)))
            << "c=" << c.c << " x=" << c.x << " a=" << c.a << " n=" << c.n;
        EXPECT_EQ(bits_of(measure_floor(code(1), m, c.c, c.x, c.a, c.n)),
                  bits_of(m.ln_fishers_p_floor(c.c, c.x, c.a, c.n)));
    }
    // fr(A) > n with an empty tail is p = 1, as the checked lookups gave it; with a tail it fails.
    EXPECT_EQ(bits_of(m.ln_fishers_p_floor(6, 5, 30, 20)), bits_of(0.0));
    EXPECT_EQ(bits_of(m.ln_fishers_p(6, 5, 30, 20)), bits_of(0.0));
    EXPECT_THROW(m.ln_fishers_p_floor(1, 3, 30, 20), FatalError);
    EXPECT_THROW(m.ln_fishers_p(1, 3, 30, 20), FatalError);
    EXPECT_THROW(m.ln_fishers_p_floor(1, 21, 3, 20), FatalError);  // fr(X) > n
    EXPECT_THROW(m.ln_fishers_p(1, 21, 3, 20), FatalError);
    EXPECT_THROW(m.ln_fishers_p_floor(0, 0, 0, 41), FatalError);  // n past the table
    EXPECT_THROW(measure_floor(code(1), m, 0, 0, 0, 41), FatalError);
}

// Independent oracles for the statistics, in long double from the textbook formulas.
long double oracle_chi_square(long double c, long double x, long double a, long double n) {
    const long double deviation = std::fabs(n * c - x * a) - n / 2;
    return n * deviation * deviation / (x * (n - x) * a * (n - a));
}

long double oracle_mutual_information(long double c, long double x, long double a, long double n) {
    const long double cells[4][3] = {
        {c, x, a}, {x - c, x, n - a}, {a - c, n - x, a}, {n - x - a + c, n - x, n - a}};
    long double s = 0;
    for (const auto& cell : cells) {
        if (cell[0] > 0) {
            s += cell[0] / n * std::log2(cell[0] * n / (cell[1] * cell[2]));
        }
    }
    return s;
}

struct Table {
    std::uint64_t c, x, a, n;
};

class StatisticsAboveIndependence : public ::testing::TestWithParam<Table> {};

TEST_P(StatisticsAboveIndependence, MatchTheTextbookFormulas) {
    const auto [c, x, a, n] = GetParam();
    const Measures m(n);
    const long double lc = c, lx = x, la = a, ln = n;
    const double chi = get_measure(code(3), m, c, x, a, n);
    const double mi = get_measure(code(4), m, c, x, a, n);
    const double leverage = get_measure(code(5), m, c, x, a, n);
    const double chi_expected = -static_cast<double>(oracle_chi_square(lc, lx, la, ln));
    const double mi_expected = -static_cast<double>(oracle_mutual_information(lc, lx, la, ln));
    EXPECT_NEAR(chi, chi_expected, 1e-12 * std::max(1.0, std::fabs(chi_expected)));
    EXPECT_NEAR(mi, mi_expected, 1e-12);
    EXPECT_LT(mi, 0.0);
    EXPECT_NEAR(leverage, -static_cast<double>(lc / ln - lx * la / (ln * ln)), 1e-15);
    EXPECT_LT(leverage, 0.0);
    // The bound of each statistic is its value for the table with co-occurrence min(x, a).
    const std::uint64_t lo = std::min(x, a);
    for (const std::uint8_t type : {3, 4, 5}) {
        EXPECT_EQ(bits_of(m.bound(code(type), x, a, n)),
                  bits_of(get_measure(code(type), m, lo, x, a, n)));
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, StatisticsAboveIndependence,
                         ::testing::Values(Table{5, 5, 5, 10},      // the Overview's example pair
                                           Table{3, 4, 5, 10},      // c - E = 1 exactly
                                           Table{40, 50, 60, 100},  // every cell filled
                                           Table{50, 50, 60, 100},  // empty X-without-A cell
                                           Table{1, 1, 1, 1000},    // rare pair
                                           Table{900, 950, 920, 1000}));

TEST(Measures, ChiSquareScoresNegativeZeroAtOrBelowIndependence) {
    const Measures m(100);
    const Table tables[] = {
        {10, 100, 30, 100},  // X in every row
        {10, 30, 100, 100},  // A in every row
        {0, 30, 0, 100},     // A in no row
        {0, 0, 30, 100},     // X in no row
        {9, 30, 30, 100},    // E = 9: at independence
        {9, 29, 30, 100},    // c - E = 0.3: less than half a row above
        {5, 10, 45, 100},    // c - E = 0.5 exactly: d = 0
        {9, 31, 30, 100},    // c - E = -0.3
        {0, 50, 50, 100},    // far below independence
    };
    for (const Table& t : tables) {
        EXPECT_TRUE(is_negative_zero(get_measure(code(3), m, t.c, t.x, t.a, t.n)))
            << t.c << " " << t.x << " " << t.a << " " << t.n;
    }
    // The mirror image of the last table above independence keeps its two-sided value.
    EXPECT_EQ(get_measure(code(3), m, 50, 50, 50, 100), -((24.5 * 24.5) / ((0.5 * 25.0) * 0.5)));
    EXPECT_LT(get_measure(code(3), m, 10, 31, 30, 100), 0.0);  // c - E = 0.7
}

TEST(Measures, MutualInformationScoresNegativeZeroAtOrBelowIndependence) {
    const Measures m(100);
    const Table tables[] = {
        {1, 2, 2, 4},      // c n = x a exactly
        {9, 30, 30, 100},  // exactly independent
        {8, 30, 30, 100},  // below
        {0, 30, 30, 100},  // no co-occurrence at all
        {0, 0, 30, 100},   // X in no row
        {0, 0, 0, 0},      // no rows
        {30, 100, 30, 100},
    };
    for (const Table& t : tables) {
        EXPECT_TRUE(is_negative_zero(get_measure(code(4), m, t.c, t.x, t.a, t.n)))
            << t.c << " " << t.x << " " << t.a << " " << t.n;
    }
    // One row above independence is scored by the formula.
    EXPECT_LT(get_measure(code(4), m, 10, 30, 30, 100), 0.0);
    // c n = x^2 - 1 just below x a = x^2: in doubles both products round to 2^80, but the
    // exact integer comparison still sees a table below independence. (Type 4 reads no table.)
    const std::uint64_t x = std::uint64_t{1} << 40;
    const Measures none(0);
    EXPECT_TRUE(is_negative_zero(get_measure(code(4), none, x - 1, x, x, x + 1)));
    EXPECT_LT(get_measure(code(4), none, x, x, x, x + 1), 0.0);
}

TEST(Measures, LeverageIsPositiveBelowIndependence) {
    const Measures m(100);
    EXPECT_GT(get_measure(code(5), m, 0, 50, 50, 100), 0.0);
    EXPECT_EQ(get_measure(code(5), m, 25, 50, 50, 100), -0.0);
    EXPECT_EQ(get_measure(code(5), m, 30, 50, 50, 100), -(0.3 - 0.25));
}

TEST(Measures, FisherTypesShareOneValue) {
    const Measures m(80);
    for (const std::uint8_t type : {0, 1, 2, 6, 100, 255}) {
        EXPECT_EQ(bits_of(get_measure(code(type), m, 12, 20, 30, 80)),
                  bits_of(m.ln_fishers_p(12, 20, 30, 80)))
            << int{type};
    }
}

TEST(Measures, EveryCodeNamesAType) {
    EXPECT_EQ(code(1), MeasureType::fisher);
    EXPECT_EQ(code(2), MeasureType::fisher);
    EXPECT_EQ(code(3), MeasureType::chi_square);
    EXPECT_EQ(code(4), MeasureType::mutual_information);
    EXPECT_EQ(code(5), MeasureType::leverage);
    for (const std::uint8_t unlisted : {0, 6, 100, 255}) {
        EXPECT_EQ(code(unlisted), MeasureType::unlisted_fisher) << int{unlisted};
    }
}

TEST(Measures, ThresholdTransform) {
    EXPECT_EQ(internal_threshold(code(1), 0.05), std::log(0.05));
    EXPECT_EQ(internal_threshold(code(2), 0.05), std::log(0.05));
    EXPECT_NEAR(internal_threshold(code(1), 0.05), -2.995732273553991, 1e-15);
    EXPECT_EQ(internal_threshold(code(1), 1.0), 0.0);
    EXPECT_EQ(internal_threshold(code(1), 0.0), -kInf);
    EXPECT_TRUE(std::isnan(internal_threshold(code(1), -1.0)));
    for (const std::uint8_t type : {0, 3, 4, 5, 6, 255}) {
        EXPECT_EQ(internal_threshold(code(type), 0.05), -0.05) << int{type};
    }
}

}  // namespace
}  // namespace varnica
