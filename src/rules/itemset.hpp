// The attributes of one search state, kept inside the state for the usual short itemsets, and
// the state itself (the itemset with its frequency).
//
// The search makes a state for every candidate child and drops most of them at once, and a
// large open queue is released in one go when a search ends or is interrupted. A heap array
// per state would cost an allocation and a free for each of them, so up to kInlineItems
// attributes live in the state itself and only longer itemsets use the heap, in the same room:
// a state is 64 bytes, and a search that queues every attribute of one very long transaction
// as a root holds one such state per attribute. While it waits in the open list a state is
// kept in a smaller form still: QueuedForm<VarnicaState> below.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "bnb/queued_form.hpp"
#include "matrix/transactions.hpp"

namespace varnica {

class Itemset {
  public:
    static constexpr std::size_t kInlineItems = 6;

    Itemset() noexcept = default;
    Itemset(std::initializer_list<Attribute> items) { assign(items); }
    // A moved itemset is left empty, in either form.
    explicit Itemset(std::span<const Attribute> items) { assign(items); }

    Itemset(const Itemset& other) : size_(other.size_) {
        if (other.on_heap()) {
            std::construct_at(&storage_.heap, other.storage_.heap);
        } else {
            storage_.inline_items = other.storage_.inline_items;
        }
    }
    Itemset(Itemset&& other) noexcept : size_(other.size_) {
        if (other.on_heap()) {
            std::construct_at(&storage_.heap, std::move(other.storage_.heap));
            other.clear();
        } else {
            storage_.inline_items = other.storage_.inline_items;
            other.size_ = 0;
        }
    }
    Itemset& operator=(const Itemset& other) {
        if (this != &other) {
            *this = Itemset(other);
        }
        return *this;
    }
    Itemset& operator=(Itemset&& other) noexcept {
        if (this != &other) {
            clear();
            if (other.on_heap()) {
                std::construct_at(&storage_.heap, std::move(other.storage_.heap));
                size_ = other.size_;
                other.clear();
            } else {
                storage_.inline_items = other.storage_.inline_items;
                size_ = other.size_;
                other.size_ = 0;
            }
        }
        return *this;
    }
    ~Itemset() { clear(); }

    // The items followed by one more attribute.
    static Itemset extended(std::span<const Attribute> items, Attribute last) {
        Itemset result;
        if (items.size() + 1 > kInlineItems) {
            std::vector<Attribute> all;
            all.reserve(items.size() + 1);
            all.assign(items.begin(), items.end());
            all.push_back(last);
            result.adopt(std::move(all));
            return result;
        }
        std::copy(items.begin(), items.end(), result.storage_.inline_items.begin());
        result.storage_.inline_items[items.size()] = last;
        result.size_ = items.size() + 1;
        return result;
    }

