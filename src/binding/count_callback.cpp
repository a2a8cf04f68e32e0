/*
 * Asks a Python callable for counts one batch at a time and refuses answers that no table of rows
 * could give. `serve` takes a batch from the exchange, turns it into Python tuples, calls the
 * callable, and gives the checked counts back in the order of the batch. Answers come either as
 * sequences of integers or as flat byte strings that are summed first; both routes end in the same
 * frequency, extension and left-out checks against the supports. `listed_` is scratch space shared
 * by both routes, marked and unmarked within one request. `sum_flat` offers the summing alone to
 * Python, without the checks against supports.
 */
#include "binding/count_callback.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"

namespace varnica::binding {

namespace {

PyRef int_tuple(std::span<const Attribute> values) {
    PyRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyRef value = checked(PyLong_FromUnsignedLongLong(values[i]));
        // PyTuple_SetItem takes over the reference even when it fails, so ownership is released
        // before the status is known. If a later value cannot be made, dropping the half-filled
        // tuple frees the values already in it.
        check_status(PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), value.release()));
    }
    return tuple;
}

[[noreturn]] void raise_value_error(const std::string& text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw PythonErrorSet();
}

// The texts passed in continue a sentence that starts with the callable's name, as in "count()
// answer 0, entry 2 is negative".
[[noreturn]] void bad_answer(const std::string& text) {
    raise_value_error("count() " + text);
}

// After a failed C-API call on an answer: an answer of the wrong type (TypeError) is a wrong
// answer; whatever else the answer's own methods raised (KeyboardInterrupt included) passes.
[[noreturn]] void bad_answer_if_mistyped(const std::string& text) {
    // This also matches subclasses of TypeError. It needs a pending exception, so it must follow
    // directly on the failed call.
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
        PyErr_Clear();
        bad_answer(text);
    }
    throw PythonErrorSet();
}

// The fewest rows that can hold both of two sets of `a` and `b` rows among `n`: a + b - n, or 0.
std::uint64_t least_overlap(std::uint64_t a, std::uint64_t b, std::uint64_t n) noexcept {
    // Written without a + b, which could overflow 64 bits; b must not exceed n, or n - b wraps
    // around. With n = 10 and b = 6, 4 rows lack b: a = 7 leaves an overlap of at least 3, while a
    // = 3 can avoid b entirely and gives 0.
    return a > n - b ? a - (n - b) : 0;
}

// Writes the set as a Python tuple, so a single attribute keeps its trailing comma: "fr((5,))",
// but "fr((2, 5))". With `extra` the itemset must not be empty, since the extra attribute is
// joined on by a comma.
std::string set_text(std::span<const Attribute> itemset, const Attribute* extra = nullptr) {
    std::string text = "fr((";
    for (std::size_t i = 0; i < itemset.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(itemset[i]);
    }
    if (extra != nullptr) {
        text += ", " + std::to_string(*extra);
    }
    return text + (itemset.size() + (extra != nullptr ? 1 : 0) == 1 ? ",))" : "))");
}

// The entry as a count in 0..n_rows, or a ValueError naming the answer and the entry.
std::uint64_t count_value(PyObject* entry, std::size_t answer, std::size_t position,
                          std::uint64_t n_rows) {
    const std::string where =
        "answer " + std::to_string(answer) + ", entry " + std::to_string(position);
    // Takes ints and objects with __index__; a float raises TypeError, which becomes the "not an
    // integer" message.
    const PyRef index = PyRef::steal(PyNumber_Index(entry));
    if (!index) {
        bad_answer_if_mistyped(where + " is not an integer");
    }
    int overflow = 0;
    // For an integer outside long long this returns -1 with no exception and sets `overflow` to
    // the sign. Huge answers therefore get the same "negative" or "above" messages as small ones
    // instead of an OverflowError.
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr) {
        throw PythonErrorSet();
    }
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        bad_answer(where + " is negative");
    }
    // Negative values have been refused by now, so the cast to unsigned keeps the value.
    if (overflow > 0 || static_cast<unsigned long long>(value) > n_rows) {
        bad_answer(where + " is above the number of rows, " + std::to_string(n_rows));
    }
    return static_cast<std::uint64_t>(value);
}

