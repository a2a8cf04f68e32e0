// Every count that the rule search takes from the data, and where the counts come from.
//
// A `CountSource` answers at the granularity of a state or of a batch: the frequent children of
// one state in one call, the frequencies of a list of itemsets in one call, the partners of one
// attribute in one call; never a call per row or per attribute. So the source can be an
// interface: `StoreCounts`, the default, answers from a local TransactionStore and chooses per
// state between counting by columns and by rows; a source that answers from elsewhere gathers
// what a state asks into one round trip.
//
// `ChildCounter` is what the search talks to. It holds what does not depend on where the counts
// come from (which attributes can join a state, the pair frequencies kept for negative bounds)
// and passes every count on to its source. Every count is an exact number of rows, so every
// source gives the same counts and the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "matrix/transaction_store.hpp"
#include "matrix/transactions.hpp"
#include "rules/itemset.hpp"
#include "rules/list_membership.hpp"
#include "rules/search_settings.hpp"

namespace varnica {

// A frequent child of a state: the attribute it adds and its frequency.
struct ChildCount {
    Attribute attribute = 0;
    std::uint64_t frequency = 0;
};

// A partner b > a met in the rows of a, with fr({a, b}).
struct PairCount {
    Attribute partner;
    std::uint32_t frequency;
};

// One search thread's buffers for counting.
struct CountScratch {
    RowSetScratch rows;                       // a state's rows
    std::vector<std::uint64_t> child_counts;  // per attribute, zero between calls
    // The same in 32 bits, used instead where every count stays below 2^32.
    std::vector<std::uint32_t> narrow_child_counts;
    std::vector<Attribute> touched;      // attributes met by a row count
    std::vector<Attribute> sort_buffer;  // for putting `touched` in order
    // For the antecedent counts of bounds: a branch's rows stay in `rows` meanwhile.
    RowSetScratch bound_rows;
    std::vector<std::uint64_t> pair_counts;  // per attribute where pairs are listed, else empty
    std::vector<Attribute> pair_touched;

    std::size_t bytes() const noexcept {
        return rows.bytes() + bound_rows.bytes() +
               (child_counts.capacity() + pair_counts.capacity()) * sizeof(std::uint64_t) +
               narrow_child_counts.capacity() * sizeof(std::uint32_t) +
               (touched.capacity() + sort_buffer.capacity() + pair_touched.capacity()) *
                   sizeof(Attribute);
    }
};

// Which attributes may join a state: those of support at least min_fr that are not excluded,
// and, once the state holds a consequent-only attribute, no other consequent-only one.
struct ChildCandidates {
    ChildCandidates(const std::vector<std::uint64_t>& supports, std::uint64_t min_fr,
                    const ListMembership& lists);

    bool skipped(Attribute attribute, bool holds_consequent_only) const noexcept {
        return contains(excluded, attribute) ||
               (holds_consequent_only && contains(consequent_only, attribute));
    }

    std::vector<Attribute> frequent;  // support at least min_fr, ascending
    std::uint64_t min_fr = 1;
    AttributeSet excluded;
    AttributeSet consequent_only;
};

class CountSource;

// Every pair frequency fr({a, b}) of data of few attributes, in one table counted by the first
// thread that asks for any pair; the others wait for it and then read the table unguarded (it
// never changes after, hence `mutable`).
class PairTable {
  public:
    PairTable() = default;
    explicit PairTable(const CountSource& source);
    bool kept() const noexcept { return source_ != nullptr; }
    // fr({first, second}) for first < second.
    std::uint64_t frequency(Attribute first, Attribute second) const {
        return filled()[static_cast<std::size_t>(first) * width_ + second];
    }
    // The least fr({item, later}) over `items`, each below `later`: fr(items u {later}) is no
    // larger.
    std::uint64_t least_with(std::span<const Attribute> items, Attribute later) const;
    // The filled table, for many lookups in a row without the check that it is filled.
    class View {
      public:
        // fr({first, second}) for first < second.
        std::uint64_t frequency(Attribute first, Attribute second) const noexcept {
            return table_[static_cast<std::size_t>(first) * width_ + second];
        }

