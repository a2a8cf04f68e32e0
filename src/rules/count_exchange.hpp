// Counts that come from a caller in batches: the count source of a search whose data lives
// elsewhere, and the meeting point between the search's threads and the one thread that can
// ask for counts.
//
// `CountExchange` is that meeting point. Search threads post requests (fr(itemset) and
// fr(itemset ∪ {c}) for a list of candidates c) and may wait for them; the asking thread (in
// the binding, the thread that holds the interpreter) takes every queued request at once, has
// them counted in one round trip and hands the answers back. The answers are kept in the
// exchange, so that one count is asked once, and since the exchange outlives the search, an
// answer that arrives after the search ended goes nowhere harmful. Closing the exchange makes
// every waiting and later wait throw Interrupted, which is how a failed round trip or a stop
// request reaches search threads that wait for counts.
//
// `ExchangeCounts` is the `CountSource` over an exchange: it answers from the counts received
// and asks for the missing ones, waiting for them. A round trip costs far more than counting,
// so the search tells the source ahead what the states near the top of its open list will ask
// (`CountSource::forecast`), and the source posts those questions without waiting: a wait then
// usually finds its counts already asked, and each round trip carries the questions of many
// states. Every count is an exact number of rows, so where a count comes from, and when,
// changes no rule.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "matrix/transactions.hpp"
#include "rules/child_counter.hpp"
#include "rules/search_scratch.hpp"

namespace varnica {

// fr(itemset) and fr(itemset ∪ {c}) for each candidate c.
struct CountRequest {
    std::vector<Attribute> itemset;     // ascending, non-empty
    std::vector<Attribute> candidates;  // ascending, each after itemset.back()
    // The request is for every joinable attribute after the itemset (CountExchange::joinable),
    // so that a joinable extension whose count is not kept has no rows. With `candidates`
    // empty, they are asked as every attribute after the itemset and the answer lists only the
    // extensions with rows, since on wide sparse data nearly all have none; when few of the
    // later attributes may join, they are listed in `candidates` instead (see
    // CountExchange::lists_joinable_after).
    bool every_joinable = false;
};

// The answers of a batch, request by request: fr(itemset) in `frequencies`, and the pairs
// (attributes[j], counts[j]) for j from ends[i - 1] (0 for the first) to ends[i], each
// fr(itemset ∪ {attribute}). For explicit candidates, one pair per candidate in their order;
// for every attribute after the itemset, the pairs of the extensions with rows, in any order,
// none twice (a pair with no rows or by an attribute that may not join is allowed and unused).
struct CountAnswers {
    std::vector<std::uint64_t> frequencies;
    std::vector<std::size_t> ends;
    std::vector<Attribute> attributes;
    std::vector<std::uint64_t> counts;
};

// The answers of a batch of n requests in one array of 64-bit words, as a holder of some of
// the rows gives them: fr(itemset) of each request (n words), the number of pairs of each (n),
// then the attribute of every pair, then the count of every pair, request after request.
// FlatAnswerSum adds up the arrays of several holders, without copying them: counts are exact,
// so the sums are the answers of all their rows.
class FlatAnswerSum {
  public:
    // For n requests over attributes below `width`.
    FlatAnswerSum(std::size_t n_requests, std::size_t width);

    // Adds one holder's array (which must outlive the sum). A text saying what is wrong, and
    // nothing added, when its layout does not fit n requests or one of its pairs names an
    // attribute at or past the width or one already named by the same request; empty if fine.
    std::string add(std::span<const std::uint64_t> flat);

    // The sums: per request the pairs of every attribute some holder named, attributes
    // ascending (a listed candidate's order, since candidates ascend). A text and no sums when
    // a sum overflows 64 bits.
    std::string sum(CountAnswers& answers);

  private:
    struct Holder {
        std::span<const std::uint64_t> flat;
        std::size_t pairs = 0;  // in all
    };

    std::size_t n_requests_;
    std::size_t width_;
    std::vector<Holder> holders_;
};

class CountExchange {
  public:
    // What the asking thread found when it stopped waiting.
    enum class Wake { batch, idle, finished };

    // Requests at least this many make a batch worth sending even when no thread waits yet.
    static constexpr std::size_t kFullBatch = 1 << 16;

    CountExchange(std::vector<std::uint64_t> supports, std::uint64_t n_rows, std::uint64_t min_fr,
                  std::span<const Attribute> excluded);
    CountExchange(const CountExchange&) = delete;
    CountExchange& operator=(const CountExchange&) = delete;

    const std::vector<std::uint64_t>& supports() const noexcept { return supports_; }
    std::uint64_t n_rows() const noexcept { return n_rows_; }
    // Whether the attribute may join a state (support at least min_fr, not excluded).
    bool joinable(Attribute attribute) const noexcept {
        return attribute < joinable_.size() && joinable_[attribute];
    }
    // Whether the extensions of an itemset ending at `last` are asked by listing the joinable
    // attributes after it: when they are under a quarter of the later attributes, the list is
    // shorter than the pairs of the later attributes with rows are likely to be.
    bool lists_joinable_after(Attribute last) const noexcept {
        const std::size_t later =
            joinable_.size() - std::min<std::size_t>(last + 1, joinable_.size());
        return 4 * joinable_after_[std::min<std::size_t>(last, joinable_after_.size() - 1)] < later;
    }

