// The rule-discovery driver: one whole rule search from converted arguments to sorted rules.
//
// Builds the bit matrix and the Fisher tables, turns the caller's threshold into the
// internal one, assembles the rule-search problem with its measure cache and shared rule set,
// runs the best-first solver, takes the rule set back and returns its rules best first.
// Throws FatalError for broken invariants, std::bad_alloc for exhausted memory and whatever
// `stop` throws (Interrupted) when the caller asks the search to stop.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "matrix/transactions.hpp"
#include "platform/stop.hpp"
#include "rules/rule.hpp"

namespace varnica {

using AttributeList = std::optional<std::vector<Attribute>>;
using ConstraintList = std::optional<std::vector<std::pair<Attribute, Attribute>>>;

struct RuleSearchArguments {
    std::uint64_t k = 0;  // largest attribute index; the matrix gets k + 1 columns (k < 2^64 - 1)
    std::uint64_t q = 100;
    std::uint64_t l_max = 3;
    std::uint8_t t_type = 1;
    double m_threshold = 0.05;
    std::uint64_t min_fr = 1;
    double min_cf = 0.0;
    std::uint8_t measure_type = 1;
    AttributeList required_consequents;
    AttributeList excluded_consequents;
    AttributeList excluded_attributes;
    ConstraintList constraints;
    AttributeList consequent_only;
};

// The search polls `stop` every few hundred expanded states.
std::vector<Rule> find_rules_from_data(Transactions data, RuleSearchArguments arguments,
                                       const StopCheck& stop = {});

}  // namespace varnica
