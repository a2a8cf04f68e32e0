// The solver's open list: queued states ordered by bound, in the binary heap's tie order.
//
// Each heap entry is the bound, the orientation flag and the state in its queued form
// (queued_form.hpp): for a state type with families, a small rest beside the index of a family
// record that holds what the state shares with the states pushed just before it (a branched
// state's children share the parent's itemset), released when its last queued state leaves.
// Entries compare by bound and flag alone, exactly as whole nodes would, so nodes leave in the
// same order as from a heap of nodes whatever form they wait in. The heap and the families sit
// in blocks (blocked_array.hpp), so that the memory tracks the number of queued states instead
// of a vector's doubling, and a state costs one entry: 20 bytes for the rule search's states
// (a bound that is plain data is kept in 32-bit words, so that an entry needs no 8-byte
// alignment and no padding).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "bnb/binary_heap.hpp"
#include "bnb/blocked_array.hpp"
#include "bnb/queued_form.hpp"
#include "platform/fatal.hpp"

namespace varnica {

// A bound as an entry keeps it: in 32-bit words where it is plain data of whole words.
template <class V, bool InWords = std::is_trivially_copyable_v<V> && sizeof(V) % 4 == 0>
class StoredBound {
  public:
    explicit StoredBound(V value) : value_(std::move(value)) {}
    const V& get() const noexcept { return value_; }

  private:
    V value_;
};

template <class V>
class StoredBound<V, true> {
  public:
    explicit StoredBound(V value) noexcept : words_(std::bit_cast<Words>(value)) {}
    V get() const noexcept { return std::bit_cast<V>(words_); }

  private:
    using Words = std::array<std::uint32_t, sizeof(V) / 4>;
    Words words_;
};

template <class S, class V>
struct Node {
    S state;
    V bound;
    bool is_decreasing;
};

template <class S, class V, class Form = QueuedForm<S>>
requires(!Form::kFamilies || FamilyForm<Form, S>) class OpenList {
  public:
    // A node as it left, with whether visit_new_at_top visited it while it waited.
    struct Popped {
        Node<S, V> node;
        bool visited;
    };

    void push(Node<S, V> node) {
        if constexpr (Form::kFamilies) {
            const std::uint32_t family = family_for(node.state);
            try {
                heap_.push(Entry(std::move(node.bound), node.is_decreasing, family,
                                 Form::make(families_[family].family, std::move(node.state))));
            } catch (...) {
                release(family);
                throw;
            }
        } else {
            heap_.push(Entry(std::move(node.bound), node.is_decreasing, 0,
                             Form::make(std::move(node.state))));
        }
    }

    // Queues every state in order with the bound that bound_of(state) gives, called in that
    // order: a push of each in turn.
    template <class BoundOf>
    void push_all(std::vector<S> states, BoundOf&& bound_of, bool is_decreasing) {
        heap_.reserve(heap_.size() + states.size());
        for (S& state : states) {
            V bound = bound_of(std::as_const(state));
            push(Node<S, V>{std::move(state), std::move(bound), is_decreasing});
        }
    }

    // The node of smallest bound (largest for one that is not decreasing), if any.
    std::optional<Node<S, V>> pop() {
        std::optional<Popped> popped = pop_marked();
        if (!popped) {
            return std::nullopt;
        }
        return std::move(popped->node);
    }

    // pop(), telling also whether the node was visited at the top.
    std::optional<Popped> pop_marked() {
        std::optional<Entry> entry = heap_.pop();
        if (!entry) {
            return std::nullopt;
        }
        if constexpr (Form::kFamilies) {
            const std::uint32_t family = entry->family();
            S state = Form::restore(checked_at(families_, family).family, entry->queued);
            release(family);
            // The next state to leave is the new top, unless pushes come before it; its family
            // record sits anywhere among the families, and the expansion of this state leaves
            // its load the time to arrive. A prefetch changes nothing.
            if (!heap_.empty()) {
                __builtin_prefetch(&families_[heap_.top().family()]);
            }
            return Popped{Node<S, V>{std::move(state), entry->bound.get(), entry->is_decreasing()},
                          entry->visited()};
        } else {
            return Popped{Node<S, V>{Form::restore(std::move(entry->queued)), entry->bound.get(),
                                     entry->is_decreasing()},
                          entry->visited()};
        }
    }

    std::size_t size() const noexcept { return heap_.size(); }

    // Calls visit(state, bound) once for each state that reaches one of the first `count`
    // positions of the heap, where the next to leave are (whatever the tie order, the n-th
    // node to leave sits at one of the first 2^n - 1 positions): a state already visited there
    // is not visited again. The visit sees the state whole, read-only.
    template <class Visit>
    void visit_new_at_top(std::size_t count, Visit&& visit) {
        for (std::size_t i = 0; i < count && i < heap_.size(); ++i) {
            Entry& entry = heap_.entry_unordered(i);
            if (entry.visited()) {
                continue;
            }
            entry.mark_visited();
            if constexpr (Form::kFamilies) {
                const S state = Form::restore(families_[entry.family()].family, entry.queued);
                visit(state, entry.bound.get());
            } else {
                visit(std::as_const(entry.queued), entry.bound.get());
            }
        }
    }

    // The bound of the node that pop() would give next, if any.
    std::optional<V> top_bound() const {
        if (heap_.empty()) {
            return std::nullopt;
        }
        return heap_.top().bound.get();
    }

    // Bytes held by the heap and the families, room in partly filled blocks included (for
    // profiling; memory that a plain state owns outside itself is not seen).
    std::size_t bytes() const noexcept {
        return heap_.storage().bytes() + families_.bytes() +
               free_families_.capacity() * sizeof(std::uint32_t) + family_heap_bytes_;
    }

  private:
    // The family in the low bits of one word, the two flags in its top bits.
    static constexpr std::uint32_t kDecreasingBit = std::uint32_t{1} << 31;
    static constexpr std::uint32_t kVisitedBit = std::uint32_t{1} << 30;
    static constexpr std::uint32_t kFamilyMask = kVisitedBit - 1;
    static constexpr std::uint32_t kNoFamily = kFamilyMask;

    struct Entry {
        Entry(V b, bool decreasing, std::uint32_t family, typename Form::Queued q)
            : bound(std::move(b)),
              family_and_flags(family | (decreasing ? kDecreasingBit : 0)),
              queued(std::move(q)) {}
        bool is_decreasing() const noexcept { return (family_and_flags & kDecreasingBit) != 0; }
        // Set by visit_new_at_top; no part of the order.
        bool visited() const noexcept { return (family_and_flags & kVisitedBit) != 0; }
        void mark_visited() noexcept { family_and_flags |= kVisitedBit; }
        std::uint32_t family() const noexcept { return family_and_flags & kFamilyMask; }

        StoredBound<V> bound;
        std::uint32_t family_and_flags;
        typename Form::Queued queued;
    };
    // Smaller bound, higher priority (mirrored for an entry that is not decreasing); the
    // left-hand entry's flag decides.
    struct HigherPriority {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.is_decreasing() ? a.bound.get() < b.bound.get()
                                     : a.bound.get() > b.bound.get();
        }
    };

