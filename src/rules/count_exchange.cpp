/*
 * Turns the questions of many search threads into batches for one asker, and merges the answers of
 * several data holders into exact counts. A thread posts requests, gets a ticket and waits until
 * the running number of answered requests reaches it; the asker waits for a batch, takes it and
 * hands the answers back. Answers go into a memo of counts and extension lists, which is looked up
 * before anything is posted. Tickets follow the order of posting, so batches must be answered
 * whole and in the order they were taken. Separately, flat answers are checked holder by holder
 * and then summed request by request.
 */
#include "rules/count_exchange.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/stop.hpp"
#include "rules/itemset_table.hpp"

namespace varnica {

namespace {

// `items` followed by one more attribute, as a key of the count tables.
struct ItemsAnd {
    std::span<const Attribute> items;
    Attribute extra;

    std::size_t size() const noexcept { return items.size() + 1; }
    // Reads as the plain sequence without building a vector: items {2, 5} with extra 9 give 2, 5,
    // 9. A count stored under this key is therefore found again by looking up the whole itemset
    // {2, 5, 9}.
    Attribute operator[](std::size_t i) const noexcept {
        return i < items.size() ? items[i] : extra;
    }
};

// The whole of `items`, as a key of the count tables.
ItemsWithout whole(std::span<const Attribute> items) noexcept {
    // The position to leave out is one past the end, so nothing is left out; with `size() - 1`, as
    // in queued_ticket, the same key type names the itemset's parent.
    return ItemsWithout{items, items.size()};
}

}  // namespace

FlatAnswerSum::FlatAnswerSum(std::size_t n_requests, std::size_t width)
    : n_requests_(n_requests), width_(width) {}

// Checks one holder's answer and records it only if every check passes; otherwise returns a text
// saying what does not fit. The words are n frequencies, n pair counts, all attributes, then all
// their counts. With n = 2, the words 10 7 | 1 2 | 5 3 5 | 4 6 1 mean: request 0 has frequency 10
// and attribute 5 four times; request 1 has frequency 7, attribute 3 six times and attribute 5
// once.
std::string FlatAnswerSum::add(std::span<const std::uint64_t> flat) {
    const std::size_t n = n_requests_;
    if (flat.size() < 2 * n) {
        return "holds " + std::to_string(flat.size()) + " words, fewer than the 2 * " +
               std::to_string(n) + " of the frequencies and pair counts";
    }
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t length = flat[n + i];
        // Bounds each length before it is added. Without this a huge length could wrap the
        // arithmetic into a size that looks right: 2^63 pairs doubled is 0 in 64 bits.
        if (length > flat.size()) {
            return "gives request " + std::to_string(i) + " " + std::to_string(length) +
                   " pairs, more than it holds";
        }
        pairs += static_cast<std::size_t>(length);
    }
    // Must hold before the attributes are read: from here on the offsets 2 * n and 2 * n + pairs
    // are known to stay inside the words, here and in sum.
    if (flat.size() != 2 * n + 2 * pairs) {
        return "holds " + std::to_string(flat.size()) + " words, not the 2 * " + std::to_string(n) +
               " + 2 * " + std::to_string(pairs) + " its pair counts give";
    }
    const std::span<const std::uint64_t> attributes = flat.subspan(2 * n, pairs);
    std::vector<std::uint32_t> named(width_, 0);  // the request (plus one) that named it last
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Marks start at 1 because 0 stands for an attribute not named yet. Since each request has
        // its own mark, the table need not be cleared between requests, and the same attribute may
        // appear under different requests.
        const auto mark = static_cast<std::uint32_t>(i + 1);
        for (const std::size_t end = at + static_cast<std::size_t>(flat[n + i]); at < end; ++at) {
            const std::uint64_t attribute = attributes[at];
            // sum indexes its per-attribute arrays with these values unchecked, so it relies on
            // this bound.
            if (attribute >= width_) {
                return "request " + std::to_string(i) + ": the attribute " +
                       std::to_string(attribute) + " is not below " + std::to_string(width_);
            }
            if (named[attribute] == mark) {
                return "request " + std::to_string(i) + ": the attribute " +
                       std::to_string(attribute) + " is listed twice";
            }
            named[attribute] = mark;
        }
    }
    // Keeps a view, not a copy: the caller's words must stay alive and unchanged until sum has
    // run.
    holders_.push_back(Holder{flat, pairs});
    return {};
}