// The sum of a list of flat answers to n requests over attributes below `width`; a ValueError
// starting with `who` when one is not bytes of 64-bit words in the layout or a sum overflows.
CountAnswers summed(PyObject* answers, std::size_t n, std::size_t width, const std::string& who) {
    // Any iterable will do, a generator included. The new list owns its items, which keeps the
    // byte buffers read below alive.
    const PyRef parts = PyRef::steal(PySequence_List(answers));
    if (!parts) {
        PyErr_Clear();
        raise_value_error(who + "must return a list of flat answers (bytes)");
    }
    FlatAnswerSum sum(n, width);
    // The words of each part, copied (bytes promise no alignment for them), 32-bit ones widened.
    std::vector<std::vector<std::uint64_t>> copies;
    const Py_ssize_t size = PyList_Size(parts.get());
    // Room for every part is made up front, so adding a copy never moves the earlier ones. They
    // all stay in place until the final sum has been taken.
    copies.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t p = 0; p < size; ++p) {
        PyObject* part = PyList_GetItem(parts.get(), p);
        char* data = nullptr;
        Py_ssize_t signed_length = 0;
        // The type is tested first, so the second call only sees bytes objects. `data` then points
        // into the object itself and is not a copy.
        if (PyBytes_Check(part) == 0 || PyBytes_AsStringAndSize(part, &data, &signed_length) != 0) {
            PyErr_Clear();
            raise_value_error(who + "flat answer " + std::to_string(p) +
                              " is not bytes of 64-bit words");
        }
        const auto length = static_cast<std::size_t>(signed_length);
        // The length is compared first so that memcmp does not read past a short answer. An answer
        // shorter than the mark is taken as 64-bit words.
        const bool narrow = length >= kNarrowFlatMark.size() &&
                            std::memcmp(data, kNarrowFlatMark.data(), kNarrowFlatMark.size()) == 0;
        std::vector<std::uint64_t>& words = copies.emplace_back();
        if (narrow) {
            // The mark does not count as words. With the 8-byte mark b'flat u32', an answer of 20
            // bytes leaves 12, which make 3 words.
            const std::size_t bytes = length - kNarrowFlatMark.size();
            if (bytes % 4 != 0) {
                raise_value_error(who + "flat answer " + std::to_string(p) +
                                  " is not bytes of 32-bit words after its mark");
            }
            words.resize(bytes / 4);
            const char* const from = data + kNarrowFlatMark.size();
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::uint32_t word = 0;
                // The words are read in the machine's own byte order, as in the 64-bit branch, so
                // the sender must use the same one.
                std::memcpy(&word, from + 4 * i, 4);
                words[i] = word;
            }
        } else {
            if (length % 8 != 0) {
                raise_value_error(who + "flat answer " + std::to_string(p) +
                                  " is not bytes of 64-bit words");
            }
            words.resize(length / 8);
            std::memcpy(words.data(), data, length);
        }
        // `add` and `sum` report through text: empty means success, anything else completes the
        // error message.
        if (const std::string wrong = sum.add(words); !wrong.empty()) {
            raise_value_error(who + "flat answer " + std::to_string(p) + " " + wrong);
        }
    }
    CountAnswers counts;
    if (const std::string wrong = sum.sum(counts); !wrong.empty()) {
        raise_value_error(who + "flat answers: " + wrong);
    }
    return counts;
}

// Counts that no rows could give: a set above a support, one attribute other than its support,
// a set below what its supports leave (at most n_rows - fr(a) rows lack each attribute a).
void check_frequency(const std::string& at, std::span<const Attribute> itemset,
                     std::uint64_t frequency, const std::vector<std::uint64_t>& supports,
                     std::uint64_t n_rows) {
    // The attributes index `supports` directly, so each must be below its size. The supports must
    // not exceed n_rows, or the lower bound further down wraps around.
    for (const Attribute a : itemset) {
        if (frequency > supports[a]) {
            bad_answer(at + set_text(itemset) + " = " + std::to_string(frequency) +
                       " is above the support of " + std::to_string(a) + ", " +
                       std::to_string(supports[a]));
        }
    }
    if (itemset.size() == 1 && frequency != supports[itemset[0]]) {
        bad_answer(at + set_text(itemset) + " = " + std::to_string(frequency) +
                   " differs from supports[" + std::to_string(itemset[0]) +
                   "] = " + std::to_string(supports[itemset[0]]));
    }
    // Folds the pairwise bound over the itemset. With n_rows = 10 and supports 8, 7 and 6, `least`
    // goes 10, 8, 5, 1, so a frequency of 0 is refused. Once the bound reaches 0 it stays there.
    std::uint64_t least = n_rows;
    for (const Attribute a : itemset) {
        least = least_overlap(least, supports[a], n_rows);
    }
    if (frequency < least) {
        bad_answer(at + set_text(itemset) + " = " + std::to_string(frequency) + " is below " +
                   std::to_string(least) +
                   ", the fewest rows of n_rows = " + std::to_string(n_rows) +
                   " that hold every one of its attributes given their supports");
    }
}

