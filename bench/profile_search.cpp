// Profiles one rule search on a FIMI file: wall time, and in a counting build the work done.
//
// Usage: profile_search FILE [l_max [q [repeats [t_type]]]]
// FILE holds one row per line of whitespace-separated attribute ids (gzip when it ends in
// .gz); ids are used as read and k is the largest. The search is find_rules_from_data's with
// q = 100, t_type = 1 and every other argument at its default. Built by bench/build_profile.sh in
// three flavours: fast, reference (the whole reference search) and counting (fast plus the
// counters of platform/search_stats.hpp, which cost a little time, so its seconds are not the
// fast ones).
// Prints one line of key=value fields.
//
// `profile_search --phases N` instead makes one transaction of the ids 0..N-1 (k = N - 1, the
// search's defaults) and reports the resident memory of each step of the rule search as the
// driver takes it, in bytes per id: the converted row, the transaction store built from it, the
// search problem over the store, the roots alone, and the solver's whole search (roots, open
// list, memos). Each step's figure is its high-water mark above the resident size before it.
#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fstream>
#include "bnb/solvers/best_first.hpp"
#include "matrix/transaction_store.hpp"
#include "matrix/transactions.hpp"
#include "platform/search_stats.hpp"
#include "rules/driver.hpp"
#include "rules/engine_search.hpp"
#include "rules/rule_set.hpp"
#include "rules/varnica_problem.hpp"