// Adds the recorded holders request by request. On an overflow it returns a text at once, and
// `answers` then holds only the part built so far.
std::string FlatAnswerSum::sum(CountAnswers& answers) {
    const std::size_t n = n_requests_;
    answers = CountAnswers{};
    answers.frequencies.assign(n, 0);
    answers.ends.reserve(n);
    // At most every holder's pairs: reserved, so that long answers are not moved as they grow.
    std::size_t most_pairs = 0;
    for (const Holder& holder : holders_) {
        most_pairs += holder.pairs;
    }
    answers.attributes.reserve(most_pairs);
    answers.counts.reserve(most_pairs);
    std::vector<std::uint64_t> counts(width_, 0);
    std::vector<std::uint64_t> named((width_ + 63) / 64, 0);  // a bit per attribute
    std::vector<Attribute> touched;
    // Each holder's pairs lie in request order without separators, so its cursor moves on across
    // requests and is never reset; the pair counts say where a request ends.
    std::vector<std::size_t> next(holders_.size(), 0);  // each holder's next pair
    const auto add_to = [](std::uint64_t& total, std::uint64_t value) {
        const std::uint64_t before = total;
        total += value;
        // Unsigned addition wraps on overflow, and the wrapped total is below the old one: 2^64 -
        // 1 plus 2 gives 1.
        return total >= before;
    };
    for (std::size_t i = 0; i < n; ++i) {
        touched.clear();
        for (std::size_t h = 0; h < holders_.size(); ++h) {
            const std::span<const std::uint64_t> flat = holders_[h].flat;
            const std::size_t pairs = holders_[h].pairs;
            if (!add_to(answers.frequencies[i], flat[i])) {
                return "request " + std::to_string(i) + ": fr(itemset) overflows when summed";
            }
            for (const std::size_t end = next[h] + static_cast<std::size_t>(flat[n + i]);
                 next[h] < end; ++next[h]) {
                const auto attribute = static_cast<Attribute>(flat[2 * n + next[h]]);
                const std::uint64_t bit = std::uint64_t{1} << (attribute % 64);
                // The bit, not a zero count, tells whether the attribute was met. A holder may
                // list an attribute with count 0, and testing the count would then put it into
                // `touched` a second time when the next holder names it.
                if ((named[attribute / 64] & bit) == 0) {
                    named[attribute / 64] |= bit;
                    touched.push_back(attribute);
                }
                if (!add_to(counts[attribute], flat[2 * n + pairs + next[h]])) {
                    return "request " + std::to_string(i) + ": the count of attribute " +
                           std::to_string(attribute) + " overflows when summed";
                }
            }
        }
        // In ascending order: read off the bits where there are fewer words than the sort's
        // steps (narrow data, or many pairs), else sorted.
        if (named.size() < touched.size() * 8) {
            for (std::size_t word = 0; word < named.size(); ++word) {
                // `bits &= bits - 1` drops the lowest set bit, so the attributes come out
                // ascending. The counts and the word are zeroed on the way, as the next request
                // needs both arrays clean.
                for (std::uint64_t bits = named[word]; bits != 0; bits &= bits - 1) {
                    const auto attribute =
                        static_cast<Attribute>(64 * word + std::countr_zero(bits));
                    answers.attributes.push_back(attribute);
                    answers.counts.push_back(counts[attribute]);
                    counts[attribute] = 0;
                }
                named[word] = 0;
            }
        } else {
            std::sort(touched.begin(), touched.end());
            for (const Attribute attribute : touched) {
                answers.attributes.push_back(attribute);
                answers.counts.push_back(counts[attribute]);
                counts[attribute] = 0;
                // Clears the whole word, which may hold other attributes' bits; they all belong to
                // this request and are in `touched` too, so nothing is lost.
                named[attribute / 64] = 0;
            }
        }
        // Ends are cumulative: the pairs of request i run from the end of request i - 1 (0 for the
        // first) up to this one, which is how CountExchange::answer walks them.
        answers.ends.push_back(answers.attributes.size());
    }
    return {};
}