    // --- the search's side (any thread)

    // fr(itemset), if received; for one attribute, its support.
    std::optional<std::uint64_t> known(std::span<const Attribute> itemset) const;
    // fr(itemset ∪ {extra}) for extra > itemset.back(), if received or implied.
    std::optional<std::uint64_t> known_extension(std::span<const Attribute> itemset,
                                                 Attribute extra) const;
    // The same if received as such (a count of no rows by a joinable attribute is implied by
    // the itemset's extensions_known, not kept).
    std::optional<std::uint64_t> received_extension(std::span<const Attribute> itemset,
                                                    Attribute extra) const;
    // Whether the extensions of the itemset by every joinable attribute have been received.
    bool extensions_known(std::span<const Attribute> itemset) const;

    // Queues the requests that have been neither received nor queued yet; the ticket that
    // `wait` takes for all of `requests` (0: nothing to wait for).
    std::uint64_t post(std::vector<CountRequest>&& requests);
    // Blocks until every request of the ticket was answered, waking the asking thread at once.
    // Throws Interrupted once the exchange is closed.
    void wait(std::uint64_t ticket);

    // --- the asking thread's side

    // Waits up to `seconds` for a batch to send: some thread waits for its counts, a full
    // batch is queued, or (after the time) anything is queued; or for the end of the search.
    Wake wait_for_batch(double seconds);
    // Takes every queued request, in the order posted.
    std::vector<CountRequest> take();
    // Keeps the answers of a batch taken by `take` (one per request, already checked by the
    // caller) and wakes the waiters.
    void answer(std::span<const CountRequest> batch, const CountAnswers& answers);
    // From now on every wait throws Interrupted.
    void close() noexcept;
    // The search has ended: the asking thread stops waiting.
    void finish() noexcept;

    // Round trips made and requests sent (for benchmarks).
    std::uint64_t calls() const noexcept;
    std::uint64_t requests_sent() const noexcept;

    // The counts received of an itemset's extensions by every joinable attribute: those with
    // rows, attributes ascending (each one not listed has none).
    struct Extensions {
        std::vector<Attribute> attributes;
        std::vector<std::uint64_t> counts;

        // The count of the extension by `attribute`, if listed.
        std::optional<std::uint64_t> count_of(Attribute attribute) const;
    };
    // The extensions of the itemset, if received (valid while the exchange lives).
    const Extensions* extensions(std::span<const Attribute> itemset) const;

  private:
    // The ticket of a queued request that answers `request`, 0 if none (the caller holds the
    // lock).
    std::uint64_t queued_ticket(const CountRequest& request) const;

    std::vector<std::uint64_t> supports_;
    std::uint64_t n_rows_ = 0;
    std::vector<bool> joinable_;
    std::vector<std::size_t> joinable_after_;  // per attribute, the joinable attributes after it
    // Frequencies received by itemset (flag false), and with flag true, the itemsets whose
    // extensions by every joinable attribute were received, each with its Extensions (its
    // address, the lists owned by extension_lists_): one entry per request rather than one per
    // count, where wide data answers hundreds of counts a request.
    AntecedentMemo counts_;
    std::vector<std::unique_ptr<const Extensions>> extension_lists_;  // the asking thread's
    // The same keys for requests queued or in flight, with their ticket.
    AntecedentMemo queued_;

    mutable std::mutex lock_;
    std::condition_variable asker_signal_;
    std::condition_variable waiter_signal_;
    std::vector<CountRequest> pending_;
    std::uint64_t posted_ = 0;        // requests posted so far; tickets count them
    std::uint64_t taken_ = 0;         // requests taken by the asking thread
    std::uint64_t answered_ = 0;      // requests answered
    std::uint64_t urgent_below_ = 0;  // a thread waits for the requests before this ticket
    std::uint64_t calls_ = 0;
    bool closed_ = false;
    bool finished_ = false;
};

// The count source of a search over an exchange.
class ExchangeCounts final : public CountSource {
  public:
    explicit ExchangeCounts(CountExchange& exchange);

    void count_children(const ChildQuery& query, CountScratch& scratch,
                        std::vector<ChildCount>& children) const override;
    void count_itemsets(std::span<const std::span<const Attribute>> itemsets, RowSetScratch& rows,
                        std::span<std::uint64_t> frequencies) const override;
    void count_all_pairs(std::span<std::uint32_t> table) const override;
    bool lists_partners() const noexcept override { return true; }
    void count_partners(Attribute attribute, CountScratch& scratch,
                        std::vector<PairCount>& partners) const override;
    void size_scratch(CountScratch& /*scratch*/) const override {}
    bool takes_forecasts() const noexcept override { return true; }
    void forecast(const CountForecast& forecast) const override;

  private:
    // The request for every joinable extension of `itemset`.
    CountRequest extensions_request(std::span<const Attribute> itemset) const;
    // Waits until the extensions of `itemset` are known, asking for them if need be.
    void ensure_extensions(std::span<const Attribute> itemset) const;

    CountExchange& exchange_;
};

}  // namespace varnica
