// Micro-benchmark of this machine's streaming AND + popcount rate over bit columns.
//
// The rule search spends its time counting rows: the population count of the AND of bit
// columns, ⌈rows/64⌉ 64-bit words each. This program measures how many such words per second
// the processor sustains, in two regimes: columns far larger than every cache (the rate the
// memory system allows, what large datasets see) and columns that fit in the L2 cache (the
// rate of the instructions themselves). It times three kernels,
//   popcount(a)            one column read,
//   and_popcount(a, b)     two columns read,
//   and_into(d, a, b)      two columns read, one written (the scratch of an itemset frequency),
// in up to three builds: this project's kernels from src/matrix/bit_ops.cpp (when compiled with
// VARNICA_BENCH_PROJECT_KERNELS, as bench/run_bandwidth.py does), and a self-contained copy
// built with and without the popcnt instruction (x86-64), to show what choosing it buys.
//
// Output: one line per measurement,
//   kernels=<set> kernel=<name> regime=<large|l2> words=<column words> ns_per_word=<x> gbps=<y>
// where ns_per_word is the time per 64-bit word position (per word of each column) and gbps the
// bytes read plus written per second, in units of 10^9. Each figure is the best of several
// trials of at least ~50 ms each. Usage: bandwidth [large_words [l2_words]].
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#ifdef VARNICA_BENCH_PROJECT_KERNELS
#include "matrix/bit_ops.hpp"
#endif

namespace {

using Words = std::vector<std::uint64_t>;

// Self-contained kernels: the same four-accumulator loops as the project's, written once and
// inlined into two wrappers, one built for the popcnt instruction and one for the baseline
// instruction set (an always-inline body takes on its caller's target). The wrappers are
// noinline so that each pass stays an opaque call and the compiler cannot fold repeated passes
// over unchanged columns into one.
[[gnu::always_inline]] inline std::uint64_t popcount_body(std::span<const std::uint64_t> w) {
    std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    std::size_t i = 0;
    for (; i + 4 <= w.size(); i += 4) {
        c0 += static_cast<std::uint64_t>(std::popcount(w[i]));
        c1 += static_cast<std::uint64_t>(std::popcount(w[i + 1]));
        c2 += static_cast<std::uint64_t>(std::popcount(w[i + 2]));
        c3 += static_cast<std::uint64_t>(std::popcount(w[i + 3]));
    }
    for (; i < w.size(); ++i) {
        c0 += static_cast<std::uint64_t>(std::popcount(w[i]));
    }
    return (c0 + c1) + (c2 + c3);
}

[[gnu::always_inline]] inline std::uint64_t and_popcount_body(std::span<const std::uint64_t> a,
                                                              std::span<const std::uint64_t> b) {
    std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    std::size_t i = 0;
    for (; i + 4 <= a.size(); i += 4) {
        c0 += static_cast<std::uint64_t>(std::popcount(a[i] & b[i]));
        c1 += static_cast<std::uint64_t>(std::popcount(a[i + 1] & b[i + 1]));
        c2 += static_cast<std::uint64_t>(std::popcount(a[i + 2] & b[i + 2]));
        c3 += static_cast<std::uint64_t>(std::popcount(a[i + 3] & b[i + 3]));
    }
    for (; i < a.size(); ++i) {
        c0 += static_cast<std::uint64_t>(std::popcount(a[i] & b[i]));
    }
    return (c0 + c1) + (c2 + c3);
}

[[gnu::always_inline]] inline std::uint64_t and_into_body(std::span<std::uint64_t> d,
                                                          std::span<const std::uint64_t> a,
                                                          std::span<const std::uint64_t> b) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const std::uint64_t word = a[i] & b[i];
        d[i] = word;
        count += static_cast<std::uint64_t>(std::popcount(word));
    }
    return count;
}

[[gnu::noinline, gnu::target("popcnt")]] std::uint64_t popcount_popcnt(
    std::span<const std::uint64_t> w) {
    return popcount_body(w);
}
[[gnu::noinline, gnu::target("popcnt")]] std::uint64_t and_popcount_popcnt(
    std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return and_popcount_body(a, b);
}
[[gnu::noinline, gnu::target("popcnt")]] std::uint64_t and_into_popcnt(
    std::span<std::uint64_t> d, std::span<const std::uint64_t> a,
    std::span<const std::uint64_t> b) {
    return and_into_body(d, a, b);
}
[[gnu::noinline]] std::uint64_t popcount_baseline(std::span<const std::uint64_t> w) {
    return popcount_body(w);
}
[[gnu::noinline]] std::uint64_t and_popcount_baseline(std::span<const std::uint64_t> a,
                                                      std::span<const std::uint64_t> b) {
    return and_popcount_body(a, b);
}
[[gnu::noinline]] std::uint64_t and_into_baseline(std::span<std::uint64_t> d,
                                                  std::span<const std::uint64_t> a,
                                                  std::span<const std::uint64_t> b) {
    return and_into_body(d, a, b);
}

