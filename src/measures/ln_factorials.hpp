// ln(i!) for i = 0..n without a table of n + 1 doubles: the state of the compensated running
// sum every kBlock entries, from which any block of entries is recomputed to the same bits.
//
// The table of a search is the running sum of ln i with Neumaier's compensation, entry i being
// s + c after the i-th addition. The sum is deterministic, so continuing it from a kept state
// (s, c) gives the very entries the one pass gives: a checkpoint every 4096 entries (16 bytes per
// 4096 rows) stands for the whole table, and a lookup recomputes at most one block of logarithms.
// Searches whose data lives elsewhere hold these instead of the full table (Measures recomputes
// the full table from them up to a size), so that what they keep does not grow with the rows
// beyond the checkpoints. Blocks recomputed are kept in a small
// cache per thread (LnFactorialBlockCache, 4 MiB), which the lookups of one table share and which
// never serves the blocks of another table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnica {

// The running sum of ln i with Neumaier's compensation: c carries the low part each addition
// loses, so every value stays within about one unit in the last place of the exact sum.
struct CompensatedSum {
    double s = 0.0;
    double c = 0.0;

    void add(double x) noexcept;
    double value() const noexcept { return s + c; }
};

class LnFactorialCheckpoints;

// A thread's recomputed blocks, each tagged with its table and block number: kSets sets of
// kWays blocks, a block in the set of its number, the least recently used one replaced. A Fisher
// tail reads at most four moving blocks, and a set holds eight, so no lookup pattern of one tail
// evicts a block it still reads.
struct LnFactorialBlockCache {
    static constexpr std::size_t kSets = 16;
    static constexpr std::size_t kWays = 8;  // 128 blocks: 4 MiB of entries
    struct Tag {
        std::uint64_t table = 0;  // 0: empty
        std::uint64_t block = 0;
        std::uint64_t used = 0;  // the clock at the last lookup
    };
    std::array<Tag, kSets * kWays> tags{};
    std::uint64_t clock = 0;
    std::vector<double> values;  // kSets * kWays blocks, allocated on first use
};

class LnFactorialCheckpoints {
  public:
    static constexpr unsigned kBlockBits = 12;
    static constexpr std::uint64_t kBlock = std::uint64_t{1} << kBlockBits;

    // One pass of the sum up to n.
    explicit LnFactorialCheckpoints(std::uint64_t n);
    // The checkpoints of `states()` for n, as another table gave them.
    LnFactorialCheckpoints(std::uint64_t n, std::vector<CompensatedSum> states);

    std::uint64_t n() const noexcept { return n_; }
    // The sum's state at entries 0, kBlock, 2 kBlock, ... up to n.
    std::span<const CompensatedSum> states() const noexcept { return states_; }
    // The number of checkpoints a table of n entries keeps.
    static std::size_t state_count(std::uint64_t n) noexcept {
        return static_cast<std::size_t>(n >> kBlockBits) + 1;
    }

    // Entries block * kBlock .. min(block * kBlock + kBlock - 1, n) into `out` from its start.
    void fill_block(std::uint64_t block, std::span<double> out) const;

    // ln(i!) for i <= n, from this thread's cache of blocks (a fatal failure past n).
    double at(std::uint64_t i) const;

    // The same for a run of lookups: the thread's cache found once. Valid on the thread that
    // made it, while the table lives.
    class Reader {
      public:
        explicit Reader(const LnFactorialCheckpoints& table);
        // i <= n, unchecked.
        double operator[](std::uint64_t i) const {
            const std::uint64_t block = i >> kBlockBits;
            const std::size_t first =
                static_cast<std::size_t>(block % LnFactorialBlockCache::kSets) *
                LnFactorialBlockCache::kWays;
            std::size_t slot = first;
            for (; slot < first + LnFactorialBlockCache::kWays; ++slot) {
                const LnFactorialBlockCache::Tag& tag = cache_.tags[slot];
                if (tag.block == block && tag.table == table_.id_) {
                    break;
                }
            }
            if (slot == first + LnFactorialBlockCache::kWays) {
                slot = load(first, block);
            }
            cache_.tags[slot].used = ++cache_.clock;
            return cache_.values[slot * kBlock + static_cast<std::size_t>(i & (kBlock - 1))];
        }
        std::uint64_t size() const noexcept { return table_.n_ + 1; }

      private:
        // The slot of the set starting at `first` that now holds `block`.
        std::size_t load(std::size_t first, std::uint64_t block) const;

        const LnFactorialCheckpoints& table_;
        LnFactorialBlockCache& cache_;
    };

  private:
    std::uint64_t n_ = 0;
    std::uint64_t id_ = 0;  // unique per table made, so that a cache never mixes tables
    std::vector<CompensatedSum> states_;
};

}  // namespace varnica