CountExchange::CountExchange(std::vector<std::uint64_t> supports, std::uint64_t n_rows,
                             std::uint64_t min_fr, std::span<const Attribute> excluded)
    : supports_(std::move(supports)), n_rows_(n_rows), joinable_(supports_.size(), false) {
    // An attribute is joinable when its support reaches min_fr and it is not excluded. Extension
    // lists hold joinable attributes only, so this decides when a missing entry may be read as
    // zero rows.
    for (std::size_t a = 0; a < supports_.size(); ++a) {
        joinable_[a] = supports_[a] >= min_fr;
    }
    for (const Attribute a : excluded) {
        if (a < joinable_.size()) {
            joinable_[a] = false;
        }
    }
    joinable_after_.assign(supports_.size() + 1, 0);
    // Fills, from the back, how many joinable attributes come after each one. With attributes 0 to
    // 3 joinable as yes, no, yes, yes the result is 2, 2, 1, 0. The loop stops at a = 1, which
    // writes entry 0, and does nothing when there are no attributes.
    for (std::size_t a = supports_.size(); a-- > 1;) {
        joinable_after_[a - 1] = joinable_after_[a] + (joinable_[a] ? 1 : 0);
    }
}

// Binary search, so the list must be ascending; answer sorts it before publishing. No value means
// only that the attribute is not listed; what that implies is up to the caller.
std::optional<std::uint64_t> CountExchange::Extensions::count_of(Attribute attribute) const {
    const auto at = std::lower_bound(attributes.begin(), attributes.end(), attribute);
    if (at == attributes.end() || *at != attribute) {
        return std::nullopt;
    }
    return counts[static_cast<std::size_t>(at - attributes.begin())];
}

const CountExchange::Extensions* CountExchange::extensions(
    std::span<const Attribute> itemset) const {
    const ItemsWithout key = whole(itemset);
    // One table keeps two entries per itemset: hashed with `true` the address of its extension
    // list, with `false` its own count.
    const std::optional<std::uint64_t> address = counts_.find(itemset_hash(key, true), key);
    // The memo holds 64-bit values: a list's address is stored as one, and every list lives as
    // long as the exchange.
    return address ? reinterpret_cast<const Extensions*>(  // NOLINT(performance-no-int-to-ptr)
                         static_cast<std::uintptr_t>(*address))
                   : nullptr;
}

// Answers from memory alone and never posts. The itemset must be non-empty and ascending, because
// its last attribute is looked up in the list of the itemset before it.
std::optional<std::uint64_t> CountExchange::known(std::span<const Attribute> itemset) const {
    if (itemset.size() == 1) {
        return checked_at(supports_, itemset[0]);
    }
    const ItemsWithout key = whole(itemset);
    if (const std::optional<std::uint64_t> count = counts_.find(itemset_hash(key, false), key)) {
        return count;
    }
    // A list leaves out joinable attributes without rows, so absence means 0: if {2, 5} lists only
    // 7 and 12 and 9 is joinable, fr({2, 5, 9}) is 0. For an attribute that is not joinable
    // absence proves nothing, so the list is not consulted.
    if (joinable(itemset.back())) {
        if (const Extensions* listed = extensions(itemset.first(itemset.size() - 1))) {
            return listed->count_of(itemset.back()).value_or(0);
        }
    }
    return std::nullopt;
}

