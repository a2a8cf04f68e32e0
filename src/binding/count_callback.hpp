// The caller's counting function behind a counted search: each round trip takes every request
// queued in the search's CountExchange, calls the function once with all of them, checks the
// answers and hands them back.
//
// The function takes one list of `(itemset, candidates)` pairs and returns one entry per pair:
// for a tuple of candidates, `[fr(itemset), fr(itemset ∪ {c}) for c in candidates]`; for
// candidates None (every attribute after itemset[-1]), `[fr(itemset), a, fr(itemset ∪ {a}),
// ...]` over the attributes a whose count is not 0, so that the answer grows with the counts
// that are not 0 rather than with the width of the data. (Where few attributes may join, the
// search lists them instead, as one shared tuple per last attribute.) It runs on the thread
// that called the search, with the interpreter lock held. Whatever it raises passes unchanged,
// as does whatever an answer's own methods raise (its __len__, an entry's __index__) other than
// the TypeError of an answer of the wrong type; an answer of the wrong shape, or with a count
// that no data could give, raises ValueError saying which answer and what was wrong, so a wrong
// count never reaches the search. What no data can give is what the table of each count breaks:
// a count that is negative, above the number of rows or a support, an extension above its
// itemset, a single attribute other than its support, and below the inclusion-exclusion bounds
// (a set below the sum of its supports less (its size - 1) * n_rows; an extension below
// fr(itemset) + fr(attribute) - n_rows, also where a count of 0 is left out).
//
// Or, for a search told so, the function returns a list of flat answers, one per holder of some
// of the rows (bytes in FlatAnswerSum's layout, as ShardStore.count_flat gives them): they are
// summed here, with no Python int per count, and the sums checked as above. An answer whose
// every count fits 32 bits may come in half the bytes: the mark kNarrowFlatMark, then the same
// layout in 32-bit words. `sum_flat` is the same sum for a holder of several shards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "binding/boundary.hpp"
#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "rules/count_exchange.hpp"

namespace varnica::binding {

// The first bytes of a flat answer in 32-bit words. As a 64-bit word they are a count above
// any number of rows, so no answer in 64-bit words that could be right begins with them.
inline constexpr std::string_view kNarrowFlatMark{"flat u32", 8};

// A batch's answers (frequencies, ends, attributes, counts, as CountAnswers holds them) as one
// flat answer: 64-bit words in FlatAnswerSum's layout, or, with `narrow` where every count fits
// 32 bits, kNarrowFlatMark and the same layout in 32-bit words.
template <typename Answers>
PyRef flat_answer_bytes(const Answers& answers, bool narrow) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    const auto fits = [](std::uint64_t value) { return value <= most; };
    narrow = narrow && std::ranges::all_of(answers.frequencies, fits) &&
             std::ranges::all_of(answers.counts, fits) && answers.attributes.size() <= most;
    const std::size_t n = answers.frequencies.size();
    std::string flat(narrow ? kNarrowFlatMark : std::string_view{});
    flat.reserve(flat.size() + (narrow ? 4 : 8) * (2 * n + 2 * answers.attributes.size()));
    const auto append = [&](std::uint64_t value) {
        if (narrow) {
            const auto word = static_cast<std::uint32_t>(value);
            flat.append(reinterpret_cast<const char*>(&word), sizeof word);
        } else {
            flat.append(reinterpret_cast<const char*>(&value), sizeof value);
        }
    };
    for (const std::uint64_t frequency : answers.frequencies) {
        append(frequency);
    }
    for (std::size_t i = 0; i < n; ++i) {
        append(answers.ends[i] - (i == 0 ? 0 : answers.ends[i - 1]));
    }
    for (const auto attribute : answers.attributes) {
        append(attribute);
    }
    for (const std::uint64_t count : answers.counts) {
        append(count);
    }
    return checked(PyBytes_FromStringAndSize(flat.data(), static_cast<Py_ssize_t>(flat.size())));
}

class CountServer {
  public:
    // With `flat`, the function returns a list of flat answers (bytes of 64-bit words in
    // FlatAnswerSum's layout, in the machine's byte order), one per holder of some of the rows,
    // which are summed here and checked as the summed answers.
    CountServer(PyRef count, CountExchange& exchange, bool flat = false) noexcept
        : count_(std::move(count)), exchange_(exchange), flat_(flat) {}

    CountExchange& exchange() const noexcept { return exchange_; }

    // One round trip for the requests queued now (none: nothing is called). Throws
    // PythonErrorSet with the function's exception or the ValueError about its answer.
    void serve();

  private:
    // The tuple of every joinable attribute after the request's itemset (listed in its
    // candidates), made once per last attribute and shared by requests.
    PyObject* joinable_after(const CountRequest& request);
    PyRef request_object(const CountRequest& request);
    // A ValueError where a joinable attribute left out of an unlisted request's answer (a count
    // of 0; those listed are marked in `listed_`) cannot be 0: its support and the itemset's
    // frequency together exceed the rows.
    void check_unlisted(const CountRequest& request, std::uint64_t frequency,
                        const std::string& at);
    // The checked answers of `batch`.
    CountAnswers checked_answers(const std::vector<CountRequest>& batch, PyObject* answers);
    CountAnswers summed_flat_answers(const std::vector<CountRequest>& batch, PyObject* answers);

    PyRef count_;
    CountExchange& exchange_;
    bool flat_ = false;
    std::vector<bool> listed_;           // per attribute, false between answers: duplicates in one
    std::vector<PyRef> joinable_tails_;  // by the attribute they follow; empty until asked
    // Per attribute, the largest support of a joinable attribute from it on; empty until asked.
    std::vector<std::uint64_t> most_joinable_support_after_;
};

extern PyMethodDef sum_flat_definition;

}  // namespace varnica::binding
