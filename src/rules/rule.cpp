/*
 * Builds a one-line text of a rule by appending its fields in declaration order to one string.
 */
#include "rules/rule.hpp"

#include <string>

#include "platform/number_text.hpp"

namespace varnica {

std::string to_diagnostic_text(const Rule& rule) {
    std::string text = "Rule { antecedent: [";
    for (std::size_t i = 0; i < rule.antecedent.size(); ++i) {
        // The separator precedes all but the first attribute, so an empty antecedent gives [].
        if (i != 0) {
            text += ", ";
        }
        text += std::to_string(rule.antecedent[i]);
    }
    text += "], consequent: " + std::to_string(rule.consequent);
    text += ", is_negative: ";
    text += rule.is_negative ? "true" : "false";
    // std::to_string would print this double with six decimals, turning 1e-9 into 0.000000.
    text += ", measure_value: " + shortest_text(rule.measure_value);
    text += ", frequency_x: " + std::to_string(rule.frequency_x);
    text += ", frequency_xa: " + std::to_string(rule.frequency_xa);
    text += ", frequency_a: " + std::to_string(rule.frequency_a);
    text += " }";
    return text;
}

}  // namespace varnica
