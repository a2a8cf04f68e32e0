/*
 * Implements a Python sequence type over transaction rows kept as one flat run of ids plus the end
 * of each row. Each object carries a record with a shared pointer to constant rows and the column
 * count, and its slots, getters and methods read that record through `rows_of`. Objects come from
 * C++ through `make_rows`, which needs the class to be in the engine state already. Searches get
 * at the rows through `rows_argument`, which shares the pointer. Since the rows never change,
 * `take` builds a new object.
 */
#include "binding/rows_object.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/module_state.hpp"
#include "binding/type_support.hpp"

namespace varnica::binding {

namespace {

// The pointer is shared so that a search can outlive the Python object it took its rows from.
// `n_columns` is stored because the ids cannot tell it: rows holding only ids 0 and 2 may be over
// five columns.
struct RowsRecord {
    std::shared_ptr<const CompactRows> rows;
    std::uint64_t n_columns = 0;
};

// Does not check the type: `self` must be a Rows, which Python ensures for slots and methods and
// `is_rows` establishes for any other object.
const RowsRecord& rows_of(PyObject* self) noexcept {
    return record_of<RowsRecord>(self);
}

// Compares the exact type, which is enough because the class cannot be subclassed. Without an
// engine state, or before the class is in it, the answer is false and no error is set.
bool is_rows(PyObject* object) noexcept {
    const EngineState* const state = find_engine_state();
    return state != nullptr && state->rows &&
           reinterpret_cast<PyObject*>(Py_TYPE(object)) == state->rows.get();
}

// Besides serving len(), this is what Python adds to a negative index before it calls `rows_item`.
Py_ssize_t rows_length(PyObject* self) {
    return static_cast<Py_ssize_t>(rows_of(self).rows->n_rows());
}

// Row `index` (already made non-negative by the sequence protocol) as a tuple of ints.
PyObject* rows_item(PyObject* self, Py_ssize_t index) {
    return guarded([&] {
        const CompactRows& rows = *rows_of(self).rows;
        // A negative index can still arrive: -5 on three rows becomes -2 once the length is added.
        // The IndexError also ends iteration, since the type has no iterator slot and Python then
        // asks for rows 0, 1, 2 and so on until it is raised.
        if (index < 0 || static_cast<std::size_t>(index) >= rows.n_rows()) {
            PyErr_SetString(PyExc_IndexError, "Rows index out of range");
            throw PythonErrorSet();
        }
        const std::size_t r = static_cast<std::size_t>(index);
        // Row r is the half-open range from begin to end of the flat ids. With row ends 2, 2, 5,
        // row 1 is 2..2 and gives an empty tuple, and row 2 is 2..5 and gives three ints.
        const std::size_t begin = rows.row_begin(r);
        const std::size_t end = rows.row_ends()[r];
        PyRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(end - begin)));
        for (std::size_t j = begin; j < end; ++j) {
            check_status(
                PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(j - begin),
                                checked(PyLong_FromUnsignedLongLong(rows.id(j))).release()));
        }
        return tuple;
    });
}

PyObject* get_k(PyObject* self, void* /*closure*/) {
    return guarded([self] {
        // -1 for rows over no columns, as for the package's transactions without items.
        const std::uint64_t n_columns = rows_of(self).n_columns;
        // The subtraction is unsigned, so without the first branch zero columns would wrap around
        // to the largest 64-bit number.
        return n_columns == 0 ? checked(PyLong_FromLong(-1))
                              : checked(PyLong_FromUnsignedLongLong(n_columns - 1));
    });
}

PyObject* get_n_ids(PyObject* self, void* /*closure*/) {
    return guarded([self] { return checked(PyLong_FromSize_t(rows_of(self).rows->n_ids())); });
}

PyObject* get_nbytes(PyObject* self, void* /*closure*/) {
    return guarded([self] { return checked(PyLong_FromSize_t(rows_of(self).rows->bytes())); });
}

