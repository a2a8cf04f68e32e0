#include "matrix/bit_matrix.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "matrix/bit_ops.hpp"
#include "platform/fatal.hpp"

namespace varnica {

namespace {

// Work between two polls of the stop check: indices entered (a row may hold millions), and
// words zeroed or counted.
constexpr std::size_t kIndicesPerPoll = 4096;
constexpr std::size_t kWordsPerPoll = std::size_t{1} << 20;

void check_attribute(Attribute attribute, std::uint64_t n_cols) {
    if (attribute >= n_cols) {
        fatal("index out of range: attribute " + std::to_string(attribute) + " of " +
              std::to_string(n_cols) + " columns");
    }
}

}  // namespace

BitMatrix BitMatrix::from_rows(Transactions rows, std::uint64_t n_cols, const StopCheck& stop) {
    BitMatrix matrix;
    matrix.n_rows = rows.n_rows();
    matrix.n_cols = n_cols;
    matrix.words_per_column_ =
        static_cast<std::size_t>(matrix.n_rows / 64 + (matrix.n_rows % 64 != 0));

    // A matrix larger than any allocation can hold is exhausted memory, like one that merely
    // does not fit in this machine: both reach Python as MemoryError.
    std::size_t total_words = 0;
    if (__builtin_mul_overflow(matrix.words_per_column_, static_cast<std::size_t>(n_cols),
                               &total_words) ||
        n_cols > std::numeric_limits<std::size_t>::max() ||
        total_words > matrix.words_.max_size() || n_cols > matrix.supports.max_size()) {
        throw std::bad_alloc();
    }
    // Zeroed in slices: a matrix of gigabytes takes a good fraction of a second to clear.
    matrix.words_.reserve(total_words);
    while (matrix.words_.size() < total_words) {
        stop.poll();
        matrix.words_.resize(std::min(total_words, matrix.words_.size() + kWordsPerPoll));
    }

    const std::size_t wpc = matrix.words_per_column_;
    std::uint64_t* words = matrix.words_.data();
    std::size_t until_poll = 0;
    rows.for_each_row([&](std::size_t r, auto row) {
        const std::size_t word = r / 64;
        const std::uint64_t bit = std::uint64_t{1} << (r % 64);
        for (const Attribute attribute : row) {
            if (until_poll-- == 0) {
                stop.poll();
                until_poll = kIndicesPerPoll;
            }
            if (attribute < n_cols) {
                words[static_cast<std::size_t>(attribute) * wpc + word] |= bit;
            }
        }
    });
    // The rows are not needed any more; give their memory back before the counts are taken.
    rows = Transactions();

    matrix.supports.reserve(static_cast<std::size_t>(n_cols));
    const std::size_t columns_per_poll = kWordsPerPoll / std::max<std::size_t>(wpc, 1) + 1;
    for (std::uint64_t a = 0; a < n_cols; ++a) {
        if (a % columns_per_poll == 0) {
            stop.poll();
        }
        matrix.supports.push_back(bits::popcount(
            std::span<const std::uint64_t>(words + static_cast<std::size_t>(a) * wpc, wpc)));
    }
    return matrix;
}

std::span<const std::uint64_t> BitMatrix::column(Attribute attribute) const {
    check_attribute(attribute, n_cols);
    return {words_.data() + static_cast<std::size_t>(attribute) * words_per_column_,
            words_per_column_};
}

std::uint64_t BitMatrix::frequency(std::span<const Attribute> items) const {
    // One or two columns are counted without a scratch vector.
    std::vector<std::uint64_t> scratch(items.size() > 2 ? words_per_column_ : 0);
    return frequency(items, scratch);
}

// Counts the rows of the intersection of the listed columns. One and two columns are counted
// straight from the matrix; longer lists AND into `scratch`. Every index is checked before any
// work, and the loop stops once the running intersection is empty: every further AND would
// leave it empty, so the count (0) is the same as the full loop's.
std::uint64_t BitMatrix::frequency(std::span<const Attribute> items,
                                   std::span<std::uint64_t> scratch) const {
    if (items.empty()) {
        return n_rows;
    }
    for (const Attribute attribute : items) {
        check_attribute(attribute, n_cols);
    }
    const auto column_of = [this](Attribute attribute) {
        return std::span<const std::uint64_t>(
            words_.data() + static_cast<std::size_t>(attribute) * words_per_column_,
            words_per_column_);
    };
    if (items.size() == 1) {
        return supports[static_cast<std::size_t>(items[0])];
    }
    if (items.size() == 2) {
        return bits::and_popcount(column_of(items[0]), column_of(items[1]));
    }
    if (scratch.size() < words_per_column_) {
        fatal("index out of range: the scratch holds " + std::to_string(scratch.size()) +
              " words but a column has " + std::to_string(words_per_column_));
    }
    const std::span<std::uint64_t> running = scratch.first(words_per_column_);
    std::uint64_t count = bits::and_into(running, column_of(items[0]), column_of(items[1]));
    for (std::size_t i = 2; i + 1 < items.size() && count != 0; ++i) {
        count = bits::and_into(running, running, column_of(items[i]));
    }
    if (count == 0) {
        return 0;
    }
    return bits::and_popcount(running, column_of(items.back()));
}

}  // namespace varnica