// Gives only counts that actually arrived. The list may lack `extra` although its count came
// through a request that named it as a candidate, so the direct entry is tried as well.
std::optional<std::uint64_t> CountExchange::received_extension(std::span<const Attribute> itemset,
                                                               Attribute extra) const {
    if (const Extensions* listed = extensions(itemset)) {
        if (const std::optional<std::uint64_t> count = listed->count_of(extra)) {
            return count;
        }
    }
    const ItemsAnd key{itemset, extra};
    return counts_.find(itemset_hash(key, false), key);
}

std::optional<std::uint64_t> CountExchange::known_extension(std::span<const Attribute> itemset,
                                                            Attribute extra) const {
    if (const std::optional<std::uint64_t> count = received_extension(itemset, extra)) {
        return count;
    }
    // The list has arrived and does not hold this joinable attribute, so no row does.
    if (joinable(extra) && extensions_known(itemset)) {
        return 0;
    }
    return std::nullopt;
}

bool CountExchange::extensions_known(std::span<const Attribute> itemset) const {
    const ItemsWithout key = whole(itemset);
    return counts_.find(itemset_hash(key, true), key).has_value();
}

// The ticket of a request already posted that covers this one, or 0 if there is none; post calls
// it with lock_ held. The ticket may be answered already, in which case wait returns at once.
std::uint64_t CountExchange::queued_ticket(const CountRequest& request) const {
    const std::span<const Attribute> itemset = request.itemset;
    const ItemsWithout key = whole(itemset);
    // A request for every extension answers one for the itemset alone, and so does one for
    // every extension of the itemset's parent.
    if (const std::optional<std::uint64_t> ticket = queued_.find(itemset_hash(key, true), key)) {
        return *ticket;
    }
    if (request.every_joinable) {
        return 0;
    }
    if (const std::optional<std::uint64_t> ticket = queued_.find(itemset_hash(key, false), key)) {
        return *ticket;
    }
    // The parent's list gives this itemset's count but not the counts of its extensions, so a
    // request with candidates cannot be answered that way.
    if (itemset.size() >= 2 && joinable(itemset.back()) && request.candidates.empty()) {
        const ItemsWithout parent{itemset, itemset.size() - 1};
        if (const std::optional<std::uint64_t> ticket =
                queued_.find(itemset_hash(parent, true), parent)) {
            return *ticket;
        }
    }
    return 0;
}

// Queues what nobody has asked yet and returns the highest ticket among the requests; waiting for
// it covers them all. If one request is already queued as 4 and a new one becomes 11, the result
// is 11. An empty list gives 0, on which wait does not block.
std::uint64_t CountExchange::post(std::vector<CountRequest>&& requests) {
    std::uint64_t ticket = 0;
    bool full = false;
    {
        const std::lock_guard hold(lock_);
        for (CountRequest& request : requests) {
            if (const std::uint64_t queued = queued_ticket(request); queued != 0) {
                ticket = std::max(ticket, queued);
                continue;
            }
            ++posted_;
            // A new ticket is above every earlier one, so no maximum is needed here.
            ticket = posted_;
            const ItemsWithout key = whole(request.itemset);
            queued_.insert(itemset_hash(key, request.every_joinable), key, posted_);
            pending_.push_back(std::move(request));
        }
        full = pending_.size() >= kFullBatch;
    }
    if (full) {
        asker_signal_.notify_one();
    }
    return ticket;
}

void CountExchange::wait(std::uint64_t ticket) {
    if (ticket == 0) {
        return;
    }
    std::unique_lock hold(lock_);
    if (answered_ >= ticket) {
        return;
    }
    // Raises the mark that makes the asker send the batch now. It only grows, so a thread waiting
    // for a lower ticket never takes the urgency from one with a higher ticket.
    if (ticket > urgent_below_) {
        urgent_below_ = ticket;
        asker_signal_.notify_one();
    }
    waiter_signal_.wait(hold, [&] { return answered_ >= ticket || closed_; });
    // Closing wakes the waiters too. The answer is tested first: a thread whose counts came before
    // the close still goes on with them.
    if (answered_ < ticket) {
        throw Interrupted();
    }
}