// The same for an extension: above its itemset or the support of the attribute added, or below
// fr(itemset) + fr(attribute) - n_rows.
void check_extension(const std::string& at, std::span<const Attribute> itemset,
                     std::uint64_t frequency, Attribute c, std::uint64_t count,
                     const std::vector<std::uint64_t>& supports, std::uint64_t n_rows) {
    if (count > frequency) {
        bad_answer(at + set_text(itemset, &c) + " = " + std::to_string(count) + " is above " +
                   set_text(itemset) + " = " + std::to_string(frequency));
    }
    if (count > supports[c]) {
        bad_answer(at + set_text(itemset, &c) + " = " + std::to_string(count) +
                   " is above the support of " + std::to_string(c) + ", " +
                   std::to_string(supports[c]));
    }
    // With frequency 6, support 7 and 10 rows, at least 3 rows hold both, so a count of 2 is
    // refused. The message can print the plain formula because a count is only below `least` when
    // `least` is positive.
    const std::uint64_t least = least_overlap(frequency, supports[c], n_rows);
    if (count < least) {
        bad_answer(at + set_text(itemset, &c) + " = " + std::to_string(count) + " is below " +
                   set_text(itemset) + " + the support of " + std::to_string(c) +
                   " - n_rows = " + std::to_string(frequency) + " + " +
                   std::to_string(supports[c]) + " - " + std::to_string(n_rows));
    }
}

}  // namespace

// Whether the request is for every attribute after the itemset, unlisted.
bool unlisted(const CountRequest& request) noexcept {
    // `every_joinable` alone is not enough: when the candidates are also filled in, the request is
    // answered with one count per candidate.
    return request.every_joinable && request.candidates.empty();
}

// Keeps one candidate tuple per last attribute and shares it between requests. This relies on the
// candidates of an `every_joinable` request depending on nothing but the last attribute of its
// itemset, which must not be empty. The pointer returned is borrowed; `joinable_tails_` owns the
// tuple.
PyObject* CountServer::joinable_after(const CountRequest& request) {
    const auto at = static_cast<std::size_t>(request.itemset.back());
    if (joinable_tails_.empty()) {
        joinable_tails_.resize(exchange_.supports().size());
    }
    PyRef& tail = joinable_tails_.at(at);
    if (!tail) {
        tail = int_tuple(request.candidates);
    }
    return tail.get();
}

PyRef CountServer::request_object(const CountRequest& request) {
    PyRef itemset = int_tuple(request.itemset);
    // The three forms the callable can see: None for an unlisted request, the shared tuple for
    // every joinable attribute, or a fresh tuple of chosen candidates. `borrow` adds a reference
    // of its own, which the pair then takes over.
    PyRef candidates = unlisted(request)        ? PyRef::borrow(Py_None)
                       : request.every_joinable ? PyRef::borrow(joinable_after(request))
                                                : int_tuple(request.candidates);
    PyRef pair = checked(PyTuple_New(2));
    check_status(PyTuple_SetItem(pair.get(), 0, itemset.release()));
    check_status(PyTuple_SetItem(pair.get(), 1, candidates.release()));
    return pair;
}

