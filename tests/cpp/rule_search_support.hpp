// What the tests of the rule search's units share: small data sets, a problem built over them,
// brute-force counting, and the rules a problem's rule set holds, as text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "rules/varnica_problem.hpp"

namespace varnica::search_test {

using Rows = std::vector<std::vector<Attribute>>;

// Values are better the smaller they are, so as a starting threshold this turns no rule away.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Builds the whole chain from rows to store to problem. `n_cols` is given rather than derived from
// the rows, so a test can have attributes that no row contains. The rule set is made here and
// reached afterwards through `rule_set()`.
inline VarnicaProblem make_problem(const Rows& rows, std::uint64_t n_cols, VarnicaSettings settings,
                                   SearchTuning tuning = SearchTuning::fast(),
                                   double rule_set_threshold = kInfinity) {
    Transactions data;
    for (const auto& row : rows) {
        data.add_row(row);
    }
    TransactionStore matrix =
        TransactionStore::from_rows(std::move(data), n_cols, tuning.store_options());
    // Reads the row count while `matrix` still holds its data; the return statement moves the
    // store away.
    Measures measures(matrix.n_rows);
    // The problem can't be copied or moved, so it must be built directly in the return statement;
    // a named local would not compile.
    return VarnicaProblem(std::move(matrix), std::move(measures),
                          SharedRuleSet::make(1000, rule_set_threshold, true), std::move(settings),
                          tuning);
}

inline VarnicaSettings defaults() {
    return VarnicaSettings{};
}

inline VarnicaSettings with(std::uint64_t l_max, std::uint64_t min_fr) {
    VarnicaSettings settings;
    settings.l_max = l_max;
    settings.min_fr = min_fr;
    return settings;
}

// The rules the rule set holds, best first.
inline std::vector<Rule> retained(const VarnicaProblem& problem) {
    std::vector<RuleEntry> entries;
    {
        // The entries are copied under the lock, and the inner scope releases it before the
        // sorting starts.
        auto guard = (*problem.rule_set()).lock();
        entries.assign(guard->entries().begin(), guard->entries().end());
    }
    std::sort(entries.begin(), entries.end(),
              [](const RuleEntry& p, const RuleEntry& q) { return compare_entries(p, q) < 0; });
    std::vector<Rule> rules;
    // Moving is harmless to the rule set, since `entries` is a local copy.
    for (RuleEntry& entry : entries) {
        rules.push_back(std::move(entry.rule));
    }
    return rules;
}

// A negative rule with antecedent 0, 2 and consequent 3 gives "[0,2]->!3 ". The space follows the
// last rule too, so expected strings must end with it; no rules give an empty string.
inline std::string names(const std::vector<Rule>& rules) {
    std::ostringstream text;
    for (const Rule& rule : rules) {
        text << "[";
        for (std::size_t i = 0; i < rule.antecedent.size(); ++i) {
            text << (i != 0 ? "," : "") << rule.antecedent[i];
        }
        text << "]->" << (rule.is_negative ? "!" : "") << rule.consequent << " ";
    }
    return text.str();
}

inline std::vector<std::vector<Attribute>> items_of(const std::vector<VarnicaState>& states) {
    std::vector<std::vector<Attribute>> items;
    for (const VarnicaState& state : states) {
        items.push_back(state.items.to_vector());
    }
    return items;
}

// Scans each row linearly, so rows need not be sorted and a repeated attribute counts once. Empty
// `items` match every row.
inline std::uint64_t count_rows(const Rows& rows, const std::vector<Attribute>& items) {
    std::uint64_t count = 0;
    for (const auto& row : rows) {
        bool all = true;
        for (const Attribute item : items) {
            all = all && std::find(row.begin(), row.end(), item) != row.end();
        }
        count += all ? 1 : 0;
    }
    return count;
}

// The frequency comes from the brute-force count, independent of the problem's own counter.
inline VarnicaState state_of(const Rows& rows, std::vector<Attribute> items) {
    const std::uint64_t frequency = count_rows(rows, items);
    return VarnicaState{Itemset(items), frequency};
}

// `n_rows` rows in which each listed attribute fills a block of consecutive rows.
struct Block {
    Attribute attribute;
    std::size_t first;
    std::size_t count;
};

// With 4 rows, blocks {0, 0, 2} and {1, 1, 2} give {0}, {0,1}, {1} and {}. Attributes enter a row
// in the order the blocks are listed, and a block running past the last row throws from `at`.
inline Rows blocks(std::size_t n_rows, std::initializer_list<Block> filled) {
    Rows rows(n_rows);
    for (const Block& block : filled) {
        for (std::size_t r = block.first; r < block.first + block.count; ++r) {
            rows.at(r).push_back(block.attribute);
        }
    }
    return rows;
}

// The counting tunings that the tests of branching run under, named for the test list.
constexpr SearchTuning kByRows{.child_counting = ChildCounting::by_rows, .prefetch_cache = false};
constexpr SearchTuning kByColumns{.child_counting = ChildCounting::by_columns,
                                  .prefetch_cache = false};

inline std::string tuning_name(const SearchTuning& tuning) {
    // Tested first, so such a tuning is named "reference" whatever its child counting.
    if (!tuning.incremental_frequency) {
        return "reference";
    }
    switch (tuning.child_counting) {
        case ChildCounting::by_rows:
            return "by_rows";
        case ChildCounting::by_columns:
            return "by_columns";
        default:
            return "fast";
    }
}

}  // namespace varnica::search_test