      private:
        friend class PairTable;
        View(const std::uint32_t* table, std::size_t width) : table_(table), width_(width) {}
        const std::uint32_t* table_;
        std::size_t width_;
    };
    View view() const { return View(filled().data(), width_); }
    std::size_t bytes() const noexcept { return table_.capacity() * sizeof(std::uint32_t); }

  private:
    const std::vector<std::uint32_t>& filled() const;

    const CountSource* source_ = nullptr;
    std::size_t width_ = 0;
    mutable std::vector<std::uint32_t> table_;
    std::unique_ptr<std::once_flag> filled_;
};

// Asked, before a child is counted, whether it may be left out uncounted, given the most rows
// it can have by its pairs (see ChildQuery::filter).
class ChildFilter {
  public:
    virtual bool leaves_out(Attribute attribute, std::uint64_t most_frequency) = 0;

  protected:
    ChildFilter() = default;
    ChildFilter(const ChildFilter&) = default;
    ChildFilter& operator=(const ChildFilter&) = default;
    ~ChildFilter() = default;
};

// The children of one state to count: every candidate after its last attribute.
struct ChildQuery {
    std::span<const Attribute> items;  // ascending, non-empty
    std::uint64_t frequency = 0;       // rows holding every attribute of `items`
    bool holds_consequent_only = false;
    const ChildCandidates& candidates;
    // Children of fewer rows than `least_frequency` may be left out uncounted where `pairs`
    // shows them to be that rare; every child given keeps its exact count.
    std::uint64_t least_frequency = 0;
    const PairTable* pairs = nullptr;
    // With `pairs`: a child that is not that rare may be left out uncounted where the filter
    // says so.
    ChildFilter* filter = nullptr;
};

// What the expansion of some states will ask of the counts, told ahead (CountSource::forecast).
struct CountForecast {
    std::vector<Itemset> children_of;  // itemsets whose children will be counted
    std::vector<Itemset> itemsets;     // itemsets of two or more attributes to be counted

    bool empty() const noexcept { return children_of.empty() && itemsets.empty(); }
    void clear() noexcept {
        children_of.clear();
        itemsets.clear();
    }
};

// Where the counts come from; see the top of this file.
class CountSource {
  public:
    CountSource(std::vector<std::uint64_t> supports, std::uint64_t n_rows)
        : own_supports_(std::move(supports)), n_rows_(n_rows) {}
    CountSource(const CountSource&) = delete;
    CountSource& operator=(const CountSource&) = delete;
    virtual ~CountSource() = default;

    // supports()[a]: rows that contain attribute a.
    const std::vector<std::uint64_t>& supports() const noexcept { return *supports_; }
    std::uint64_t n_rows() const noexcept { return n_rows_; }
    std::uint64_t n_cols() const noexcept { return supports_->size(); }

    // The state's children with frequency at least min_fr among the candidates after its last
    // attribute that are not skipped, ascending, into `children` (cleared first); those the
    // query's pairs show to be rarer than its least frequency may be left out.
    virtual void count_children(const ChildQuery& query, CountScratch& scratch,
                                std::vector<ChildCount>& children) const = 0;
    // frequencies[i] = fr(itemsets[i]), each itemset ascending and non-empty.
    virtual void count_itemsets(std::span<const std::span<const Attribute>> itemsets,
                                RowSetScratch& rows,
                                std::span<std::uint64_t> frequencies) const = 0;
    // fr({a, b}) at a * n_cols + b for every a < b (`table` sized n_cols^2, zero).
    virtual void count_all_pairs(std::span<std::uint32_t> table) const = 0;
    // The estimated word steps of count_all_pairs (+inf where unknown).
    virtual double all_pairs_cost() const { return std::numeric_limits<double>::infinity(); }
    // Whether partner lists (`count_partners`) are cheap enough to fill on first ask.
    virtual bool lists_partners() const noexcept = 0;
    // The partners b > attribute met in its rows with fr({attribute, b}), ascending.
    virtual void count_partners(Attribute attribute, CountScratch& scratch,
                                std::vector<PairCount>& partners) const = 0;