// An attribute missing from a sparse answer stands for a count of 0, and this refuses the answer
// where 0 is impossible. The caller must first mark the answer's attributes in `listed_` and make
// sure that `frequency` is at most n_rows.
void CountServer::check_unlisted(const CountRequest& request, std::uint64_t frequency,
                                 const std::string& at) {
    const std::vector<std::uint64_t>& supports = exchange_.supports();
    const std::uint64_t n_rows = exchange_.n_rows();
    // Built once and kept: entry a is the largest support of a joinable attribute at or after a.
    // Supports 5, 9, 3 with attribute 1 not joinable give 5, 3, 3, 0. The extra 0 at the end
    // serves an itemset that ends in the last attribute.
    if (most_joinable_support_after_.empty()) {
        most_joinable_support_after_.assign(supports.size() + 1, 0);
        for (std::size_t a = supports.size(); a-- > 0;) {
            most_joinable_support_after_[a] =
                std::max(most_joinable_support_after_[a + 1],
                         exchange_.joinable(static_cast<Attribute>(a)) ? supports[a] : 0);
        }
    }
    const auto after = static_cast<std::size_t>(request.itemset.back()) + 1;
    // An overlap is forced only when a support exceeds n_rows - frequency: with 10 rows and
    // frequency 4, only supports above 6 count. This one comparison spares most of the work of the
    // scan below when no support is that large.
    if (most_joinable_support_after_[after] <= n_rows - frequency) {
        return;  // no joinable attribute after the itemset must share a row with it
    }
    for (std::size_t c = after; c < supports.size(); ++c) {
        const auto attribute = static_cast<Attribute>(c);
        if (!listed_[c] && exchange_.joinable(attribute) &&
            least_overlap(frequency, supports[c], n_rows) > 0) {
            bad_answer(at + "the attribute " + std::to_string(c) + " is left out (a count of 0), " +
                       "but " + set_text(request.itemset) + " = " + std::to_string(frequency) +
                       " and its support, " + std::to_string(supports[c]) +
                       ", share a row among n_rows = " + std::to_string(n_rows));
        }
    }
}

// Reads the answers through the general sequence protocol, so lists, tuples and other sequences
// all work, and their own Python code may run in between. The first wrong entry throws, and the
// counts gathered so far are dropped.
CountAnswers CountServer::checked_answers(const std::vector<CountRequest>& batch,
                                          PyObject* answers) {
    const Py_ssize_t size = PySequence_Size(answers);
    if (size < 0) {
        bad_answer_if_mistyped("must return a sequence with one answer per request");
    }
    if (static_cast<std::size_t>(size) != batch.size()) {
        bad_answer("returned " + std::to_string(size) + " answers for " +
                   std::to_string(batch.size()) + " requests");
    }
    const std::uint64_t n_rows = exchange_.n_rows();
    const std::vector<std::uint64_t>& supports = exchange_.supports();
    const std::uint64_t width = supports.size();
    // Starts each batch with no marks, including any left behind when an earlier batch was refused
    // halfway through a request.
    listed_.assign(width, false);
    CountAnswers checked_counts;
    checked_counts.frequencies.reserve(batch.size());
    checked_counts.ends.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const CountRequest& request = batch[i];
        const PyRef answer = checked(PySequence_GetItem(answers, static_cast<Py_ssize_t>(i)));
        const Py_ssize_t signed_length = PySequence_Size(answer.get());
        if (signed_length < 0) {
            bad_answer_if_mistyped("answer " + std::to_string(i) + " is not a sequence of counts");
        }
        const auto length = static_cast<std::size_t>(signed_length);
        const bool sparse = unlisted(request);
        if (sparse) {
            // A sparse answer is one frequency plus two entries per pair, so its length is odd: 5
            // entries mean two pairs. The test also refuses an empty answer, so entry 0 exists
            // below.
            if (length % 2 != 1) {
                bad_answer("answer " + std::to_string(i) + " has " + std::to_string(length) +
                           " entries, not fr(itemset) followed by (attribute, count) pairs");
            }
        } else if (length != 1 + request.candidates.size()) {
            bad_answer("answer " + std::to_string(i) + " has " + std::to_string(length) +
                       " counts, not 1 + len(candidates) = " +
                       std::to_string(1 + request.candidates.size()));
        }
        // Returns an owned reference. The temporary lives to the end of the full expression, so
        // the entry stays alive while `count_value` reads it.
        const auto entry_at = [&](std::size_t j) {
            return checked(PySequence_GetItem(answer.get(), static_cast<Py_ssize_t>(j)));
        };
        const std::span<const Attribute> itemset = request.itemset;
        const std::string at = "answer " + std::to_string(i) + ": ";
        const std::uint64_t frequency = count_value(entry_at(0).get(), i, 0, n_rows);
        check_frequency(at, itemset, frequency, supports, n_rows);
        checked_counts.frequencies.push_back(frequency);
        // Where this request's pairs begin in the shared arrays, needed to take back its marks
        // afterwards.
        const std::size_t first = checked_counts.attributes.size();
        const std::size_t pairs = sparse ? length / 2 : request.candidates.size();
        for (std::size_t j = 0; j < pairs; ++j) {
            Attribute c = 0;
            // For listed candidates, count j is entry j + 1. In a sparse answer pair j has its
            // attribute at 2j + 1 and its count right after, so pair 1 is entries 3 and 4.
            std::size_t position = j + 1;
            if (sparse) {
                position = 2 * j + 1;
                // An attribute is not bounded by the number of rows, so the largest limit is
                // passed here and the real range is tested next.
                const std::uint64_t attribute =
                    count_value(entry_at(position).get(), i, position,
                                std::numeric_limits<std::uint64_t>::max());
                // Must come before `listed_` and `supports` are indexed with the attribute. The
                // pairs may come in any order, as only the range and duplicates are checked.
                if (attribute >= width || attribute <= itemset.back()) {
                    bad_answer(at + "entry " + std::to_string(position) + ", the attribute " +
                               std::to_string(attribute) + ", is not after " +
                               std::to_string(itemset.back()) + " and below " +
                               std::to_string(width));
                }
                c = static_cast<Attribute>(attribute);
                if (listed_[c]) {
                    bad_answer(at + "the attribute " + std::to_string(c) + " is listed twice");
                }
                listed_[c] = true;
                ++position;
            } else {
                c = request.candidates[j];
            }
            const std::uint64_t count = count_value(entry_at(position).get(), i, position, n_rows);
            check_extension(at, itemset, frequency, c, count, supports, n_rows);
            checked_counts.attributes.push_back(c);
            checked_counts.counts.push_back(count);
        }
        if (sparse) {
            check_unlisted(request, frequency, at);
            // Unmarks just the attributes of this answer, so the cost follows the number of pairs
            // and not the number of columns.
            for (std::size_t j = first; j < checked_counts.attributes.size(); ++j) {
                listed_[checked_counts.attributes[j]] = false;
            }
        }
        // The ends are running totals: requests with 2 and then 3 pairs give 2 and 5, and each
        // request's pairs start where the previous one's end.
        checked_counts.ends.push_back(checked_counts.attributes.size());
    }
    return checked_counts;
}

