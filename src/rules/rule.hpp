// One dependency rule X -> A or X -> not A, as the search reports it.
//
// The record is created by the rule evaluation, owned by the rule set, returned by the
// driver and finally moved into a Python object; it is always moved, never shared. For both
// signs the confidence is frequency_xa / frequency_x: a negative rule carries the counts of
// the positive rule X -> (not A).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "matrix/transactions.hpp"

namespace varnica {

struct Rule {
    std::vector<Attribute> antecedent;  // ascending, never contains `consequent`
    Attribute consequent = 0;
    bool is_negative = false;
    double measure_value = 0.0;  // lower is better
    std::uint64_t frequency_x = 0;
    std::uint64_t frequency_xa = 0;  // negative rule: rows with X and without A
    std::uint64_t frequency_a = 0;   // negative rule: rows without A
};

// "Rule { antecedent: [1, 2], consequent: 3, ... }", for diagnostics only.
std::string to_diagnostic_text(const Rule& rule);

}  // namespace varnica
