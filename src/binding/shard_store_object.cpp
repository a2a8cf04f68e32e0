/*
 * Holds one shard of transaction rows in a native store and answers batches of support counts on
 * it. The constructor checks and maps every index, then builds the store with the interpreter
 * released. A batch goes from Python pairs into one flat array with bounds, from there into spans
 * over that array, through `count_requests`, and back as lists or packed bytes. Counting on a
 * single shard shares that shard's scratch under a mutex, while counting over several stores uses
 * a scratch per call. The analysis of supports at the end needs no store.
 */
#include "binding/shard_store_object.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/count_callback.hpp"
#include "binding/ln_factorials_function.hpp"
#include "binding/module_state.hpp"
#include "binding/py_ref.hpp"
#include "binding/rows_object.hpp"
#include "binding/tarone_result_object.hpp"
#include "binding/type_support.hpp"
#include "correction/tarone.hpp"
#include "matrix/shard_counts.hpp"
#include "matrix/transaction_store.hpp"

namespace varnica::binding {

namespace {

// The store and the scratch of its counting; two Python threads may count at once, so the
// scratch is taken under the mutex (after the interpreter lock is given up, never before).
struct Shard {
    TransactionStore store;
    std::mutex counting;
    ShardCountScratch scratch;
};

// The shard sits behind a pointer because a std::mutex cannot be moved, while the record is moved
// into its Python object.
struct ShardStoreRecord {
    std::unique_ptr<Shard> shard;
};

// Needs the interpreter held, as it sets the Python error before it throws; it must not be called
// where a `ReleasedInterpreter` is in scope.
[[noreturn]] void raise_value_error(const std::string& text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw PythonErrorSet();
}

std::string range_text(std::uint64_t k) {
    return "0.." + std::to_string(k);
}

constexpr std::string_view constructor_parameters[] = {"rows", "k", "columns"};
const ParameterDescriptor constructor_descriptor{"ShardStore", "", constructor_parameters, 2, 1};

PyObject* shard_store_new(PyTypeObject* type, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const auto slots = bind_arguments<std::size(constructor_parameters)>(constructor_descriptor,
                                                                             positional, keywords);
        Transactions rows = convert_argument("rows", [&] { return rows_argument(slots[0].get()); });
        const std::uint64_t k = checked_largest_attribute(
            convert_argument("k", [&] { return to_uint64(slots[1].get()); }));
        const std::optional<std::vector<Attribute>> columns =
            convert_optional_argument("columns", slots[2], to_attributes);
        // Checked before any row is read, so an attribute taken from `columns` further down needs
        // no check of its own.
        if (columns) {
            for (const Attribute attribute : *columns) {
                if (attribute > k) {
                    raise_value_error("columns holds the attribute " + std::to_string(attribute) +
                                      ", outside " + range_text(k));
                }
            }
        }
        // Every index is checked here: the store itself would ignore an index beyond its
        // columns, and a count that silently leaves rows out would be a wrong answer.
        std::vector<Attribute> items;
        // The rows are copied into flat arrays because `rows` may be shared with a Rows object,
        // and the mapping below overwrites the ids in place.
        items.reserve(rows.n_items());
        std::vector<std::size_t> row_ends;
        row_ends.reserve(rows.n_rows());
        rows.for_each_row([&](std::size_t /*r*/, const auto row) {
            items.insert(items.end(), row.begin(), row.end());
            row_ends.push_back(items.size());
        });
        // `at` is not reset between rows: it runs once through all the items while r follows it,
        // so that an error can name the row. An empty row has the same end as the row before it,
        // and its inner loop does nothing.
        for (std::size_t r = 0, at = 0; r < rows.n_rows(); ++r) {
            for (; at < row_ends[r]; ++at) {
                const Attribute index = items[at];
                if (columns) {
                    // With `columns`, a row holds positions in that list and not attributes. For
                    // columns (4, 1), the row (0, 1) becomes 4, 1, and an index of 2 is refused
                    // even if k is larger.
                    if (index >= columns->size()) {
                        raise_value_error("row " + std::to_string(r) + " holds the index " +
                                          std::to_string(index) + ", outside " +
                                          range_text(columns->size() - 1) + " of columns");
                    }
                    items[at] = (*columns)[static_cast<std::size_t>(index)];
                } else if (index > k) {
                    raise_value_error("row " + std::to_string(r) + " holds the attribute " +
                                      std::to_string(index) + ", outside " + range_text(k));
                }
            }
        }
        // Gives up this reference to the input before the store is built, so that converted rows
        // do not take memory beside the copy. It has to come after the loop, which still asks for
        // the number of rows.
        rows = Transactions();
        auto shard = std::make_unique<Shard>();
        {
            // Only C++ data is touched in this scope, so other Python threads can run while the
            // store is built. The store gets k + 1 columns, for the attributes 0..k.
            const ReleasedInterpreter released;
            shard->store = TransactionStore::from_rows(
                Transactions(std::move(items), std::move(row_ends)), k + 1);
        }
        return make_record_object(reinterpret_cast<PyObject*>(type),
                                  ShardStoreRecord{std::move(shard)});
    });
}