PyObject* rows_repr(PyObject* self) {
    return guarded([self] {
        const RowsRecord& record = rows_of(self);
        const std::string text = "Rows(n_rows=" + std::to_string(record.rows->n_rows()) +
                                 ", n_ids=" + std::to_string(record.rows->n_ids()) +
                                 ", n_columns=" + std::to_string(record.n_columns) + ")";
        return checked(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

PyObject* rows_compare(PyObject* self, PyObject* other, int operation) {
    return guarded([&] {
        // NotImplemented lets Python try the other operand. For == and != it then falls back to
        // identity; for an ordering such as < it raises TypeError.
        if (!is_rows(other) || (operation != Py_EQ && operation != Py_NE)) {
            return PyRef::borrow(Py_NotImplemented);
        }
        const RowsRecord& a = rows_of(self);
        const RowsRecord& b = rows_of(other);
        // The same rows over different column counts are unequal. The counts are compared first,
        // which spares the walk over the ids when they differ.
        const bool equal = a.n_columns == b.n_columns && *a.rows == *b.rows;
        return PyRef::borrow((equal == (operation == Py_EQ)) ? Py_True : Py_False);
    });
}

// A bytes object holding the values as native 64-bit integers.
template <class Values>
PyRef int64_bytes(std::size_t count, Values&& value_at) {
    // The values are gathered here because `value_at` may read ids of another width; the bytes
    // object then takes its own copy of this buffer.
    std::vector<std::int64_t> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = static_cast<std::int64_t>(value_at(i));
    }
    return checked(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                  static_cast<Py_ssize_t>(count * sizeof(std::int64_t))));
}

// (rows_from_csr, (indptr, indices, n_columns)): rebuilt by the function that reads CSR input.
PyObject* rows_reduce(PyObject* self, PyObject* /*unused*/) {
    return guarded([self] {
        const RowsRecord& record = rows_of(self);
        const CompactRows& rows = *record.rows;
        // The maker is looked up by name at each call. Pickle stores a function as its module and
        // name, so both must stay valid for pickled rows to load.
        const PyRef module = checked(PyImport_ImportModule("varnica._engine"));
        const PyRef maker = checked(PyObject_GetAttrString(module.get(), "rows_from_csr"));
        // Compressed rows from outside start with a 0 that `row_ends` leaves out, hence one entry
        // more than there are rows: ends 2, 2, 5 become 0, 2, 2, 5.
        const PyRef indptr = int64_bytes(rows.n_rows() + 1, [&](std::size_t i) {
            return i == 0 ? std::size_t{0} : rows.row_ends()[i - 1];
        });
        const PyRef indices = int64_bytes(rows.n_ids(), [&](std::size_t i) { return rows.id(i); });
        const PyRef columns = checked(PyLong_FromUnsignedLongLong(record.n_columns));
        const PyRef arguments =
            checked(PyTuple_Pack(3, indptr.get(), indices.get(), columns.get()));
        return checked(PyTuple_Pack(2, maker.get(), arguments.get()));
    });
}

// The rows at the given positions, in that order, as a new Rows.
PyObject* rows_take(PyObject* self, PyObject* positions_object) {
    return guarded([&] {
        const RowsRecord& record = rows_of(self);
        const CompactRows& rows = *record.rows;
        const std::vector<Attribute> positions =
            convert_argument("positions", [&] { return to_attributes(positions_object); });
        // This first pass checks every position and adds up the lengths, so the copying below
        // needs no checks and allocates once. A position may repeat: with rows of lengths 2, 0, 3,
        // the positions 2, 0, 2 give the ends 3, 5, 8.
        std::vector<std::size_t> row_ends;
        row_ends.reserve(positions.size());
        std::size_t total = 0;
        for (const Attribute position : positions) {
            if (position >= rows.n_rows()) {
                PyErr_SetString(PyExc_IndexError, "Rows index out of range");
                throw PythonErrorSet();
            }
            const std::size_t r = static_cast<std::size_t>(position);
            total += rows.row_ends()[r] - rows.row_begin(r);
            row_ends.push_back(total);
        }
        // The lambda is instantiated for the id width the rows are held in, so the new rows keep
        // that width even if the chosen ids would fit a narrower one.
        CompactRows taken = rows.visit([&](auto ids, std::span<const std::size_t>) {
            using Id = typename decltype(ids)::value_type;
            std::vector<std::remove_const_t<Id>> out;
            out.reserve(total);
            for (const Attribute position : positions) {
                const std::size_t r = static_cast<std::size_t>(position);
                const auto row =
                    ids.subspan(rows.row_begin(r), rows.row_ends()[r] - rows.row_begin(r));
                out.insert(out.end(), row.begin(), row.end());
            }
            return CompactRows(std::move(out), std::move(row_ends));
        });
        // The column count is carried over unchanged, so `k` stays the same even when no chosen
        // row holds the last column.
        return make_rows(std::move(taken), record.n_columns);
    });
}

// For each listed item, the rows that hold it as a bitset: bytes of ceil(len / 8), bit r of the
// little-endian number they spell set when row r holds the item.
PyObject* rows_bitsets(PyObject* self, PyObject* items_object) {
    return guarded([&] {
        const CompactRows& rows = *rows_of(self).rows;
        const std::vector<Attribute> items =
            convert_argument("items", [&] { return to_attributes(items_object); });
        // Gives each distinct item one mask. `emplace` ignores an item already present, so the
        // items 7, 3, 7 make two slots, 7 at 0 and 3 at 1.
        std::unordered_map<Attribute, std::size_t> slot_of;
        for (std::size_t i = 0; i < items.size(); ++i) {
            slot_of.emplace(items[i], slot_of.size());
        }
        const std::size_t size = (rows.n_rows() + 7) / 8;
        std::vector<std::vector<unsigned char>> masks(slot_of.size(),
                                                      std::vector<unsigned char>(size, 0));
        rows.for_each_row([&](std::size_t r, auto row) {
            for (const Attribute item : row) {
                const auto found = slot_of.find(item);
                if (found != slot_of.end()) {
                    // Row 10 sets bit 2 of byte 1: 10 >> 3 is 1 and 10 & 7 is 2.
                    masks[found->second][r >> 3] |= static_cast<unsigned char>(1U << (r & 7));
                }
            }
        });
        // The answer follows the list as given, repeats included. An item that no row holds gets
        // bytes that are all zero, not an error.
        PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& mask = masks[slot_of.at(items[i])];
            PyRef bytes = checked(PyBytes_FromStringAndSize(
                reinterpret_cast<const char*>(mask.data()), static_cast<Py_ssize_t>(size)));
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), bytes.release()));
        }
        return list;
    });
}

