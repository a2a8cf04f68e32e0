#include "matrix/bit_ops.hpp"

#include <bit>

#include "rules/search_stats.hpp"

// On x86-64 the baseline instruction set has no popcount instruction, and std::popcount then
// becomes a bit-twiddling sequence several times slower than `popcnt`. GCC's function
// multiversioning compiles each kernel once per listed target and resolves the call through an
// ifunc once, when the library is loaded, so a portable wheel still runs `popcnt` wherever the
// processor has it. Every clone is the same C++ code, so every clone returns the same count.
// Elsewhere (other architectures, or platforms without ifunc) the plain std::popcount build is
// used; there the compiler's baseline already picks the best instruction it may.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VARNICA_POPCOUNT_CLONES __attribute__((target_clones("default", "popcnt")))
#endif
#endif
#ifndef VARNICA_POPCOUNT_CLONES
#define VARNICA_POPCOUNT_CLONES
#endif

namespace varnica::bits {

// Four independent running counts let consecutive popcnt instructions overlap instead of
// waiting on one another through a single accumulator; integer sums are exact in any order.
VARNICA_POPCOUNT_CLONES
std::uint64_t popcount(std::span<const std::uint64_t> words) noexcept {
    const std::uint64_t* w = words.data();
    const std::size_t n = words.size();
    VARNICA_COUNT(words_popcounted, n);
    std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        c0 += static_cast<std::uint64_t>(std::popcount(w[i]));
        c1 += static_cast<std::uint64_t>(std::popcount(w[i + 1]));
        c2 += static_cast<std::uint64_t>(std::popcount(w[i + 2]));
        c3 += static_cast<std::uint64_t>(std::popcount(w[i + 3]));
    }
    for (; i < n; ++i) {
        c0 += static_cast<std::uint64_t>(std::popcount(w[i]));
    }
    return (c0 + c1) + (c2 + c3);
}

VARNICA_POPCOUNT_CLONES
std::uint64_t and_popcount(std::span<const std::uint64_t> a,
                           std::span<const std::uint64_t> b) noexcept {
    const std::uint64_t* __restrict wa = a.data();
    const std::uint64_t* __restrict wb = b.data();
    const std::size_t n = a.size();
    VARNICA_COUNT(words_anded, n);
    std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        c0 += static_cast<std::uint64_t>(std::popcount(wa[i] & wb[i]));
        c1 += static_cast<std::uint64_t>(std::popcount(wa[i + 1] & wb[i + 1]));
        c2 += static_cast<std::uint64_t>(std::popcount(wa[i + 2] & wb[i + 2]));
        c3 += static_cast<std::uint64_t>(std::popcount(wa[i + 3] & wb[i + 3]));
    }
    for (; i < n; ++i) {
        c0 += static_cast<std::uint64_t>(std::popcount(wa[i] & wb[i]));
    }
    return (c0 + c1) + (c2 + c3);
}

// `destination` may alias `a` (the running intersection ANDed with one more column), so no
// pointer is declared non-aliasing; word i is read before it is written, which keeps the
// aliased case exact.
VARNICA_POPCOUNT_CLONES
std::uint64_t and_into(std::span<std::uint64_t> destination, std::span<const std::uint64_t> a,
                       std::span<const std::uint64_t> b) noexcept {
    std::uint64_t* out = destination.data();
    const std::uint64_t* wa = a.data();
    const std::uint64_t* wb = b.data();
    const std::size_t n = destination.size();
    VARNICA_COUNT(words_anded, n);
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t word = wa[i] & wb[i];
        out[i] = word;
        count += static_cast<std::uint64_t>(std::popcount(word));
    }
    return count;
}

}  // namespace varnica::bits