// Does not check the type: `self` must be a ShardStore. The reference is valid as long as that
// object lives, and it is not const because counting writes to the scratch.
Shard& shard_of(PyObject* self) {
    return *record_of<ShardStoreRecord>(self).shard;
}

// The attributes of one side of a request, appended to `flat`; each checked against k.
void append_attributes(PyObject* sequence, const char* side, std::size_t request, std::uint64_t k,
                       std::vector<Attribute>& flat) {
    // The whole side is converted and checked before anything is appended, so a refused attribute
    // leaves `flat` as it was.
    const std::vector<Attribute> attributes = to_attributes(sequence);
    for (const Attribute attribute : attributes) {
        if (attribute > k) {
            // `side` brings its own verb, which makes the text read, for example, "request 2: the
            // itemset holds the attribute 9, outside 0..7".
            raise_value_error("request " + std::to_string(request) + ": the " + side +
                              " the attribute " + std::to_string(attribute) + ", outside " +
                              range_text(k));
        }
    }
    flat.insert(flat.end(), attributes.begin(), attributes.end());
}

// The mask of the `joinable` argument of count and count_flat (None: empty, every attribute).
std::vector<bool> joinable_mask(PyObject* joinable, std::uint64_t k) {
    // An empty mask means no restriction. That differs from an empty `joinable` sequence, which
    // gives a mask of k + 1 false entries and so leaves no attribute to join.
    std::vector<bool> mask;
    if (joinable == nullptr || joinable == Py_None) {
        return mask;
    }
    mask.assign(static_cast<std::size_t>(k + 1), false);
    for (const Attribute attribute : to_attributes(joinable)) {
        if (attribute > k) {
            raise_value_error("joinable holds the attribute " + std::to_string(attribute) +
                              ", outside " + range_text(k));
        }
        mask[static_cast<std::size_t>(attribute)] = true;
    }
    return mask;
}

// A batch of (itemset, candidates) pairs from Python, with every attribute checked against k:
// request i's itemset is flat[bounds[2i], bounds[2i+1]), its candidates
// flat[bounds[2i+1], bounds[2i+2]).
struct ParsedBatch {
    std::vector<Attribute> flat;
    // Starts with 0 so that each range has a lower bound; n requests make 2n + 1 entries. The
    // requests ((1, 3), (5,)) and ((2,), None) give flat 1, 3, 5, 2 and bounds 0, 2, 3, 4, 4.
    std::vector<std::size_t> bounds{0};
    // True where the candidates were None. The candidate range is then empty, and this flag alone
    // tells it from an empty list of candidates.
    std::vector<bool> every_after;

    // The spans point into `flat`, so this is called once the batch is complete, and the batch has
    // to stay alive and unchanged for as long as the requests are used.
    std::vector<ShardRequest> requests() const {
        std::vector<ShardRequest> batch;
        batch.reserve(every_after.size());
        const std::span<const Attribute> all(flat);
        for (std::size_t i = 0; i < every_after.size(); ++i) {
            batch.push_back(
                ShardRequest{all.subspan(bounds[2 * i], bounds[2 * i + 1] - bounds[2 * i]),
                             all.subspan(bounds[2 * i + 1], bounds[2 * i + 2] - bounds[2 * i + 1]),
                             every_after[i]});
        }
        return batch;
    }
};