struct KernelSet {
    const char* name;
    std::uint64_t (*popcount)(std::span<const std::uint64_t>);
    std::uint64_t (*and_popcount)(std::span<const std::uint64_t>, std::span<const std::uint64_t>);
    std::uint64_t (*and_into)(std::span<std::uint64_t>, std::span<const std::uint64_t>,
                              std::span<const std::uint64_t>);
};

#ifdef VARNICA_BENCH_PROJECT_KERNELS
std::uint64_t project_popcount(std::span<const std::uint64_t> w) {
    return varnica::bits::popcount(w);
}
std::uint64_t project_and_popcount(std::span<const std::uint64_t> a,
                                   std::span<const std::uint64_t> b) {
    return varnica::bits::and_popcount(a, b);
}
std::uint64_t project_and_into(std::span<std::uint64_t> d, std::span<const std::uint64_t> a,
                               std::span<const std::uint64_t> b) {
    return varnica::bits::and_into(d, a, b);
}
#endif

Words random_column(std::size_t n_words, std::uint64_t seed) {
    Words column(n_words);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (auto& word : column) {  // xorshift64*: every page is written before timing starts
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        word = state * 0x2545F4914F6CDD1DULL;
    }
    return column;
}

volatile std::uint64_t sink;

// Best time per pass, in seconds, of `pass` over several trials of at least ~50 ms each.
template <typename Pass>
double best_seconds_per_pass(Pass pass, std::size_t n_words) {
    using Clock = std::chrono::steady_clock;
    // Passes per trial: enough for ~50 ms at 1 ns per word, at least one.
    const std::size_t passes =
        std::max<std::size_t>(1, 50'000'000 / std::max<std::size_t>(1, n_words));
    double best = 1e300;
    std::uint64_t total = 0;
    for (int trial = 0; trial < 7; ++trial) {
        const auto start = Clock::now();
        for (std::size_t p = 0; p < passes; ++p) {
            total += pass();
            __asm__ __volatile__("" ::: "memory");
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::min(best, elapsed / static_cast<double>(passes));
    }
    sink = total;
    return best;
}

void measure(const KernelSet& kernels, const char* regime, std::size_t n_words) {
    const Words a = random_column(n_words, 1);
    const Words b = random_column(n_words, 2);
    Words d = random_column(n_words, 3);
    struct Case {
        const char* name;
        double bytes_per_word;
        double seconds;
    };
    const Case cases[] = {
        {"popcount", 8.0, best_seconds_per_pass([&] { return kernels.popcount(a); }, n_words)},
        {"and_popcount", 16.0,
         best_seconds_per_pass([&] { return kernels.and_popcount(a, b); }, n_words)},
        {"and_into", 24.0,
         best_seconds_per_pass([&] { return kernels.and_into(d, a, b); }, n_words)},
    };
    for (const Case& c : cases) {
        const double words = static_cast<double>(n_words);
        std::printf("kernels=%s kernel=%s regime=%s words=%zu ns_per_word=%.4f gbps=%.2f\n",
                    kernels.name, c.name, regime, n_words, c.seconds / words * 1e9,
                    words * c.bytes_per_word / c.seconds / 1e9);
        std::fflush(stdout);
    }
}

std::size_t l2_bytes() {
#ifdef _SC_LEVEL2_CACHE_SIZE
    const long size = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (size > 0)
        return static_cast<std::size_t>(size);
#endif
    return 256 * 1024;
}

}  // namespace

int main(int argc, char** argv) {
    // Large: 64 MiB per column, three columns far beyond a 32 MiB L3. L2: three columns that
    // together fill at most three quarters of the L2 cache (and exceed a typical L1).
    const std::size_t large_words = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (8u << 20);
    const std::size_t l2_words = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : l2_bytes() / 32;
    std::printf("l2_bytes=%zu large_words=%zu l2_words=%zu\n", l2_bytes(), large_words, l2_words);

    std::vector<KernelSet> sets;
#ifdef VARNICA_BENCH_PROJECT_KERNELS
    sets.push_back({"project", project_popcount, project_and_popcount, project_and_into});
#endif
    sets.push_back({"self-popcnt", popcount_popcnt, and_popcount_popcnt, and_into_popcnt});
    sets.push_back({"self-baseline", popcount_baseline, and_popcount_baseline, and_into_baseline});
    for (const KernelSet& kernels : sets) {
        measure(kernels, "large", large_words);
        measure(kernels, "l2", l2_words);
    }
    return 0;
}
