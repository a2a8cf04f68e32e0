#include "rules/driver.hpp"

#include <utility>

#include "bnb/solvers/best_first.hpp"
#include "matrix/transaction_store.hpp"
#include "measures/measures.hpp"
#include "rules/rule_set.hpp"
#include "rules/varnica_problem.hpp"

namespace varnica {

std::vector<Rule> run_rule_search(Transactions data, RuleSearchArguments arguments,
                                  SearchTuning tuning, const StopCheck& stop) {
    TransactionStore matrix =
        TransactionStore::from_rows(std::move(data), arguments.k + 1, tuning.store_options(), stop);
    Measures measures(matrix.n_rows);
    const double threshold = internal_threshold(arguments.measure_type, arguments.m_threshold);

    auto rule_set = SharedRuleSet::make(arguments.q, threshold, true);

    VarnicaSettings settings{
        .required_consequents = std::move(arguments.required_consequents),
        .excluded_consequents = std::move(arguments.excluded_consequents),
        .excluded_attributes = std::move(arguments.excluded_attributes),
        .constraints = std::move(arguments.constraints),
        .consequent_only = std::move(arguments.consequent_only),
        .l_max = arguments.l_max,
        .min_fr = arguments.min_fr,
        .min_cf = arguments.min_cf,
        .threshold = threshold,
        .t_type = arguments.t_type,
        .measure_type = arguments.measure_type,
    };
    VarnicaProblem problem(std::move(matrix), std::move(measures), std::move(rule_set),
                           std::move(settings), tuning);

    // The rules come from the rule set that `evaluate` fills; the solver's own ranking of
    // states only drives its pruning and is dropped unread.
    (void)BestFirstSolver::search(problem, static_cast<std::size_t>(arguments.q), threshold, stop);
    problem.count_memory();

    return take_back(problem.release_rule_set()).into_sorted_rules();
}

std::vector<Rule> find_rules_from_data(Transactions data, RuleSearchArguments arguments,
                                       const StopCheck& stop) {
    return run_rule_search(std::move(data), std::move(arguments), build_tuning, stop);
}

}  // namespace varnica