// Runs Python code, so the thread must hold the GIL. An empty batch returns without calling
// Python. Any exception, from the callable or from a check, leaves before `answer` is reached, so
// the exchange never receives part of a batch.
void CountServer::serve() {
    const std::vector<CountRequest> batch = exchange_.take();
    if (batch.empty()) {
        return;
    }
    const PyRef requests = checked(PyList_New(static_cast<Py_ssize_t>(batch.size())));
    for (std::size_t i = 0; i < batch.size(); ++i) {
        PyRef request = request_object(batch[i]);
        // The list takes over the reference even on failure, as with the tuples above. Request i
        // sits at index i, which is how answers are matched to requests.
        check_status(PyList_SetItem(requests.get(), static_cast<Py_ssize_t>(i), request.release()));
    }
    const PyRef answers =
        checked(PyObject_CallFunctionObjArgs(count_.get(), requests.get(), nullptr));
    const CountAnswers counts =
        flat_ ? summed_flat_answers(batch, answers.get()) : checked_answers(batch, answers.get());
    exchange_.answer(batch, counts);
}

// The parts are added up before anything is compared with the supports, because the bounds hold
// for the totals and a single part may well be below them.
CountAnswers CountServer::summed_flat_answers(const std::vector<CountRequest>& batch,
                                              PyObject* answers) {
    const std::vector<std::uint64_t>& supports = exchange_.supports();
    const CountAnswers counts = summed(answers, batch.size(), supports.size(), "count() ");
    const std::uint64_t n_rows = exchange_.n_rows();
    std::size_t first = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const CountRequest& request = batch[i];
        const std::span<const Attribute> itemset = request.itemset;
        const std::string at = "answer " + std::to_string(i) + ": ";
        const std::uint64_t frequency = counts.frequencies[i];
        // The sum itself knows no row count, so this limit is tested here, where the other route
        // has it from `count_value`. `check_unlisted` relies on it when it subtracts the frequency
        // from n_rows.
        if (frequency > n_rows) {
            bad_answer(at + set_text(itemset) + " = " + std::to_string(frequency) +
                       " is above the number of rows, " + std::to_string(n_rows));
        }
        check_frequency(at, itemset, frequency, supports, n_rows);
        const std::size_t end = counts.ends[i];
        const std::span<const Attribute> named(counts.attributes.data() + first, end - first);
        // Listed candidates must all be named, in the same order; one that is left out is refused
        // and not read as 0.
        if (!unlisted(request) && !std::ranges::equal(named, request.candidates)) {
            bad_answer(at + "the pairs name " + std::to_string(named.size()) +
                       " attributes, not the " + std::to_string(request.candidates.size()) +
                       " candidates in their order");
        }
        for (std::size_t j = first; j < end; ++j) {
            const Attribute c = counts.attributes[j];
            // The sum only keeps attributes below the width. That they come after the itemset is
            // known only from the request, so it is tested here.
            if (unlisted(request) && c <= itemset.back()) {
                bad_answer(at + "the attribute " + std::to_string(c) + " is not after " +
                           std::to_string(itemset.back()));
            }
            check_extension(at, itemset, frequency, c, counts.counts[j], supports, n_rows);
        }
        if (unlisted(request)) {
            // Gives the marks their size on first use, since this route does not go through
            // `checked_answers`.
            listed_.resize(supports.size(), false);
            for (const Attribute c : named) {
                listed_[c] = true;
            }
            check_unlisted(request, frequency, at);
            for (const Attribute c : named) {
                listed_[c] = false;
            }
        }
        first = end;
    }
    return counts;
}