    // Sizes a thread's scratch for this source.
    virtual void size_scratch(CountScratch& scratch) const = 0;
    // Whether the source wants to hear ahead what states will ask (a source whose counts take
    // a round trip gathers many states' questions into one), and the forecast itself, which
    // asks nothing yet and changes no count.
    virtual bool takes_forecasts() const noexcept { return false; }
    virtual void forecast(const CountForecast& /*forecast*/) const {}
    // Records what the source holds into the profiling counters.
    virtual void count_memory() const {}
    // Heap bytes of the data the source counts from (0 for a source that holds none here).
    virtual std::size_t data_bytes() const noexcept { return 0; }

  protected:
    // A source whose supports are kept in a structure of its own (a store keeps one per
    // column, and one transaction of millions of ids makes that a sizeable copy): its
    // constructor points the source at them, and they stay put while the source lives.
    explicit CountSource(std::uint64_t n_rows) : n_rows_(n_rows) {}
    void use_supports(const std::vector<std::uint64_t>& supports) noexcept {
        supports_ = &supports;
    }

  private:
    std::vector<std::uint64_t> own_supports_;
    const std::vector<std::uint64_t>* supports_ = &own_supports_;
    std::uint64_t n_rows_ = 0;
};

// The counts of a local TransactionStore.
class StoreCounts final : public CountSource {
  public:
    StoreCounts(TransactionStore store, SearchTuning tuning);

    void count_children(const ChildQuery& query, CountScratch& scratch,
                        std::vector<ChildCount>& children) const override;
    void count_itemsets(std::span<const std::span<const Attribute>> itemsets, RowSetScratch& rows,
                        std::span<std::uint64_t> frequencies) const override;
    void count_all_pairs(std::span<std::uint32_t> table) const override;
    double all_pairs_cost() const override;
    bool lists_partners() const noexcept override { return counts_by_rows_; }
    void count_partners(Attribute attribute, CountScratch& scratch,
                        std::vector<PairCount>& partners) const override;
    void size_scratch(CountScratch& scratch) const override;
    void count_memory() const override;
    std::size_t data_bytes() const noexcept override { return store_.bytes(); }

    const TransactionStore& store() const noexcept { return store_; }

  private:
    // The estimated word steps of counting every pair by rows (+inf without row lists) and by
    // columns.
    struct PairCosts {
        double by_rows = 0.0;
        double by_columns = 0.0;
    };
    PairCosts all_pairs_costs() const;

    TransactionStore store_;
    SearchTuning tuning_;
    // Whether the store's row lists serve counting children by rows.
    bool counts_by_rows_ = false;
    // Whether a child's count, at most n_rows, fits the 32-bit counts.
    bool narrow_counts_ = false;
};

// Per attribute, the partners met in its rows, ascending, each list filled once by the first
// thread that asks for it; the others wait for that one and then read the list unguarded. The
// lists are filled from the search's read-only operations (each once, under its own flag, with
// counts that are functions of the data, so no reader sees a list change): hence `mutable`.
class PairLists {
  public:
    PairLists() = default;
    explicit PairLists(std::size_t attributes)
        : lists_(attributes), filled_(std::make_unique<std::once_flag[]>(attributes)) {}
    bool empty() const noexcept { return lists_.empty(); }
    // The list of `attribute`, made by `fill(list)` on the first call.
    template <class Fill>
    const std::vector<PairCount>& get(Attribute attribute, Fill&& fill) const {
        const auto at = static_cast<std::size_t>(attribute);
        std::call_once(filled_[at], [&] { fill(lists_[at]); });
        return lists_[at];
    }
    std::size_t bytes() const noexcept {
        std::size_t total = lists_.capacity() * sizeof(std::vector<PairCount>);
        for (const std::vector<PairCount>& list : lists_) {
            total += list.capacity() * sizeof(PairCount);
        }
        return total;
    }

