// Word-wise kernels over bit columns: population counts and ANDs.
//
// These are the innermost loops of the search. Portable wheels are built for the baseline
// instruction set, which has no popcount instruction on x86-64, so the kernels are compiled
// in several variants and the best one the processor supports is chosen once at load time.
// All variants compute exactly the same counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace varnica::bits {

// Number of set bits of `words`.
std::uint64_t popcount(std::span<const std::uint64_t> words) noexcept;

// popcount(a AND b); a and b have the same length.
std::uint64_t and_popcount(std::span<const std::uint64_t> a,
                           std::span<const std::uint64_t> b) noexcept;
// The same through the word-by-word kernel whatever the processor offers (for tests).
std::uint64_t and_popcount_portable(std::span<const std::uint64_t> a,
                                    std::span<const std::uint64_t> b) noexcept;

// destination = a AND b, returning popcount(destination); all three have the same length.
// `destination` may alias `a`.
std::uint64_t and_into(std::span<std::uint64_t> destination, std::span<const std::uint64_t> a,
                       std::span<const std::uint64_t> b) noexcept;

// destination = a AND b, without the count (cheaper where the count is not needed); all three
// have the same length. `destination` may alias `a`.
void and_words(std::span<std::uint64_t> destination, std::span<const std::uint64_t> a,
               std::span<const std::uint64_t> b) noexcept;

}  // namespace varnica::bits
