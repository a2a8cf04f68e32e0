#include "matrix/bit_ops.hpp"

#include <algorithm>
#include <bit>

#include "platform/search_stats.hpp"

// On x86-64 the baseline instruction set has no popcount instruction, and std::popcount then
// becomes a bit-twiddling sequence several times slower than `popcnt`. GCC's function
// multiversioning compiles each kernel once per listed target and resolves the call through an
// ifunc once, when the library is loaded, so a portable wheel still runs `popcnt` wherever the
// processor has it. Every clone is the same C++ code, so every clone returns the same count.
// Elsewhere (other architectures, or platforms without ifunc) the plain std::popcount build is
// used; there the compiler's baseline already picks the best instruction it may.
// AND + popcount also has an AVX2 version with a different body, resolved the same way (one
// function name, one version per target, the ifunc picks the best the processor supports).
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VARNICA_POPCOUNT_CLONES __attribute__((target_clones("default", "popcnt")))
#define VARNICA_VECTOR_CLONES __attribute__((target_clones("default", "avx2")))
#define VARNICA_MULTIVERSIONED 1
#include <immintrin.h>
#endif
#endif
#ifndef VARNICA_POPCOUNT_CLONES
#define VARNICA_POPCOUNT_CLONES
#define VARNICA_VECTOR_CLONES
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

namespace {

[[gnu::always_inline]] inline std::uint64_t and_popcount_scalar(const std::uint64_t* __restrict wa,
                                                                const std::uint64_t* __restrict wb,
                                                                std::size_t n) noexcept {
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

}  // namespace

namespace detail {

#if defined(VARNICA_MULTIVERSIONED)
__attribute__((target("default"))) std::uint64_t and_popcount_words(
    const std::uint64_t* __restrict wa, const std::uint64_t* __restrict wb,
    std::size_t n) noexcept {
    return and_popcount_scalar(wa, wb, n);
}

__attribute__((target("popcnt"))) std::uint64_t and_popcount_words(
    const std::uint64_t* __restrict wa, const std::uint64_t* __restrict wb,
    std::size_t n) noexcept {
    return and_popcount_scalar(wa, wb, n);
}

// AVX2 has no population count, but a table lookup per half-byte (vpshufb) counts 32 bytes at
// once: twice the rate of popcnt on columns that sit in the caches. Counted byte by byte, it sums
// the bytes of one vector into its four 64-bit lanes.
__attribute__((target("avx2,popcnt"))) inline __m256i lane_counts(__m256i word) noexcept {
    const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
    const __m256i nibble_counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                                   0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_and_si256(word, low_nibbles);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(word, 4), low_nibbles);
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, low),
                                          _mm256_shuffle_epi8(nibble_counts, high));
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// One step of a carry-save adder over bit positions: three words of weight w in, a word of
// weight 2w (the carries, `high`) and one of weight w (the sums, `low`) out.
__attribute__((target("avx2,popcnt"))) inline void carry_save(__m256i& high, __m256i& low,
                                                              __m256i a, __m256i b,
                                                              __m256i c) noexcept {
    const __m256i u = _mm256_xor_si256(a, b);
    high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
    low = _mm256_xor_si256(u, c);
}

__attribute__((target("avx2,popcnt"))) inline __m256i and_load(const std::uint64_t* __restrict wa,
                                                               const std::uint64_t* __restrict wb,
                                                               std::size_t i) noexcept {
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wa + i)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb + i)));
}

