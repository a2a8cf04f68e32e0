/*
 * Pins the exact text format_double produces, one table row per case, covering the switch between
 * plain and exponent notation, signed zero, the extremes of the double range and the non-finite
 * values.
 */
#include "platform/number_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace varnica {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Formatted {
    double value;
    const char* text;
};

class FormatDouble : public ::testing::TestWithParam<Formatted> {};

TEST_P(FormatDouble, WritesTheShortestRoundTripDigits) {
    EXPECT_EQ(format_double(GetParam().value), GetParam().text);
}

// Plain notation holds from 0.0001 up to just below 1e16, with \".0\" added to whole numbers:
// 9999999999999998.0 is the last double before the switch and 9.5e-5 lies below the lower limit.
// Since -0.0 == 0.0, only the text tells the zeros apart.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatDouble,
    ::testing::Values(Formatted{0.05, "0.05"}, Formatted{1.0, "1.0"},
                      Formatted{1.0 / 60.0, "0.016666666666666666"}, Formatted{0.0, "0.0"},
                      Formatted{-0.0, "-0.0"}, Formatted{0.0001, "0.0001"}, Formatted{1e-5, "1e-5"},
                      Formatted{2.5e-7, "2.5e-7"}, Formatted{1e15, "1000000000000000.0"},
                      Formatted{1e16, "1e16"}, Formatted{9999999999999998.0, "9999999999999998.0"},
                      Formatted{0.5, "0.5"}, Formatted{123.456, "123.456"}, Formatted{-2.5, "-2.5"},
                      Formatted{100.0, "100.0"}, Formatted{0.00012345, "0.00012345"},
                      Formatted{9.5e-5, "9.5e-5"}, Formatted{-1.5e300, "-1.5e300"},
                      Formatted{1.7976931348623157e308, "1.7976931348623157e308"},
                      Formatted{5e-324, "5e-324"}, Formatted{kNaN, "NaN"}, Formatted{kInf, "inf"},
                      Formatted{-kInf, "-inf"}));

}  // namespace
}  // namespace varnica