CountExchange::Wake CountExchange::wait_for_batch(double seconds) {
    std::unique_lock hold(lock_);
    const auto ready = [&] {
        // Tickets up to taken_ have left the queue, so urgent_below_ > taken_ means that somebody
        // waits for a request still pending: with 5 taken and ticket 7 awaited the batch goes out,
        // and once 8 are taken it no longer counts as urgent. finished_ comes first, even with
        // requests pending.
        return finished_ ||
               (!pending_.empty() && (urgent_below_ > taken_ || pending_.size() >= kFullBatch));
    };
    if (!asker_signal_.wait_for(hold, std::chrono::duration<double>(seconds), ready)) {
        // Forecast requests go out at the latest after a supervision interval.
        return pending_.empty() ? Wake::idle : Wake::batch;
    }
    return finished_ ? Wake::finished : Wake::batch;
}

std::vector<CountRequest> CountExchange::take() {
    const std::lock_guard hold(lock_);
    // Counted under the same lock that empties the queue, so that taken_ always equals the highest
    // ticket that has left it.
    taken_ += pending_.size();
    return std::exchange(pending_, {});
}

// Files the answers of one batch, `answers` being in the order of `batch`. The lists are appended
// outside lock_, so only one thread at a time may call this.
void CountExchange::answer(std::span<const CountRequest> batch, const CountAnswers& answers) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const CountRequest& request = batch[i];
        const std::span<const Attribute> itemset = request.itemset;
        const ItemsWithout key = whole(itemset);
        const std::uint64_t frequency = answers.frequencies[i];
        counts_.insert(itemset_hash(key, false), key, frequency);
        const std::size_t end = answers.ends[i];
        if (!request.every_joinable) {
            for (; at < end; ++at) {
                const ItemsAnd extended{itemset, answers.attributes[at]};
                counts_.insert(itemset_hash(extended, false), extended, answers.counts[at]);
            }
            continue;
        }
        // Counts of no rows by every joinable attribute are implied by the list, and an
        // attribute that may not join is never asked about.
        auto listed = std::make_unique<Extensions>();
        for (; at < end; ++at) {
            if (answers.counts[at] != 0 && joinable(answers.attributes[at])) {
                listed->attributes.push_back(answers.attributes[at]);
                listed->counts.push_back(answers.counts[at]);
            }
        }
        // count_of and the walk in count_children need ascending attributes. Attributes and counts
        // are parallel vectors, so an order of indices is sorted and applied to both: attributes
        // {7, 3} with counts {4, 9} become {3, 7} with {9, 4}.
        if (!std::is_sorted(listed->attributes.begin(), listed->attributes.end())) {
            std::vector<std::size_t> order(listed->attributes.size());
            for (std::size_t j = 0; j < order.size(); ++j) {
                order[j] = j;
            }
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return listed->attributes[a] < listed->attributes[b];
            });
            Extensions sorted;
            for (const std::size_t j : order) {
                sorted.attributes.push_back(listed->attributes[j]);
                sorted.counts.push_back(listed->counts[j]);
            }
            *listed = std::move(sorted);
        }
        // Published last: a reader that finds the list finds it whole.
        const auto address = reinterpret_cast<std::uintptr_t>(listed.get());
        // Moving the pointer into extension_lists_ leaves the list itself where it is, so the
        // address taken before stays valid.
        extension_lists_.push_back(std::move(listed));
        counts_.insert(itemset_hash(key, true), key, static_cast<std::uint64_t>(address));
    }
    {
        const std::lock_guard hold(lock_);
        // Only after every count of the batch is filed: a woken thread looks its counts up at once
        // and treats a missing one as fatal.
        answered_ += batch.size();
        ++calls_;
    }
    // Wakes all, since the waiters hold different tickets and one batch may satisfy several.
    waiter_signal_.notify_all();
}

