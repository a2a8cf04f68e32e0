// A reference-counted shared owner that can be taken back as sole owner.
//
// The rule set and the solver's result collector are reached through shared handles while a
// search runs, and are dismantled by their creator afterwards. Taking a value back must be
// one atomic decision: the holder count goes from 1 to 0 in a single compare-and-exchange, so
// a value is never taken while another handle could still reach it. The standard shared
// pointer cannot make that decision (its count offers no compare-and-exchange), so it serves
// here only to release the storage; the count that decides is our own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace varnica {

template <class T>
class SharedOwner {
  public:
    // The first holder of `value` (which must not be null).
    explicit SharedOwner(std::unique_ptr<T> value)
        : block_(std::make_shared<Block>(std::move(value))) {}

    template <class... Args>
    static SharedOwner make(Args&&... args) {
        return SharedOwner(std::make_unique<T>(std::forward<Args>(args)...));
    }

    // Another holder of the same value.
    SharedOwner(const SharedOwner& other) noexcept : block_(other.block_) {
        if (block_) {
            block_->holders.fetch_add(1, std::memory_order_relaxed);
        }
    }
    SharedOwner(SharedOwner&& other) noexcept = default;

    SharedOwner& operator=(SharedOwner other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }

    ~SharedOwner() { drop(); }

    // The value; the handle must hold one.
    T& operator*() const noexcept { return *block_->value; }
    T* operator->() const noexcept { return block_->value.get(); }

    explicit operator bool() const noexcept { return block_ != nullptr; }

    std::size_t holders() const noexcept {
        return block_ ? block_->holders.load(std::memory_order_acquire) : 0;
    }

    // Takes the value back when this handle is its only holder; the handle is then empty.
    // Otherwise returns null and leaves the handle unchanged.
    std::unique_ptr<T> take_if_sole() noexcept {
        if (!block_) {
            return nullptr;
        }
        std::size_t expected = 1;
        if (!block_->holders.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
            return nullptr;
        }
        std::unique_ptr<T> value = std::move(block_->value);
        block_.reset();
        return value;
    }

  private:
    struct Block {
        explicit Block(std::unique_ptr<T> v) : value(std::move(v)) {}
        std::atomic<std::size_t> holders{1};
        std::unique_ptr<T> value;
    };

    void drop() noexcept {
        if (block_) {
            block_->holders.fetch_sub(1, std::memory_order_acq_rel);
            block_.reset();
        }
    }

    std::shared_ptr<Block> block_;
};

}  // namespace varnica
