/*
 * Builds a rule-search problem from transactions and arguments, offers the pair rules, runs the
 * best-first solver and then reads the rules out of the problem's rule set. The problem builder
 * and the threshold conversion are also called by the engine search, which runs its own loop over
 * the same problem. The data and arguments are moved along these steps, so each value needed later
 * is read first.
 */
#include "rules/driver.hpp"

#include <utility>

#include "bnb/solvers/best_first.hpp"
#include "matrix/transaction_store.hpp"
#include "measures/measures.hpp"
#include "rules/rule_set.hpp"
#include "rules/varnica_problem.hpp"

namespace varnica {

VarnicaProblem make_rule_search_problem(Transactions data, RuleSearchArguments arguments,
                                        SearchTuning tuning, const StopCheck& stop) {
    TransactionStore matrix =
        TransactionStore::from_rows(std::move(data), arguments.k + 1, tuning.store_options(), stop);
    // Reads the row count before the return statement moves the matrix away.
    Measures measures(matrix.n_rows);
    const double threshold = rule_search_threshold(arguments);
    return VarnicaProblem(std::move(matrix), std::move(measures),
                          SharedRuleSet::make(arguments.q, threshold, true),
                          std::move(arguments.settings), tuning);
}

// Solver and rule set both start from this value, so they prune from the same cutoff.
double rule_search_threshold(const RuleSearchArguments& arguments) {
    return internal_threshold(arguments.settings.measure_type, arguments.m_threshold);
}

std::vector<Rule> run_rule_search(Transactions data, RuleSearchArguments arguments,
                                  SearchTuning tuning, const StopCheck& stop) {
    // Taken before `arguments` is moved into the problem below.
    const double threshold = rule_search_threshold(arguments);
    const auto q = static_cast<std::size_t>(arguments.q);
    VarnicaProblem problem =
        make_rule_search_problem(std::move(data), std::move(arguments), tuning, stop);

    // The rules come from the rule set that `evaluate` fills; the solver's own ranking of
    // states only drives its pruning and is dropped unread.
    problem.offer_pair_rules_ahead(threshold, stop);
    (void)BestFirstSolver::search(problem, q, threshold, stop);
    problem.count_memory();

    // Empties the problem of its rule set, so this comes last.
    return take_back(problem.release_rule_set()).into_sorted_rules();
}

std::vector<Rule> find_rules_from_data(Transactions data, RuleSearchArguments arguments,
                                       const StopCheck& stop) {
    return run_rule_search(std::move(data), std::move(arguments), build_tuning, stop);
}

}  // namespace varnica