PyGetSetDef rows_getters[] = {
    {"k", &get_k, nullptr, "The largest attribute index (the number of columns minus one).",
     nullptr},
    {"n_ids", &get_n_ids, nullptr, "The number of entries over all rows.", nullptr},
    {"nbytes", &get_nbytes, nullptr, "Bytes of memory the rows hold.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef rows_methods[] = {
    {"__reduce__", &rows_reduce, METH_NOARGS, nullptr},
    {"take", &rows_take, METH_O,
     "take(positions, /)\n--\n\nThe rows at the given positions, in that order, as new Rows."},
    {"bitsets", &rows_bitsets, METH_O,
     "bitsets(items, /)\n--\n\nFor each item, the rows that hold it: bytes whose little-endian "
     "number has bit r set when row r holds the item."},
    {nullptr, nullptr, 0, nullptr},
};

// Python code cannot construct a Rows, as the slot for new refuses. With a comparison slot and no
// hash slot the type inherits no hash either, so a Rows cannot be a dictionary key.
PyType_Slot rows_slots[] = {
    {Py_tp_new, slot_function(&refuse_construction)},
    {Py_tp_dealloc, slot_function(&deallocate_record_object<RowsRecord>)},
    {Py_tp_getset, rows_getters},
    {Py_tp_methods, rows_methods},
    {Py_tp_repr, slot_function(&rows_repr)},
    {Py_tp_richcompare, slot_function(&rows_compare)},
    {Py_sq_length, slot_function(&rows_length)},
    {Py_sq_item, slot_function(&rows_item)},
    {Py_tp_doc, const_cast<char*>(
                    "Transaction rows held natively: a sequence of rows, each made a tuple of "
                    "ints when asked; what the readers of the engine make and its search takes.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE there are no subclasses, which the exact type test in `is_rows`
// relies on.
PyType_Spec rows_spec = {
    "varnica._engine.Rows",
    static_cast<int>(sizeof(RecordObject<RowsRecord>)),
    0,
    Py_TPFLAGS_DEFAULT,
    rows_slots,
};

}  // namespace

PyRef make_rows_class(PyObject* module) {
    return make_class(module, rows_spec);
}

// Takes the rows over by move and makes them constant from here on; the ids are not copied.
PyRef make_rows(CompactRows&& rows, std::uint64_t n_columns) {
    RowsRecord record{std::make_shared<const CompactRows>(std::move(rows)), n_columns};
    return make_record_object(engine_state().rows.get(), std::move(record));
}

Transactions rows_argument(PyObject* data) {
    if (is_rows(data)) {
        // Copies only the shared pointer, so the rows stay alive for the search even if the Python
        // object goes away while the interpreter is released.
        return Transactions(rows_of(data).rows);
    }
    return to_rows(data);
}

}  // namespace varnica::binding
