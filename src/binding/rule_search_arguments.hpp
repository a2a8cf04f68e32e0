// The parameters that both search functions take first, and the list of rules they return.
//
// `find_rules_from_data` of the extension and `search` of the engine module take the same
// fourteen parameters in the same order, with the same defaults and conversions; the engine's
// own parameters follow, keyword-only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "binding/conversions.hpp"
#include "binding/py_ref.hpp"
#include "matrix/transactions.hpp"
#include "rules/driver.hpp"
#include "rules/rule.hpp"

namespace varnica::binding {

inline constexpr std::string_view rule_search_parameter_names[] = {
    "data",
    "k",
    "q",
    "l_max",
    "t_type",
    "m_threshold",
    "min_fr",
    "min_cf",
    "measure_type",
    "required_consequents",
    "excluded_consequents",
    "excluded_attributes",
    "constraints",
    "consequent_only",
};
inline constexpr std::size_t rule_search_parameter_count = std::size(rule_search_parameter_names);

// The parameter names of a function that takes the rule search's parameters, then `own`.
template <std::size_t N>
constexpr std::array<std::string_view, rule_search_parameter_count + N> rule_search_parameters_then(
    const std::string_view (&own)[N]) {
    std::array<std::string_view, rule_search_parameter_count + N> names{};
    std::copy(std::begin(rule_search_parameter_names), std::end(rule_search_parameter_names),
              names.begin());
    std::copy(std::begin(own), std::end(own), names.begin() + rule_search_parameter_count);
    return names;
}

struct RuleSearchInput {
    Transactions data;
    RuleSearchArguments arguments;
};

// Converts the first `rule_search_parameter_count` slots (empty slots keep their defaults);
// `data` through `convert_data`.
using RowsConversion = Transactions (*)(PyObject* data);
RuleSearchInput convert_rule_search_arguments(std::span<const PyRef> slots,
                                              RowsConversion convert_data = &to_rows);
// The same without the data: slot 0 is not read.
RuleSearchArguments convert_rule_search_options(std::span<const PyRef> slots);

// A new list of Rule objects, the records moved into them in order.
PyRef rule_list(std::vector<Rule>&& rules);

}  // namespace varnica::binding