    struct NoFamilies {};
    struct FamilyRecord {
        typename Form::Family family;
        std::size_t children = 0;  // queued states of this family
    };
    using Family = std::conditional_t<Form::kFamilies, FamilyRecord, NoFamilies>;

    // The family to queue `state` with: the one last made while it still has states queued
    // and shares with the state (so a branched state's children share one), else a new one.
    // Counts the state in it.
    std::uint32_t family_for(const S& state) {
        if (open_family_ != kNoFamily && Form::shares(families_[open_family_].family, state)) {
            ++families_[open_family_].children;
            return open_family_;
        }
        typename Form::Family made = Form::family_of(state);
        const std::size_t heap_bytes = Form::family_bytes(made);
        std::uint32_t index = 0;
        if (free_families_.empty()) {
            // A billion families of queued states cannot fit in memory; the check keeps the
            // flags out of the index all the same.
            if (families_.size() >= kNoFamily) {
                fatal("the open list has run out of family numbers");
            }
            index = static_cast<std::uint32_t>(families_.size());
            families_.push_back(FamilyRecord{std::move(made), 1});
        } else {
            index = free_families_.back();
            families_[index] = FamilyRecord{std::move(made), 1};
            free_families_.pop_back();
        }
        family_heap_bytes_ += heap_bytes;
        open_family_ = index;
        return index;
    }

    // One state of the family has left; the last to leave releases it for reuse.
    void release(std::uint32_t index) {
        FamilyRecord& record = families_[index];
        if (--record.children > 0) {
            return;
        }
        family_heap_bytes_ -= Form::family_bytes(record.family);
        record.family = typename Form::Family{};
        if (open_family_ == index) {
            open_family_ = kNoFamily;
        }
        free_families_.push_back(index);
    }

    BinaryHeap<Entry, HigherPriority, BlockedArray<Entry>> heap_;
    BlockedArray<Family> families_;
    std::vector<std::uint32_t> free_families_;
    std::size_t family_heap_bytes_ = 0;
    std::uint32_t open_family_ = kNoFamily;
};

}  // namespace varnica