namespace {

// The order of the names fixes the slot numbers used in `sum_flat`: answers is 0, n_requests 1,
// width 2 and narrow 3.
constexpr std::string_view sum_flat_parameters[] = {"answers", "n_requests", "width", "narrow"};
const ParameterDescriptor sum_flat_descriptor{"sum_flat", "", sum_flat_parameters, 3};

PyObject* sum_flat(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const auto slots = bind_arguments<std::size(sum_flat_parameters)>(sum_flat_descriptor,
                                                                          positional, keywords);
        const std::uint64_t n =
            convert_argument("n_requests", [&] { return to_uint64(slots[1].get()); });
        const std::uint64_t width =
            convert_argument("width", [&] { return to_uint64(slots[2].get()); });
        // Attributes below the width must fit the Attribute type, so a larger width is refused
        // before it is used for the sum.
        if (width > std::numeric_limits<Attribute>::max()) {
            raise_value_error("sum_flat() width " + std::to_string(width) + " is too large");
        }
        const CountAnswers counts = summed(slots[0].get(), static_cast<std::size_t>(n),
                                           static_cast<std::size_t>(width), "sum_flat() ");
        // An omitted `narrow` leaves its slot empty and means false; otherwise any Python object
        // is judged by its truth value. PyObject_IsTrue gives -1 when that fails, which is why the
        // status is checked before the comparison with 1.
        const int narrow = slots[3] ? PyObject_IsTrue(slots[3].get()) : 0;
        check_status(narrow);
        return flat_answer_bytes(counts, narrow == 1);
    });
}

}  // namespace

// The first line of the text, up to the "--", is the signature that CPython splits off for
// `inspect.signature`; the rest becomes the docstring. Keep it in step with the parameter names
// above.
PyMethodDef sum_flat_definition = {
    "sum_flat",
    method_function(&sum_flat),
    METH_VARARGS | METH_KEYWORDS,
    "sum_flat(answers, n_requests, width, narrow=False)\n--\n\n"
    "The sum of a list of flat answers to the same n_requests requests (bytes of 64-bit words, "
    "as ShardStore.count_flat gives them, or of 32-bit words after the mark b'flat u32', as "
    "count_shards_flat(..., narrow=True) gives them) over attributes below `width`, as one flat "
    "answer of 64-bit words (with `narrow`, of 32-bit words after the mark where every sum fits "
    "them): per request the pairs of every attribute some answer named, ascending. ValueError "
    "when an answer breaks the layout, names an attribute twice in a request or one at or past "
    "the width, or a sum overflows.",
};

}  // namespace varnica::binding