namespace {

struct PipeCloser {
    bool is_pipe;
    void operator()(std::FILE* f) const {
        if (is_pipe) {
            pclose(f);
        } else {
            std::fclose(f);
        }
    }
};

varnica::Transactions load_fimi(const std::string& path, std::uint64_t& largest) {
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    std::FILE* raw =
        gz ? popen(("gzip -dc '" + path + "'").c_str(), "r") : std::fopen(path.c_str(), "r");
    if (raw == nullptr) {
        std::cerr << "cannot open " << path << "\n";
        std::exit(2);
    }
    const std::unique_ptr<std::FILE, PipeCloser> file(raw, PipeCloser{gz});
    varnica::Transactions rows;
    largest = 0;
    std::uint64_t value = 0;
    bool in_number = false;
    bool row_open = false;
    for (int ch = std::fgetc(raw);; ch = std::fgetc(raw)) {
        if (ch >= '0' && ch <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(ch - '0');
            in_number = true;
            row_open = true;
            continue;
        }
        if (in_number) {
            rows.push_item(value);
            largest = std::max(largest, value);
            value = 0;
            in_number = false;
        }
        if (ch == '\n' || ch == EOF) {
            if (row_open) {
                rows.end_row();
            }
            row_open = false;
            if (ch == EOF) {
                break;
            }
        }
    }
    return rows;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// Starts a new high-water mark at the resident size; the resident size now, in kB.
long reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS");
}

int profile_phases(std::uint64_t n) {
    const auto per_id = [n](long kb) { return static_cast<double>(kb) * 1024.0 / n; };
    std::printf("ids=%llu", static_cast<unsigned long long>(n));
    const auto report = [&](const char* phase, long before) {
        const long peak = status_kb("VmHWM") - before;
        const long held = status_kb("VmRSS") - before;
        std::printf(" %s_peak=%.1f %s_held=%.1f", phase, per_id(peak), phase, per_id(held));
    };
    varnica::RuleSearchArguments arguments;
    arguments.k = n - 1;
    long before = reset_peak();
    varnica::Transactions data;
    data.reserve_items(n);
    for (std::uint64_t a = 0; a < n; ++a) {
        data.push_item(a);
    }
    data.end_row();
    report("row", before);
    before = reset_peak();
    const varnica::SearchTuning tuning = varnica::build_tuning;
    varnica::TransactionStore store = varnica::TransactionStore::from_rows(
        std::move(data), arguments.k + 1, tuning.store_options());
    report("store", before);
    before = reset_peak();
    const double threshold = varnica::rule_search_threshold(arguments);
    varnica::Measures measures(store.n_rows);
    varnica::VarnicaProblem problem(std::move(store), std::move(measures),
                                    varnica::SharedRuleSet::make(arguments.q, threshold, true),
                                    arguments.settings, tuning);
    report("problem", before);
    before = reset_peak();
    {
        const std::vector<varnica::VarnicaState> roots = problem.initial_states();
        report("roots", before);
        std::printf(" roots=%zu", roots.size());
    }
    before = reset_peak();
    (void)varnica::BestFirstSolver::search(problem, arguments.q, threshold);
    report("search", before);
    const std::vector<varnica::Rule> rules =
        varnica::take_back(problem.release_rule_set()).into_sorted_rules();
    std::printf(" rules=%zu\n", rules.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--phases") == 0) {
        return profile_phases(std::strtoull(argv[2], nullptr, 10));
    }
    if (argc < 2) {
        std::cerr << "usage: profile_search FILE [l_max [q [repeats [t_type [threads "
                     "[cached|all|all-untested]]]]]]\n";
        return 2;
    }
    const std::string path = argv[1];
    const std::uint64_t l_max = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3;
    const std::uint64_t q = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 1;
    const auto t_type = static_cast<std::uint8_t>(argc > 5 ? std::atoi(argv[5]) : 1);
    // With a thread count, the engine's search (bit-identical rules) instead of the driver's.
    const std::size_t threads = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 0;
    // Which generalisations a rule is tested against (the engine's search only); "all-untested"
    // without testing the order-free bound's terms against them.
    const std::string generalisations = argc > 7 ? argv[7] : "cached";
    varnica::SearchTuning tuning = varnica::build_tuning;
    tuning.generalisation_bound = generalisations != "all-untested";

    std::uint64_t largest = 0;
    const varnica::Transactions data = load_fimi(path, largest);

    double best_seconds = 1e300;
    std::vector<varnica::Rule> rules;
    for (int r = 0; r < std::max(repeats, 1); ++r) {
        varnica::search_stats_reset();
        varnica::RuleSearchArguments arguments;
        arguments.k = largest;
        arguments.q = q;
        arguments.settings.l_max = l_max;
        arguments.settings.t_type = varnica::rule_type_from_code(t_type);
        arguments.settings.generalisations = generalisations == "cached"
                                                 ? varnica::Generalisations::cached
                                                 : varnica::Generalisations::all;
        varnica::Transactions copy = data;
        const auto start = std::chrono::steady_clock::now();
        if (threads == 0) {
            rules = varnica::find_rules_from_data(std::move(copy), std::move(arguments));
        } else {
            varnica::EngineControl control;
            rules = varnica::run_engine_search(std::move(copy), std::move(arguments), threads,
                                               control, tuning)
                        .rules;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best_seconds = std::min(best_seconds, took.count());
    }
    std::uint64_t digest = 1469598103934665603ULL;  // FNV-1a over the rules' bits
    const auto mix = [&](std::uint64_t v) {
        for (int b = 0; b < 8; ++b) {
            digest = (digest ^ ((v >> (8 * b)) & 0xff)) * 1099511628211ULL;
        }
    };
    for (const varnica::Rule& rule : rules) {
        for (const varnica::Attribute a : rule.antecedent) {
            mix(a);
        }
        mix(rule.consequent);
        mix(rule.is_negative ? 1 : 0);
        std::uint64_t bits = 0;
        static_assert(sizeof bits == sizeof rule.measure_value);
        std::memcpy(&bits, &rule.measure_value, sizeof bits);
        mix(bits);
        mix(rule.frequency_x);
        mix(rule.frequency_xa);
    }

    std::printf(
        "file=%s rows=%zu k=%llu l_max=%llu q=%llu t_type=%d seconds=%.4f rules=%zu digest=%016llx",
        path.c_str(), data.n_rows(), static_cast<unsigned long long>(largest),
        static_cast<unsigned long long>(l_max), static_cast<unsigned long long>(q), int{t_type},
        best_seconds, rules.size(), static_cast<unsigned long long>(digest));
#if defined(VARNICA_SEARCH_STATS) && VARNICA_SEARCH_STATS
    const varnica::SearchStats& s = varnica::search_stats;
    std::printf(
        " expanded=%llu children=%llu bounds=%llu words_anded=%llu words_popcounted=%llu "
        "rows_listed=%llu measures=%llu fisher_terms=%llu fisher_exps=%llu offered=%llu "
        "antecedent_counts=%llu "
        "t_evaluate=%.4f t_branch=%.4f t_bound=%.4f "
        "queue_peak_nodes=%llu queue_bytes=%llu matrix_bytes=%llu row_list_bytes=%llu "
        "cache_bytes=%llu antecedent_memo_bytes=%llu other_memo_bytes=%llu",
        static_cast<unsigned long long>(s.expanded_states),
        static_cast<unsigned long long>(s.children_made),
        static_cast<unsigned long long>(s.bounds_computed),
        static_cast<unsigned long long>(s.words_anded),
        static_cast<unsigned long long>(s.words_popcounted),
        static_cast<unsigned long long>(s.rows_listed), static_cast<unsigned long long>(s.measures),
        static_cast<unsigned long long>(s.fisher_terms),
        static_cast<unsigned long long>(s.fisher_exps),
        static_cast<unsigned long long>(s.rules_offered),
        static_cast<unsigned long long>(s.antecedent_counts), s.seconds_evaluate, s.seconds_branch,
        s.seconds_bound, static_cast<unsigned long long>(s.queue_peak_nodes),
        static_cast<unsigned long long>(s.queue_bytes),
        static_cast<unsigned long long>(s.matrix_bytes),
        static_cast<unsigned long long>(s.row_list_bytes),
        static_cast<unsigned long long>(s.cache_bytes),
        static_cast<unsigned long long>(s.antecedent_memo_bytes),
        static_cast<unsigned long long>(s.other_memo_bytes));
#endif
    // The whole process at its largest: the data as read, its copy and the search.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(" max_rss_kb=%ld", usage.ru_maxrss);
    std::printf("\n");
    return 0;
}
