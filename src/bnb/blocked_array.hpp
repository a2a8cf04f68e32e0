// A growable array kept in blocks of fixed size, for the open list's large arrays.
//
// A vector that grows by doubling holds up to half again its size in spare room, and while it
// grows the old and the new array are both alive: for an open list of hundreds of millions of
// bytes that is the difference between fitting and not. Here the room tracks the size to
// within one block (and one spare block, so that a list that hovers at a block's edge does not
// allocate and free a block at every step), and growing never copies an element. Indexing
// costs a shift and a mask more than a vector's.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace varnica {

template <class T, std::size_t BlockShift = 12>
class BlockedArray {
  public:
    static constexpr std::size_t kBlockSize = std::size_t{1} << BlockShift;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Elements that fit in the blocks held, the spare one included.
    std::size_t capacity() const noexcept { return blocks_.size() * kBlockSize; }
    // Bytes of the blocks and of the table of blocks.
    std::size_t bytes() const noexcept {
        return capacity() * sizeof(T) + blocks_.capacity() * sizeof(std::vector<T>);
    }

    // Room for the table of blocks only: the blocks themselves come as they fill.
    void reserve(std::size_t elements) {
        blocks_.reserve((elements + kBlockSize - 1) >> BlockShift);
    }

    T& operator[](std::size_t i) noexcept { return blocks_[i >> BlockShift][i & kMask]; }
    const T& operator[](std::size_t i) const noexcept {
        return blocks_[i >> BlockShift][i & kMask];
    }
    T& back() noexcept { return (*this)[size_ - 1]; }

    void push_back(T value) {
        const std::size_t block = size_ >> BlockShift;
        if (block == blocks_.size()) {
            blocks_.emplace_back();
            blocks_.back().reserve(kBlockSize);
        }
        blocks_[block].push_back(std::move(value));
        ++size_;
    }

    void pop_back() noexcept {
        --size_;
        const std::size_t block = size_ >> BlockShift;
        blocks_[block].pop_back();
        // Keeps the block just emptied as the spare one, releasing the one after it.
        if (blocks_[block].empty() && block + 2 == blocks_.size()) {
            blocks_.pop_back();
        }
    }

  private:
    static constexpr std::size_t kMask = kBlockSize - 1;

    // Each block reserved to exactly kBlockSize elements and never grown past it, so that
    // its elements stay where they are.
    std::vector<std::vector<T>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace varnica