// Releases the search threads: those whose answer has not come leave wait with Interrupted. The
// flag is set under lock_, so a thread about to sleep cannot miss the wake-up.
void CountExchange::close() noexcept {
    {
        const std::lock_guard hold(lock_);
        closed_ = true;
    }
    waiter_signal_.notify_all();
}

// The counterpart for the asker: wait_for_batch then reports the end. It does not wake threads
// blocked in wait; close does that.
void CountExchange::finish() noexcept {
    {
        const std::lock_guard hold(lock_);
        finished_ = true;
    }
    asker_signal_.notify_all();
}

std::uint64_t CountExchange::calls() const noexcept {
    const std::lock_guard hold(lock_);
    return calls_;
}

std::uint64_t CountExchange::requests_sent() const noexcept {
    const std::lock_guard hold(lock_);
    // Counts what take has handed out, so requests still pending are not included.
    return taken_;
}

// The exchange holds a lock and cannot be copied; this source refers to the caller's object, which
// must outlive it.
ExchangeCounts::ExchangeCounts(CountExchange& exchange)
    : CountSource(exchange.supports(), exchange.n_rows()), exchange_(exchange) {}

// Asks for the itemset and all its extensions. Where the exchange says so, the joinable attributes
// after the last one are named as candidates, which is enough for a search that only adds later
// attributes; otherwise the candidates stay empty. The itemset must be non-empty.
CountRequest ExchangeCounts::extensions_request(std::span<const Attribute> itemset) const {
    CountRequest request{std::vector<Attribute>(itemset.begin(), itemset.end()), {}, true};
    if (exchange_.lists_joinable_after(itemset.back())) {
        for (Attribute a = itemset.back() + 1; a < n_cols(); ++a) {
            if (exchange_.joinable(a)) {
                request.candidates.push_back(a);
            }
        }
    }
    return request;
}

// On return the list is there, so callers may dereference extensions() without a check. If another
// thread has already asked for it, post returns that ticket and nothing is sent twice.
void ExchangeCounts::ensure_extensions(std::span<const Attribute> itemset) const {
    if (exchange_.extensions_known(itemset)) {
        return;
    }
    std::vector<CountRequest> requests;
    requests.push_back(extensions_request(itemset));
    exchange_.wait(exchange_.post(std::move(requests)));
    if (!exchange_.extensions_known(itemset)) {
        fatal("the counts of a state's children were not received");
    }
}

// Gives every frequent child and ignores the query's pairs and filter, which permit leaving
// children out but do not require it. A candidate that is not skipped must be joinable in the
// exchange as well, else it is missing from the list and counts as 0.
void ExchangeCounts::count_children(const ChildQuery& query, CountScratch& /*scratch*/,
                                    std::vector<ChildCount>& children) const {
    children.clear();
    const std::span<const Attribute> items = query.items;
    ensure_extensions(items);
    const ChildCandidates& candidates = query.candidates;
    const std::vector<Attribute>& frequent = candidates.frequent;
    // Both ascend: one walk along the list of extensions received (one not listed has no rows).
    const CountExchange::Extensions& listed = *exchange_.extensions(items);
    // With 4 (10 rows) and 9 (3 rows) listed, candidates 4, 6, 9, 11 and min_fr 5: 4 is given, 6
    // counts 0, 9 is too rare, and at 11 the list is used up and the loop ends.
    std::size_t at = 0;
    for (auto it = std::lower_bound(frequent.begin(), frequent.end(), items.back() + 1);
         it != frequent.end(); ++it) {
        while (at < listed.attributes.size() && listed.attributes[at] < *it) {
            ++at;
        }
        // With min_fr 0 even a child without rows qualifies, so the walk must then go on to the
        // last candidate.
        if (at == listed.attributes.size() && candidates.min_fr > 0) {
            break;  // the rest have no rows
        }
        if (candidates.skipped(*it, query.holds_consequent_only)) {
            continue;
        }
        const bool has_rows = at < listed.attributes.size() && listed.attributes[at] == *it;
        const std::uint64_t count = has_rows ? listed.counts[at] : 0;
        if (count >= candidates.min_fr) {
            children.push_back(ChildCount{*it, count});
        }
    }
}

