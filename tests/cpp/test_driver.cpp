#include "rules/driver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/fatal.hpp"

namespace varnica {
namespace {

Transactions rows_of(const std::vector<std::vector<Attribute>>& rows) {
    Transactions data;
    for (const auto& row : rows) {
        data.add_row(row);
    }
    return data;
}

std::vector<std::vector<Attribute>> repeated(std::vector<Attribute> row, int times) {
    return std::vector<std::vector<Attribute>>(static_cast<std::size_t>(times), row);
}

std::vector<std::vector<Attribute>> joined(std::vector<std::vector<Attribute>> a,
                                           const std::vector<std::vector<Attribute>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

RuleSearchArguments with_k(std::uint64_t k) {
    RuleSearchArguments arguments;
    arguments.k = k;
    return arguments;
}

void expect_rule(const Rule& rule, std::vector<Attribute> antecedent, Attribute consequent,
                 double value, std::uint64_t fx, std::uint64_t fxa, std::uint64_t fa) {
    EXPECT_EQ(rule.antecedent, antecedent);
    EXPECT_EQ(rule.consequent, consequent);
    EXPECT_FALSE(rule.is_negative);
    EXPECT_DOUBLE_EQ(rule.measure_value, value);
    EXPECT_EQ(rule.frequency_x, fx);
    EXPECT_EQ(rule.frequency_xa, fxa);
    EXPECT_EQ(rule.frequency_a, fa);
}

TEST(Driver, TwoGroupsOfFiveRows) {
    const auto rules =
        find_rules_from_data(rows_of(joined(repeated({0, 1}, 5), repeated({2}, 5))), with_k(2));
    ASSERT_EQ(rules.size(), 2u);
    expect_rule(rules[0], {0}, 1, -std::log(252.0), 5, 5, 5);
    expect_rule(rules[1], {1}, 0, -std::log(252.0), 5, 5, 5);
    EXPECT_EQ(rules[0].measure_value, rules[1].measure_value);
}

TEST(Driver, StateWhoseOnlyRulesLieInsideItIsStillSearched) {
    // [0, 1] has no attribute outside it; its bound still counts its own consequents.
    const auto rules =
        find_rules_from_data(rows_of(joined(repeated({0, 1}, 5), repeated({}, 5))), with_k(1));
    ASSERT_EQ(rules.size(), 2u);
    expect_rule(rules[0], {0}, 1, -std::log(252.0), 5, 5, 5);
    expect_rule(rules[1], {1}, 0, -std::log(252.0), 5, 5, 5);
}

}  // namespace
}  // namespace varnica