ParsedBatch parsed_batch(PyObject* requests_object, std::uint64_t k) {
    // The copy takes any iterable and fixes the number of requests, even if the caller's own list
    // changes during the conversion.
    const PyRef requests_list = checked(PySequence_List(requests_object));
    const Py_ssize_t n_requests = PyList_Size(requests_list.get());
    ParsedBatch parsed;
    parsed.bounds.reserve(static_cast<std::size_t>(n_requests) * 2 + 1);
    for (Py_ssize_t i = 0; i < n_requests; ++i) {
        // A borrowed reference, kept alive by `requests_list`.
        PyObject* request = PyList_GetItem(requests_list.get(), i);
        const auto at = static_cast<std::size_t>(i);
        // A string of two characters is a sequence of length 2 as well, so strings are refused
        // first. PySequence_Size can fail and leave an error of its own, which is cleared before
        // the TypeError is set.
        if (PyUnicode_Check(request) != 0 || PySequence_Check(request) == 0 ||
            PySequence_Size(request) != 2) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "request %zd is not an (itemset, candidates) pair", i);
            throw PythonErrorSet();
        }
        const PyRef itemset = checked(PySequence_GetItem(request, 0));
        const PyRef candidates = checked(PySequence_GetItem(request, 1));
        append_attributes(itemset.get(), "itemset holds", at, k, parsed.flat);
        parsed.bounds.push_back(parsed.flat.size());
        const bool every = candidates.get() == Py_None;
        // None asks for the attributes after the itemset's last one, which an empty itemset does
        // not have. The itemset is empty when the bound just pushed equals the one before it.
        if (every && parsed.bounds[2 * at + 1] == parsed.bounds[2 * at]) {
            raise_value_error("request " + std::to_string(i) +
                              ": candidates None (every attribute after the itemset's last) "
                              "needs an itemset that is not empty");
        }
        if (!every) {
            append_attributes(candidates.get(), "candidates hold", at, k, parsed.flat);
        }
        parsed.every_after.push_back(every);
        // Pushed for None too: the bound then repeats the previous one, which keeps two bounds per
        // request, as `requests` expects.
        parsed.bounds.push_back(parsed.flat.size());
    }
    return parsed;
}

// Does the Python work first, with the interpreter held, and then counts without it. Both the list
// form and the flat form of the answer come from here, so the two accept the same input and raise
// the same errors.
ShardAnswers count_batch(PyObject* self, PyObject* requests_object, PyObject* joinable) {
    Shard& shard = shard_of(self);
    const std::uint64_t k = shard.store.n_cols - 1;
    const std::vector<bool> mask = joinable_mask(joinable, k);
    const ParsedBatch parsed = parsed_batch(requests_object, k);
    const std::vector<ShardRequest> batch = parsed.requests();
    ShardAnswers answers;
    answers.frequencies.reserve(batch.size());
    answers.ends.reserve(batch.size());
    {
        // The interpreter is released before the mutex is taken, and the mutex is unlocked before
        // the interpreter is taken back, as locals are destroyed in reverse order. The other way
        // round, one thread could hold the mutex and wait for the interpreter while a second holds
        // the interpreter and waits for the mutex.
        const ReleasedInterpreter released;
        const std::lock_guard<std::mutex> lock(shard.counting);
        count_requests(shard.store, batch, shard.scratch, answers, {}, mask);
    }
    return answers;
}

constexpr std::string_view count_parameters[] = {"requests", "joinable"};
const ParameterDescriptor count_descriptor{"count", "", count_parameters, 1};
const ParameterDescriptor count_flat_descriptor{"count_flat", "", count_parameters, 1};