// Gathers all unknown itemsets first, so one wait serves the whole call. An itemset given twice is
// posted once, since post finds the first one queued.
void ExchangeCounts::count_itemsets(std::span<const std::span<const Attribute>> itemsets,
                                    RowSetScratch& /*rows*/,
                                    std::span<std::uint64_t> frequencies) const {
    std::vector<CountRequest> missing;
    for (const std::span<const Attribute> itemset : itemsets) {
        if (!exchange_.known(itemset)) {
            missing.push_back(CountRequest{{itemset.begin(), itemset.end()}, {}, false});
        }
    }
    if (!missing.empty()) {
        exchange_.wait(exchange_.post(std::move(missing)));
    }
    for (std::size_t i = 0; i < itemsets.size(); ++i) {
        const std::optional<std::uint64_t> count = exchange_.known(itemsets[i]);
        if (!count) {
            fatal("an itemset's count was not received");
        }
        frequencies[i] = *count;
    }
}

void ExchangeCounts::count_all_pairs(std::span<std::uint32_t> table) const {
    const std::uint64_t width = n_cols();
    std::vector<CountRequest> requests;
    // Written as a + 1 < width so that a width of 0 cannot wrap; the last attribute has no later
    // partner.
    for (Attribute a = 0; a + 1 < width; ++a) {
        if (exchange_.joinable(a)) {
            const Attribute one[] = {a};
            if (!exchange_.extensions_known(one)) {
                requests.push_back(extensions_request(one));
            }
        }
    }
    exchange_.wait(exchange_.post(std::move(requests)));
    for (Attribute a = 0; a + 1 < width; ++a) {
        // Pairs with an attribute that may not join are not asked for and keep the zero the table
        // came with.
        if (!exchange_.joinable(a)) {
            continue;
        }
        const Attribute one[] = {a};
        for (Attribute b = a + 1; b < width; ++b) {
            if (exchange_.joinable(b)) {
                const std::optional<std::uint64_t> count = exchange_.known_extension(one, b);
                // A pair without rows yields 0 here, so no value means that the list itself did
                // not arrive.
                if (!count) {
                    fatal("a pair's count was not received");
                }
                table[a * width + b] = static_cast<std::uint32_t>(*count);
            }
        }
    }
}

// Appends without clearing, so `partners` must come in empty.
void ExchangeCounts::count_partners(Attribute attribute, CountScratch& /*scratch*/,
                                    std::vector<PairCount>& partners) const {
    const Attribute one[] = {attribute};
    ensure_extensions(one);
    // Listed: the joinable partners with rows, ascending.
    const CountExchange::Extensions& listed = *exchange_.extensions(one);
    for (std::size_t j = 0; j < listed.attributes.size(); ++j) {
        partners.push_back(
            PairCount{listed.attributes[j], static_cast<std::uint32_t>(listed.counts[j])});
    }
}

// Posts without waiting and drops the ticket. When a state later asks for these counts, it finds
// them in the memo or waits on the ticket already queued.
void ExchangeCounts::forecast(const CountForecast& forecast) const {
    std::vector<CountRequest> requests;
    for (const Itemset& items : forecast.children_of) {
        if (!exchange_.extensions_known(items)) {
            requests.push_back(extensions_request(items));
        }
    }
    // After children_of on purpose: if the children of {2, 5} are already queued, {2, 5, 9} with 9
    // joinable is covered by that ticket and not sent separately.
    for (const Itemset& items : forecast.itemsets) {
        if (!exchange_.known(items)) {
            requests.push_back(CountRequest{items.to_vector(), {}, false});
        }
    }
    if (!requests.empty()) {
        (void)exchange_.post(std::move(requests));
    }
}

}  // namespace varnica