  private:
    mutable std::vector<std::vector<PairCount>> lists_;
    std::unique_ptr<std::once_flag[]> filled_;
};

class ChildCounter {
  public:
    // `keeps_pairs`: the search asks fr({a, b}) of many pairs (negative bounds of states of
    // three attributes); they are then counted once, all of them or each attribute's on first
    // ask. `bounds_by_pairs`: the search leaves out children that it knows to be rare, and on
    // data of few attributes the table of all pairs shows many of them uncounted (see
    // count_children). Safe to share between threads.
    ChildCounter(std::unique_ptr<CountSource> source, const VarnicaSettings& settings,
                 const ListMembership& lists, bool keeps_pairs, bool bounds_by_pairs = false);

    const std::vector<std::uint64_t>& supports() const noexcept { return supports_; }
    std::uint64_t n_rows() const noexcept { return source_->n_rows(); }
    std::uint64_t n_cols() const noexcept { return source_->n_cols(); }
    const ChildCandidates& candidates() const noexcept { return candidates_; }

    // The state's frequent children (see CountSource::count_children). Where the table of all
    // pairs is kept, children of fewer rows than `least_frequency` that their pairs show to be
    // that rare may be left out, uncounted, and so may those that `filter` leaves out; the
    // others are all given.
    void count_children(std::span<const Attribute> items, std::uint64_t frequency,
                        bool holds_consequent_only, CountScratch& scratch,
                        std::vector<ChildCount>& children, std::uint64_t least_frequency = 0,
                        ChildFilter* filter = nullptr) const {
        ChildQuery query{items, frequency, holds_consequent_only, candidates_};
        if ((least_frequency > candidates_.min_fr || filter != nullptr) && pair_table_.kept()) {
            query.least_frequency = least_frequency;
            query.pairs = &pair_table_;
            query.filter = filter;
        }
        source_->count_children(query, scratch, children);
    }
    // fr(itemset), ascending and non-empty, counted afresh.
    std::uint64_t count(std::span<const Attribute> itemset, RowSetScratch& rows) const {
        std::uint64_t frequency = 0;
        const std::span<const Attribute> one[] = {itemset};
        source_->count_itemsets(one, rows, std::span<std::uint64_t>(&frequency, 1));
        return frequency;
    }
    // fr({first, second}) for first < second where the pairs are kept.
    std::optional<std::uint64_t> pair_frequency(Attribute first, Attribute second,
                                                CountScratch& scratch) const;

    // Whether count_children can leave rare children out (the table of all pairs is kept).
    bool leaves_out_by_pairs() const noexcept { return pair_table_.kept(); }
    // The table of all pairs, where it is kept.
    const PairTable* pair_table() const noexcept {
        return pair_table_.kept() ? &pair_table_ : nullptr;
    }
    bool takes_forecasts() const noexcept { return source_->takes_forecasts(); }
    void forecast(const CountForecast& forecast) const { source_->forecast(forecast); }

    void size_scratch(CountScratch& scratch) const;
    void count_memory() const;
    // Heap bytes of the source's data, and of what the counter keeps beside it.
    std::size_t data_bytes() const noexcept { return source_->data_bytes(); }
    std::size_t memo_bytes() const noexcept {
        return candidates_.frequent.capacity() * sizeof(Attribute) + pair_table_.bytes() +
               pair_lists_.bytes();
    }

  private:
    std::unique_ptr<CountSource> source_;
    // The source's, read in every bound's inner loop: one load nearer than through the source.
    const std::vector<std::uint64_t>& supports_;
    ChildCandidates candidates_;
    // For few attributes (not kept otherwise).
    PairTable pair_table_;
    // For wider data, where the source lists partners cheaply.
    PairLists pair_lists_;
};

}  // namespace varnica