PyObject* shard_store_count(PyObject* self, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const auto slots =
            bind_arguments<std::size(count_parameters)>(count_descriptor, positional, keywords);
        // The requests are read twice, by `count_batch` and again below to see which candidates
        // were None. Without this list a generator would be used up after the first reading.
        const PyRef requests_list = checked(PySequence_List(slots[0].get()));
        const ShardAnswers answers = count_batch(self, requests_list.get(), slots[1].get());
        const std::size_t n = answers.frequencies.size();
        PyRef result = checked(PyList_New(static_cast<Py_ssize_t>(n)));
        // Runs on through the counts of all requests: request i owns the entries from where the
        // previous one stopped up to ends[i].
        std::size_t next = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const PyRef candidates = checked(PySequence_GetItem(
                PyList_GetItem(requests_list.get(), static_cast<Py_ssize_t>(i)), 1));
            // Listed candidates get their counts only; every attribute after the itemset, the
            // (attribute, count) pairs.
            const bool pairs = candidates.get() == Py_None;
            const std::size_t end = answers.ends[i];
            // One place for the itemset's own count, then one per listed candidate or two per
            // pair. Three counts give a list of 4 for listed candidates and of 7 for None. The
            // length has to be exact, as a place left unfilled would hold a null pointer.
            const std::size_t length = 1 + (end - next) * (pairs ? 2 : 1);
            PyRef entry = checked(PyList_New(static_cast<Py_ssize_t>(length)));
            Py_ssize_t at = 0;
            check_status(
                PyList_SetItem(entry.get(), at++, to_python(answers.frequencies[i]).release()));
            for (; next < end; ++next) {
                if (pairs) {
                    check_status(PyList_SetItem(
                        entry.get(), at++,
                        to_python(static_cast<std::uint64_t>(answers.attributes[next])).release()));
                }
                check_status(
                    PyList_SetItem(entry.get(), at++, to_python(answers.counts[next]).release()));
            }
            // Hands the finished entry over to the result list, which owns it from then on.
            check_status(PyList_SetItem(result.get(), static_cast<Py_ssize_t>(i), entry.release()));
        }
        return result;
    });
}

PyObject* shard_store_count_flat(PyObject* self, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const auto slots = bind_arguments<std::size(count_parameters)>(count_flat_descriptor,
                                                                       positional, keywords);
        // Skips the Python list per request and packs the answers as they are; `false` asks for
        // the 64-bit layout.
        return flat_answer_bytes(count_batch(self, slots[0].get(), slots[1].get()), false);
    });
}

constexpr std::string_view count_shards_parameters[] = {"stores", "requests", "joinable", "narrow"};
const ParameterDescriptor count_shards_descriptor{"count_shards_flat", "", count_shards_parameters,
                                                  2};

PyObject* count_shards_flat(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const auto slots = bind_arguments<std::size(count_shards_parameters)>(
            count_shards_descriptor, positional, keywords);
        // Whatever error the attempt left is replaced by one that names the argument.
        const PyRef store_list = PyRef::steal(PySequence_List(slots[0].get()));
        if (!store_list) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "count_shards_flat() stores must be a sequence");
            throw PythonErrorSet();
        }
        const Py_ssize_t n_stores = PyList_Size(store_list.get());
        // Refused here because k and the comparison of the stores below are taken from the first
        // store.
        if (n_stores == 0) {
            raise_value_error("count_shards_flat() needs at least one store");
        }
        // The stores are kept alive by the list while the interpreter is given up; they are
        // immutable, so no lock is needed to read them, and the scratch is this call's own.
        auto* const shard_store_class =
            reinterpret_cast<PyTypeObject*>(engine_state().shard_store.get());
        std::vector<const TransactionStore*> stores;
        for (Py_ssize_t i = 0; i < n_stores; ++i) {
            PyObject* store = PyList_GetItem(store_list.get(), i);
            // The type has to be checked before `shard_of`, which reads the object's memory as a
            // shard without asking.
            if (PyObject_TypeCheck(store, shard_store_class) == 0) {
                PyErr_Format(PyExc_TypeError, "count_shards_flat() stores[%zd] is not a ShardStore",
                             i);
                throw PythonErrorSet();
            }
            stores.push_back(&shard_of(store).store);
            // Each store is compared with the first, so one k serves to check the attributes and
            // to size the mask for all of them. The first store is compared with itself, which
            // always passes.
            if (stores.back()->n_cols != stores.front()->n_cols) {
                raise_value_error("count_shards_flat() stores[" + std::to_string(i) +
                                  "] has k = " + std::to_string(stores.back()->n_cols - 1) +
                                  ", stores[0] k = " + std::to_string(stores.front()->n_cols - 1));
            }
        }
        const std::uint64_t k = stores.front()->n_cols - 1;
        const std::vector<bool> mask = joinable_mask(slots[2].get(), k);
        const ParsedBatch parsed = parsed_batch(slots[1].get(), k);
        const std::vector<ShardRequest> batch = parsed.requests();
        ShardAnswers answers;
        answers.frequencies.reserve(batch.size());
        answers.ends.reserve(batch.size());
        {
            const ReleasedInterpreter released;
            ShardCountScratch scratch;
            count_requests(stores, batch, scratch, answers, {}, mask);
        }
        // A missing argument counts as false. PyObject_IsTrue gives -1 when the object's truth
        // test raises, and `check_status` turns that into the exception before the value is used.
        const int narrow = slots[3] ? PyObject_IsTrue(slots[3].get()) : 0;
        check_status(narrow);
        return flat_answer_bytes(answers, narrow == 1);
    });
}