    void push_back(Attribute attribute) {
        if (size_ < kInlineItems) {
            storage_.inline_items[size_] = attribute;
            ++size_;
        } else if (size_ == kInlineItems) {
            std::vector<Attribute> all;
            all.reserve(2 * kInlineItems);
            all.assign(storage_.inline_items.begin(), storage_.inline_items.end());
            all.push_back(attribute);
            adopt(std::move(all));
        } else {
            storage_.heap.push_back(attribute);
            ++size_;
        }
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const Attribute* data() const noexcept {
        return on_heap() ? storage_.heap.data() : storage_.inline_items.data();
    }
    const Attribute* begin() const noexcept { return data(); }
    const Attribute* end() const noexcept { return data() + size_; }
    Attribute operator[](std::size_t i) const noexcept { return data()[i]; }
    Attribute back() const noexcept { return data()[size_ - 1]; }

    operator std::span<const Attribute>() const noexcept { return {data(), size_}; }
    // Memory held outside the itemset itself: none while the items are inline.
    std::size_t heap_bytes() const noexcept {
        return on_heap() ? storage_.heap.capacity() * sizeof(Attribute) : 0;
    }
    std::vector<Attribute> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const Itemset& a, const Itemset& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    // Longer itemsets keep every item on the heap, in the storage of the inline ones.
    bool on_heap() const noexcept { return size_ > kInlineItems; }

    // Empty and inline, whatever it was.
    void clear() noexcept {
        if (on_heap()) {
            std::destroy_at(&storage_.heap);
            std::construct_at(&storage_.inline_items);
        }
        size_ = 0;
    }

    // Takes `all` (more than kInlineItems items) as the items of an empty inline itemset.
    void adopt(std::vector<Attribute> all) noexcept {
        const std::size_t size = all.size();
        std::destroy_at(&storage_.inline_items);
        std::construct_at(&storage_.heap, std::move(all));
        size_ = size;
    }

    template <class Items>
    void assign(const Items& items) {
        if (items.size() > kInlineItems) {
            adopt(std::vector<Attribute>(items.begin(), items.end()));
            return;
        }
        std::copy(items.begin(), items.end(), storage_.inline_items.begin());
        size_ = items.size();
    }

    // The items inline while there are at most kInlineItems, else all of them on the heap:
    // a state takes the inline array's room and no more (a vector beside it would add its
    // own 24 bytes to every state, and most states never use it).
    union Storage {
        Storage() noexcept : inline_items{} {}
        Storage(const Storage&) = delete;
        Storage& operator=(const Storage&) = delete;
        ~Storage() {}
        std::array<Attribute, kInlineItems> inline_items;
        std::vector<Attribute> heap;
    } storage_;
    std::size_t size_ = 0;
};

// A state of the rule search: an itemset with the number of rows that contain all of it.
struct VarnicaState {
    Itemset items;                // strictly ascending, never empty
    std::uint64_t frequency = 0;  // rows that contain every attribute of `items`

    bool operator==(const VarnicaState&) const = default;
};
// One cache line on 64-bit targets: the inline items, the size and the frequency.
static_assert(sizeof(void*) != 8 || sizeof(VarnicaState) == 64);

// A queued state without the items it shares with its family: the last attribute and the
// frequency, or kWhole in both when the family holds the whole state. With the open list's
// bound and word of its own, an entry is 20 bytes.
struct QueuedChild {
    std::uint32_t last;
    std::uint32_t frequency;
};
static_assert(sizeof(QueuedChild) == 8);

// What the states of one family share: the items before each one's last, or a whole state.
struct QueuedFamily {
    Itemset items;
    std::uint64_t frequency = 0;  // the whole state's; unused otherwise
};

// The children of one branched state are pushed one after another and share all but their last
// attribute, the parent's itemset: that is their family, kept once. The roots share the empty
// itemset. A state whose last attribute or frequency does not fit in 32 bits (or whose itemset
// is empty) is queued as a family of its own holding all of it.
template <>
struct QueuedForm<VarnicaState> {
    static constexpr bool kFamilies = true;
    using Family = QueuedFamily;
    using Queued = QueuedChild;
    static constexpr std::uint32_t kWhole = 0xFFFFFFFF;

    static bool shares(const QueuedFamily& family, const VarnicaState& state) noexcept {
        return !whole(state) && state.items.size() == family.items.size() + 1 &&
               std::equal(family.items.begin(), family.items.end(), state.items.begin());
    }
    static QueuedFamily family_of(const VarnicaState& state) {
        if (whole(state)) {
            return QueuedFamily{state.items, state.frequency};
        }
        return QueuedFamily{
            Itemset(std::span<const Attribute>(state.items.data(), state.items.size() - 1))};
    }
    static QueuedChild make(const QueuedFamily& family, VarnicaState&& state) noexcept {
        if (state.items.size() == family.items.size()) {
            return QueuedChild{kWhole, kWhole};
        }
        return QueuedChild{static_cast<std::uint32_t>(state.items.back()),
                           static_cast<std::uint32_t>(state.frequency)};
    }
    static VarnicaState restore(const QueuedFamily& family, const QueuedChild& queued) {
        if (queued.last == kWhole) {
            return VarnicaState{family.items, family.frequency};
        }
        return VarnicaState{Itemset::extended(family.items, queued.last), queued.frequency};
    }
    static std::size_t family_bytes(const QueuedFamily& family) noexcept {
        return family.items.heap_bytes();
    }

  private:
    static bool whole(const VarnicaState& state) noexcept {
        return state.items.empty() || state.items.back() >= kWhole || state.frequency >= kWhole;
    }
};

}  // namespace varnica