// Long columns in blocks of 16 vectors: a tree of carry-save adders (Harley and Seal's method)
// keeps the bits of weights 1, 2, 4 and 8 as running vectors and hands only the block's carries
// of weight 16 to the table count, one count per 16 vectors instead of 16. Every bit of every
// ANDed word enters exactly one adder input, and each adder keeps the sum of its inputs' bits,
// so the weighted total is exactly the number of set bits: the scalar count in any order.
__attribute__((target("avx2,popcnt"))) std::uint64_t and_popcount_words(
    const std::uint64_t* __restrict wa, const std::uint64_t* __restrict wb,
    std::size_t n) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;  // counts of weight 16, then of weight 1
    __m256i ones = zero, twos = zero, fours = zero, eights = zero;
    std::size_t i = 0;
    if (n >= 64) {
        __m256i twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
        for (; i + 64 <= n; i += 64) {
            carry_save(twos_a, ones, ones, and_load(wa, wb, i), and_load(wa, wb, i + 4));
            carry_save(twos_b, ones, ones, and_load(wa, wb, i + 8), and_load(wa, wb, i + 12));
            carry_save(fours_a, twos, twos, twos_a, twos_b);
            carry_save(twos_a, ones, ones, and_load(wa, wb, i + 16), and_load(wa, wb, i + 20));
            carry_save(twos_b, ones, ones, and_load(wa, wb, i + 24), and_load(wa, wb, i + 28));
            carry_save(fours_b, twos, twos, twos_a, twos_b);
            carry_save(eights_a, fours, fours, fours_a, fours_b);
            carry_save(twos_a, ones, ones, and_load(wa, wb, i + 32), and_load(wa, wb, i + 36));
            carry_save(twos_b, ones, ones, and_load(wa, wb, i + 40), and_load(wa, wb, i + 44));
            carry_save(fours_a, twos, twos, twos_a, twos_b);
            carry_save(twos_a, ones, ones, and_load(wa, wb, i + 48), and_load(wa, wb, i + 52));
            carry_save(twos_b, ones, ones, and_load(wa, wb, i + 56), and_load(wa, wb, i + 60));
            carry_save(fours_b, twos, twos, twos_a, twos_b);
            carry_save(eights_b, fours, fours, fours_a, fours_b);
            carry_save(sixteens, eights, eights, eights_a, eights_b);
            total = _mm256_add_epi64(total, lane_counts(sixteens));
        }
        total = _mm256_slli_epi64(total, 4);
        total = _mm256_add_epi64(total, _mm256_slli_epi64(lane_counts(eights), 3));
        total = _mm256_add_epi64(total, _mm256_slli_epi64(lane_counts(fours), 2));
        total = _mm256_add_epi64(total, _mm256_slli_epi64(lane_counts(twos), 1));
        total = _mm256_add_epi64(total, lane_counts(ones));
    }
    for (; i + 4 <= n; i += 4) {
        total = _mm256_add_epi64(total, lane_counts(and_load(wa, wb, i)));
    }
    std::uint64_t count = static_cast<std::uint64_t>(_mm256_extract_epi64(total, 0)) +
                          static_cast<std::uint64_t>(_mm256_extract_epi64(total, 1)) +
                          static_cast<std::uint64_t>(_mm256_extract_epi64(total, 2)) +
                          static_cast<std::uint64_t>(_mm256_extract_epi64(total, 3));
    for (; i < n; ++i) {
        count += static_cast<std::uint64_t>(__builtin_popcountll(wa[i] & wb[i]));
    }
    return count;
}
#else
std::uint64_t and_popcount_words(const std::uint64_t* __restrict wa,
                                 const std::uint64_t* __restrict wb, std::size_t n) noexcept {
    return and_popcount_scalar(wa, wb, n);
}
#endif

}  // namespace detail

std::uint64_t and_popcount(std::span<const std::uint64_t> a,
                           std::span<const std::uint64_t> b) noexcept {
    VARNICA_COUNT(words_anded, a.size());
    return detail::and_popcount_words(a.data(), b.data(), a.size());
}

std::uint64_t and_popcount_portable(std::span<const std::uint64_t> a,
                                    std::span<const std::uint64_t> b) noexcept {
    return and_popcount_scalar(a.data(), b.data(), a.size());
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

// The same AND with no count: loops the compiler vectorises, four words at a time with AVX2.
// The aliased case has a loop of its own, so that both may declare their pointers
// non-aliasing and need no overlap test.
VARNICA_VECTOR_CLONES
void and_words(std::span<std::uint64_t> destination, std::span<const std::uint64_t> a,
               std::span<const std::uint64_t> b) noexcept {
    const std::size_t n = destination.size();
    VARNICA_COUNT(words_anded, n);
    std::uint64_t* __restrict out = destination.data();
    const std::uint64_t* __restrict wb = b.data();
    if (destination.data() == a.data()) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] &= wb[i];
        }
        return;
    }
    const std::uint64_t* __restrict wa = a.data();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = wa[i] & wb[i];
    }
}

}  // namespace varnica::bits
