// The rule-discovery driver: one whole rule search from converted arguments to sorted rules.
//
// Builds the bit matrix and the Fisher tables, turns the caller's threshold into the
// internal one, assembles the rule-search problem with its measure cache and shared rule set,
// runs the best-first solver, takes the rule set back and returns its rules best first.
// Throws FatalError for broken invariants, std::bad_alloc for exhausted memory and whatever
// `stop` throws (Interrupted) when the caller asks the search to stop.
#pragma once

#include <vector>

#include "matrix/transactions.hpp"
#include "platform/stop.hpp"
#include "rules/rule.hpp"
#include "rules/search_settings.hpp"

namespace varnica {

// The search polls `stop` every few hundred expanded states.
std::vector<Rule> find_rules_from_data(Transactions data, RuleSearchArguments arguments,
                                       const StopCheck& stop = {});

// The same search with an explicit tuning; find_rules_from_data runs the tuning of the build.
// Tests run several tunings on the same data.
std::vector<Rule> run_rule_search(Transactions data, RuleSearchArguments arguments,
                                  SearchTuning tuning, const StopCheck& stop = {});

}  // namespace varnica