// Takes no lock: the mutex guards the scratch, which is not read here, and the store does not
// change after construction. Each call builds a new list.
PyObject* shard_store_supports(PyObject* self, PyObject* /*unused*/) {
    return guarded([&] {
        const std::vector<std::uint64_t>& supports = shard_of(self).store.supports;
        PyRef result = checked(PyList_New(static_cast<Py_ssize_t>(supports.size())));
        for (std::size_t a = 0; a < supports.size(); ++a) {
            check_status(PyList_SetItem(result.get(), static_cast<Py_ssize_t>(a),
                                        to_python(supports[a]).release()));
        }
        return result;
    });
}

PyObject* get_n_rows(PyObject* self, void* /*closure*/) {
    return guarded([self] { return to_python(shard_of(self).store.n_rows); });
}

// The constructor builds the store with k + 1 columns, so taking one off gives back the k it was
// called with.
PyObject* get_k(PyObject* self, void* /*closure*/) {
    return guarded([self] { return to_python(shard_of(self).store.n_cols - 1); });
}

PyObject* get_nbytes(PyObject* self, void* /*closure*/) {
    return guarded(
        [self] { return to_python(static_cast<std::uint64_t>(shard_of(self).store.bytes())); });
}

PyObject* shard_store_repr(PyObject* self) {
    return guarded([self] {
        const TransactionStore& store = shard_of(self).store;
        const std::string text = "ShardStore(n_rows=" + std::to_string(store.n_rows) +
                                 ", k=" + std::to_string(store.n_cols - 1) + ")";
        return checked(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// Functions that take keywords have a third parameter, which the table's function type lacks, so
// they go through `method_function`; `supports` already has the plain signature.
PyMethodDef shard_store_methods[] = {
    {"count", method_function(&shard_store_count), METH_VARARGS | METH_KEYWORDS,
     "count(requests, joinable=None)\n--\n\n"
     "For each (itemset, candidates) pair of `requests`, the list [fr(itemset)] + "
     "[fr(itemset + {c}) for c in candidates] over this shard's rows, counted with the "
     "interpreter lock released; with candidates None, [fr(itemset), a, fr(itemset + {a}), "
     "...] over the attributes a after itemset[-1] whose count is not 0, ascending. fr(()) "
     "is n_rows. With `joinable` (attributes), those pairs are of its attributes only. An "
     "attribute outside 0..k raises ValueError."},
    {"count_flat", method_function(&shard_store_count_flat), METH_VARARGS | METH_KEYWORDS,
     "count_flat(requests, joinable=None)\n--\n\n"
     "The answers of count(requests, joinable) as bytes of native unsigned 64-bit integers "
     "(numpy's "
     "uint64), for n requests: the n fr(itemset), the n numbers of pairs, then every pair's "
     "attribute and every pair's count, request after request (a listed candidate is a "
     "pair, with its count even when 0): the form that sums across shards without a Python "
     "int per count."},
    {"supports", &shard_store_supports, METH_NOARGS,
     "supports()\n--\n\nThe k + 1 supports of this shard: supports()[a] rows hold attribute a."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef shard_store_getters[] = {
    {"n_rows", &get_n_rows, nullptr, "The rows of this shard.", nullptr},
    {"k", &get_k, nullptr, "The largest attribute index.", nullptr},
    {"nbytes", &get_nbytes, nullptr, "Heap bytes of the store.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike Rows, this class can be constructed from Python, through `shard_store_new`. Deallocation
// destroys the record, and with it the shard, its store and its scratch.
PyType_Slot shard_store_slots[] = {
    {Py_tp_new, slot_function(&shard_store_new)},
    {Py_tp_dealloc, slot_function(&deallocate_record_object<ShardStoreRecord>)},
    {Py_tp_methods, shard_store_methods},
    {Py_tp_getset, shard_store_getters},
    {Py_tp_repr, slot_function(&shard_store_repr)},
    {Py_tp_doc,
     const_cast<char*>("ShardStore(rows, k, *, columns=None)\n--\n\n"
                       "One shard of the rows in the engine's compact store, answering batches "
                       "of count requests. `rows` are sequences of attribute indices 0..k, or, "
                       "with `columns`, of indices into `columns`, which maps them to "
                       "attributes.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE there are no subclasses that could skip the constructor and leave
// the shard pointer null.
PyType_Spec shard_store_spec = {
    "varnica._engine.ShardStore",
    static_cast<int>(sizeof(RecordObject<ShardStoreRecord>)),
    0,
    Py_TPFLAGS_DEFAULT,
    shard_store_slots,
};

constexpr std::string_view tarone_parameters[] = {"n_rows", "supports", "alpha", "ln_factorials"};
const ParameterDescriptor tarone_descriptor{"tarone_of_supports", "", tarone_parameters, 2};

// Works from the number of rows and the supports alone, so the supports of several shards can be
// summed in Python first and analysed here as one data set.
PyObject* tarone_of_supports_entry(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const auto slots =
            bind_arguments<std::size(tarone_parameters)>(tarone_descriptor, positional, keywords);
        const std::uint64_t n_rows =
            convert_argument("n_rows", [&] { return to_uint64(slots[0].get()); });
        // Comes before anything is computed from `n_rows`.
        check_row_count(n_rows);
        // Uses the conversion for attributes because supports are unsigned 64-bit integers too; no
        // limit by k applies to them.
        const std::vector<std::uint64_t> supports =
            convert_argument("supports", [&] { return to_attributes(slots[1].get()); });
        const std::optional<double> alpha = convert_optional_argument("alpha", slots[2], to_double);
        for (std::size_t a = 0; a < supports.size(); ++a) {
            // An attribute cannot be in more rows than there are, so a larger support means that
            // the two arguments do not belong together. Equality is allowed: with 10 rows, 10
            // passes and 11 is refused.
            if (supports[a] > n_rows) {
                raise_value_error("supports[" + std::to_string(a) + "] is " +
                                  std::to_string(supports[a]) + ", more than the " +
                                  std::to_string(n_rows) + " rows");
            }
        }
        const Measures measures(checkpoints_argument(slots[3], n_rows, "ln_factorials"));
        // This scope has no `ReleasedInterpreter`, unlike the counting functions; the analysis is
        // given a stop check instead.
        TaroneRecord result =
            tarone_of_supports(supports, n_rows, alpha, measures, python_stop_check());
        return make_tarone_result(std::move(result));
    });
}

}  // namespace

PyRef make_shard_store_class(PyObject* module) {
    return make_class(module, shard_store_spec);
}

PyMethodDef count_shards_flat_definition = {
    "count_shards_flat",
    method_function(&count_shards_flat),
    METH_VARARGS | METH_KEYWORDS,
    "count_shards_flat(stores, requests, joinable=None, narrow=False)\n--\n\n"
    "The answers of ShardStore.count_flat(requests, joinable) summed over several ShardStores "
    "of the same k, as one flat answer: what sum_flat makes of their answers, counted over "
    "every store at once with the interpreter lock released, each request's counts summed "
    "before they are listed. With `narrow`, where every count fits 32 bits, the answer is the "
    "8 bytes b'flat u32' and then the same layout in native unsigned 32-bit words: half the "
    "bytes, read by sum_flat and search_counted(..., flat=True) alike.",
};

PyMethodDef tarone_of_supports_definition = {
    "tarone_of_supports",
    method_function(&tarone_of_supports_entry),
    METH_VARARGS | METH_KEYWORDS,
    "tarone_of_supports(n_rows, supports, alpha=None, ln_factorials=None)\n--\n\n"
    "The TaroneResult of varnica_bnb_extension.tarone() on data of `n_rows` rows whose "
    "attributes 0..len(supports) - 1 have these supports: the analysis needs nothing else. "
    "`ln_factorials`: ln_factorial_checkpoints(n_rows), if made already; the analysis keeps "
    "no table of n_rows entries.",
};

}  // namespace varnica::binding
