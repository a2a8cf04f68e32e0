/*
 * Turns transaction files, basket files and compressed sparse matrices into native Rows for
 * Python. The two file readers parse their arguments with the interpreter lock held, read the file
 * with it released, then take it back to raise a failure or to build the labels tuple that goes
 * with the rows. The matrix path opens no file and holds the lock throughout; it validates the row
 * bounds before copying any index. Helpers report failure by setting the Python error and throwing
 * `PythonErrorSet`, so they must run beneath one of the `guarded` entry functions.
 */
#include "binding/transaction_input_functions.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/boundary.hpp"
#include "binding/py_ref.hpp"
#include "binding/rows_object.hpp"
#include "matrix/transaction_file.hpp"

namespace varnica::binding {

namespace {

// While the labels become Python objects (with the interpreter lock, some 40 ns each): the
// signals every few thousand, and every 2^16 the lock offered to other threads, so that a
// million labels keep no other thread waiting for more than a few milliseconds.
class LabelPoll {
  public:
    // Call with the lock held, once per label. The count rises before the test, so the first offer
    // comes at label 65,536, and a million labels make 15 offers. The named object keeps the lock
    // released until the block ends.
    void tick() {
        signals_.tick();
        if (++count_ % kLabelsPerYield == 0) {
            const ReleasedInterpreter offered;
        }
    }

  private:
    static constexpr std::size_t kLabelsPerYield = std::size_t{1} << 16;
    SignalPoll signals_;
    std::size_t count_ = 0;
};

// error_type(path, line_number or None, reason), raised.
[[noreturn]] void raise_read_error(PyObject* error_type, PyObject* path,
                                   const TransactionFileError& error, const std::string& reason) {
    // A fault of the file as a whole has no line number, and the exception then receives None.
    const PyRef line =
        error.line ? checked(PyLong_FromUnsignedLongLong(*error.line)) : PyRef::borrow(Py_None);
    // The decoding is strict: a reason that is not UTF-8 would raise UnicodeDecodeError here in
    // place of `error_type`, which is why raw file bytes are escaped before they get into a
    // reason.
    const PyRef text =
        checked(PyUnicode_FromStringAndSize(reason.data(), static_cast<Py_ssize_t>(reason.size())));
    const PyRef exception =
        checked(PyObject_CallFunctionObjArgs(error_type, path, line.get(), text.get(), nullptr));
    // `error_type` may be any callable, and only an exception instance can be raised. One that
    // returns a tuple ends in a TypeError naming 'tuple', with the reason included so that the
    // file's fault is not lost.
    if (PyExceptionInstance_Check(exception.get()) == 0) {
        const PyRef made = PyRef::borrow(PyExceptionInstance_Class(exception.get()));
        const PyRef name = checked(PyObject_GetAttrString(made.get(), "__qualname__"));
        PyErr_Format(PyExc_TypeError,
                     "error_type must make an exception from (path, line_number, reason), not a "
                     "'%U'; the file's fault: %U",
                     name.get(), text.get());
        throw PythonErrorSet();
    }
    // Raises under the class of the object actually made, which may be a subclass or something a
    // factory function chose.
    PyErr_SetObject(PyExceptionInstance_Class(exception.get()), exception.get());
    throw PythonErrorSet();
}

// Needs the interpreter lock, and each path through it throws. `header` tells whether the caller
// already skipped the first line, which decides the advice given for a bad id.
[[noreturn]] void raise_failure(PyObject* error_type, PyObject* path,
                                const TransactionFileError& error, bool header) {
    using Kind = TransactionFileError::Kind;
    switch (error.kind) {
        case Kind::cannot_open:
            // Later calls may have overwritten errno, so the number saved at the failure is put
            // back. Python picks the OSError subclass from it, such as FileNotFoundError for
            // ENOENT.
            errno = error.error_number;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
            throw PythonErrorSet();
        case Kind::not_gzip:
            raise_read_error(error_type, path, error,
                             "not a readable gzip file (" + error.detail + ")");
        case Kind::not_an_id: {
            // The token as the package's reader shows it: decoded, undecodable bytes
            // escaped.
            const PyRef token = checked(PyUnicode_DecodeUTF8(
                error.detail.data(), static_cast<Py_ssize_t>(error.detail.size()),
                "backslashreplace"));
            // repr adds quotes and escapes what cannot be printed: the bytes of "a" and 0xFF
            // decode to a\xff and are shown as 'a\\xff'.
            const PyRef shown = checked(PyObject_Repr(token.get()));
            const PyRef shown_bytes = checked(PyUnicode_AsUTF8String(shown.get()));
            const bool header_hint = !header && error.line == std::uint64_t{1};
            raise_read_error(
                error_type, path, error,
                std::string(PyBytes_AsString(shown_bytes.get())) +
                    " is not a non-negative integer item id; " +
                    (header_hint ? "skip a header line with --header (header=True), or read "
                                   "item names as "
                                   "baskets with --input-format baskets (format='baskets')"
                                 : "a file of item names is read as baskets: --input-format "
                                   "baskets "
                                   "(format='baskets')"));
        }
        case Kind::id_too_large:
            break;
    }
    // Only `id_too_large` gets here, since the other cases throw inside the switch.
    PyErr_Format(PyExc_OverflowError, "line %llu: the item id %s does not fit in 64 bits",
                 static_cast<unsigned long long>(error.line.value_or(0)), error.detail.c_str());
    throw PythonErrorSet();
}

PyRef read_fimi(PyObject* arguments) {
    PyObject* path_argument = nullptr;
    PyObject* error_type = nullptr;
    int header = 0;
    int only_if_fimi = 0;
    // The parsed objects are borrowed from `arguments`, which outlives the call, so they stay
    // valid while the lock is released. Omitted flags keep the zeros set above.
    if (PyArg_ParseTuple(arguments, "OO|pp:read_fimi", &path_argument, &error_type, &header,
                         &only_if_fimi) == 0) {
        throw PythonErrorSet();
    }
    const PyRef path = checked(PyOS_FSPath(path_argument));
    // `PyOS_FSPath` also lets bytes paths through, so they are refused here.
    if (PyUnicode_Check(path.get()) == 0) {
        PyErr_SetString(PyExc_TypeError, "read_fimi() takes a path given as str");
        throw PythonErrorSet();
    }
    // Uses the file system encoding, not plain UTF-8, so that names Python holds with escaped
    // bytes map back to the bytes on disk. The std::string copy can be read without the lock.
    const PyRef encoded = checked(PyUnicode_EncodeFSDefault(path.get()));
    const std::string native_path = PyBytes_AsString(encoded.get());

    TransactionFile file;
    bool fimi = true;
    try {
        // Declared inside the try block so that unwinding takes the lock back before the handler
        // runs; `raise_failure` makes Python calls.
        ReleasedInterpreter released;
        // The file is probed only when `only_if_fimi` is set. A `TransactionFileError` from the
        // probe is raised like one from the read, and does not become None.
        fimi = only_if_fimi == 0 || looks_like_fimi(native_path, header != 0);
        if (fimi) {
            file = read_fimi_file(native_path, header != 0, released.stop_check());
        }
    } catch (const TransactionFileError& error) {
        raise_failure(error_type, path.get(), error, header != 0);
    }
    if (!fimi) {
        return PyRef::borrow(Py_None);
    }

    // The position of a label is the index the rows use, so the order must be kept. For a file
    // with the one line "9 5" the labels are (5, 9) and the row holds 0 and 1.
    const PyRef labels = checked(PyTuple_New(static_cast<Py_ssize_t>(file.labels.size())));
    LabelPoll poll;
    for (std::size_t i = 0; i < file.labels.size(); ++i) {
        poll.tick();
        check_status(
            PyTuple_SetItem(labels.get(), static_cast<Py_ssize_t>(i),
                            checked(PyLong_FromUnsignedLongLong(file.labels[i])).release()));
    }
    // Moving `file.rows` leaves `file.labels` intact, so its size still gives the number of
    // columns.
    const PyRef rows = make_rows(std::move(file.rows), file.labels.size());
    return checked(PyTuple_Pack(2, labels.get(), rows.get()));
}

PyObject* read_fimi_entry(PyObject* /*module*/, PyObject* arguments) {
    return guarded([&] { return read_fimi(arguments); });
}

// The names that `line_reader(line_number, line_bytes)` gives, as UTF-8 strings.
std::vector<std::string> names_from_python(PyObject* line_reader, std::uint64_t line,
                                           std::string_view text) {
    // Calls Python, so the lock must be held. `line_reader` may return any iterable of str; a bare
    // str would be split into its characters.
    const PyRef number = checked(PyLong_FromUnsignedLongLong(line));
    const PyRef bytes =
        checked(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    const PyRef names =
        checked(PyObject_CallFunctionObjArgs(line_reader, number.get(), bytes.get(), nullptr));
    std::vector<std::string> out;
    const PyRef iterator = checked(PyObject_GetIter(names.get()));
    while (const PyRef name = PyRef::steal(PyIter_Next(iterator.get()))) {
        Py_ssize_t size = 0;
        // The buffer belongs to `name`, which is dropped at the end of this iteration, so the text
        // is copied out. An item that is not a str, or has no UTF-8 form, gives null with the
        // error set.
        const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
        if (utf8 == nullptr) {
            throw PythonErrorSet();
        }
        out.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    // `PyIter_Next` returns null both at the end and on an error; only the error indicator tells
    // them apart.
    if (PyErr_Occurred() != nullptr) {
        throw PythonErrorSet();
    }
    return out;
}

PyRef read_baskets(PyObject* arguments) {
    PyObject* path_argument = nullptr;
    PyObject* error_type = nullptr;
    const char* separator = nullptr;
    Py_ssize_t separator_size = 0;
    int header = 0;
    PyObject* line_reader = nullptr;
    if (PyArg_ParseTuple(arguments, "OOs#pO:read_baskets", &path_argument, &error_type, &separator,
                         &separator_size, &header, &line_reader) == 0) {
        throw PythonErrorSet();
    }
    // The size counts UTF-8 bytes, so "é" fails with 2 and an empty string fails before its first
    // byte is looked at. The second test catches a single high byte, which a bytes argument can
    // pass in.
    if (separator_size != 1 || static_cast<unsigned char>(separator[0]) >= 0x80) {
        PyErr_SetString(PyExc_ValueError,
                        "read_baskets() takes a separator of one ASCII character");
        throw PythonErrorSet();
    }
    const PyRef path = checked(PyOS_FSPath(path_argument));
    if (PyUnicode_Check(path.get()) == 0) {
        PyErr_SetString(PyExc_TypeError, "read_baskets() takes a path given as str");
        throw PythonErrorSet();
    }
    const PyRef encoded = checked(PyUnicode_EncodeFSDefault(path.get()));
    const std::string native_path = PyBytes_AsString(encoded.get());

    BasketFile file;
    try {
        ReleasedInterpreter released;
        file = read_basket_file(
            native_path, separator[0], header != 0,
            [line_reader, &released](std::uint64_t line, std::string_view text) {
                // The reader runs without the lock, so it is taken back for just this call. An
                // error raised by `line_reader` travels as `PythonErrorSet`, which the handler
                // below does not catch, and so keeps its own type.
                return released.held([&] { return names_from_python(line_reader, line, text); });
            },
            released.stop_check());
    } catch (const TransactionFileError& error) {
        raise_failure(error_type, path.get(), error, header != 0);
    }
    const PyRef labels = checked(PyTuple_New(static_cast<Py_ssize_t>(file.labels.size())));
    LabelPoll poll;
    for (std::size_t i = 0; i < file.labels.size(); ++i) {
        poll.tick();
        std::string& label = file.labels[i];
        PyRef text = checked(
            PyUnicode_DecodeUTF8(label.data(), static_cast<Py_ssize_t>(label.size()), "strict"));
        // Swapping with an empty string frees the buffer at once, where clear() would keep it, so
        // the native and Python copies of all names never exist together. The vector keeps its
        // length, which is still needed for `make_rows`.
        std::string().swap(label);
        check_status(PyTuple_SetItem(labels.get(), static_cast<Py_ssize_t>(i), text.release()));
    }
    const PyRef rows = make_rows(std::move(file.rows), file.labels.size());
    return checked(PyTuple_Pack(2, labels.get(), rows.get()));
}

PyObject* read_baskets_entry(PyObject* /*module*/, PyObject* arguments) {
    return guarded([&] { return read_baskets(arguments); });
}

[[noreturn]] void raise_value_error(const std::string& text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw PythonErrorSet();
}

// The 64-bit integers of a bytes object in native byte order.
std::vector<std::int64_t> int64s_of(PyObject* object, const char* what) {
    if (PyBytes_Check(object) == 0) {
        PyErr_Format(PyExc_TypeError, "rows_from_csr() takes %s as bytes", what);
        throw PythonErrorSet();
    }
    const std::size_t size = static_cast<std::size_t>(PyBytes_Size(object));
    // 12 bytes are refused and 16 give two values. The size cannot reveal a wrong width: four
    // 32-bit integers also fill 16 bytes, so the caller must convert to 64 bits first.
    if (size % sizeof(std::int64_t) != 0) {
        raise_value_error(std::string(what) + " is not a whole number of 64-bit integers");
    }
    std::vector<std::int64_t> values(size / sizeof(std::int64_t));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) {
        std::memcpy(values.data(), PyBytes_AsString(object), size);
    }
    return values;
}

// Rows from the compressed sparse rows of a matrix: row r holds the columns
// indices[indptr[r] : indptr[r + 1]], sorted here and without repeats, each in an Id.
template <class Id>
CompactRows csr_rows(const std::vector<std::int64_t>& indptr,
                     const std::vector<std::int64_t>& indices, std::uint64_t n_columns) {
    // The rows lie end to end in `items`, and row_ends[r] is where row r stops. `indptr` must not
    // be empty, or the size minus one below would wrap around; the caller has checked this.
    std::vector<Id> items;
    std::vector<std::size_t> row_ends;
    items.reserve(indices.size());
    row_ends.reserve(indptr.size() - 1);
    for (std::size_t r = 0; r + 1 < indptr.size(); ++r) {
        // Taken from `items`, not from `indptr`, because repeats dropped from earlier rows shift
        // the later ones forward.
        const std::size_t begin = items.size();
        for (std::int64_t e = indptr[r]; e < indptr[r + 1]; ++e) {
            const std::int64_t column = indices[static_cast<std::size_t>(e)];
            // The sign is tested first, since -1 would become a huge unsigned number in the cast.
            // The message subtracts in signed arithmetic, so a matrix with no columns reads 0..-1.
            if (column < 0 || static_cast<std::uint64_t>(column) >= n_columns) {
                raise_value_error("row " + std::to_string(r) + " holds the column " +
                                  std::to_string(column) + ", outside 0.." +
                                  std::to_string(static_cast<long long>(n_columns) - 1));
            }
            items.push_back(static_cast<Id>(column));
        }
        // Only the current row's tail is sorted. With indptr {0, 3, 3, 5} and indices {4, 1, 4, 0,
        // 2}, row 0 becomes 1, 4, row 1 is empty and row 2 is 0, 2, giving items {1, 4, 0, 2} and
        // row_ends {2, 2, 4}.
        std::sort(items.begin() + static_cast<std::ptrdiff_t>(begin), items.end());
        items.erase(std::unique(items.begin() + static_cast<std::ptrdiff_t>(begin), items.end()),
                    items.end());
        row_ends.push_back(items.size());
    }
    // The reserve counted repeats too, so this asks for the unused room back before the vector
    // moves into the result.
    items.shrink_to_fit();
    return CompactRows(std::move(items), std::move(row_ends));
}

PyRef rows_from_csr(PyObject* arguments) {
    PyObject* indptr_object = nullptr;
    PyObject* indices_object = nullptr;
    unsigned long long n_columns = 0;
    if (PyArg_ParseTuple(arguments, "OOK:rows_from_csr", &indptr_object, &indices_object,
                         &n_columns) == 0) {
        throw PythonErrorSet();
    }
    const std::vector<std::int64_t> indptr = int64s_of(indptr_object, "indptr");
    std::vector<std::int64_t> indices = int64s_of(indices_object, "indices");
    // Emptiness is tested first because front() and back() need an element. An `indptr` of just 0
    // with no indices passes and gives zero rows.
    if (indptr.empty() || indptr.front() != 0 ||
        indptr.back() != static_cast<std::int64_t>(indices.size())) {
        raise_value_error("indptr must start at 0 and end at the number of indices");
    }
    // Checked whole before any row is read: a rise past the end that a later fall undoes
    // would otherwise read outside the indices.
    if (std::adjacent_find(indptr.begin(), indptr.end(), std::greater<>()) != indptr.end()) {
        // Equal neighbours pass and mean an empty row. Together with the two end checks this keeps
        // each bound between 0 and the number of indices.
        raise_value_error("indptr must not decrease");
    }
    // The limit is inclusive: with 2^32 columns the largest index is 4294967295, which still fits
    // in 32 bits. One more column selects the 64-bit form, and this choice is what makes the
    // narrowing cast in `csr_rows` lossless.
    if (n_columns <= (std::uint64_t{1} << 32)) {
        return make_rows(
            csr_rows<std::uint32_t>(indptr, indices, static_cast<std::uint64_t>(n_columns)),
            n_columns);
    }
    return make_rows(
        csr_rows<std::uint64_t>(indptr, indices, static_cast<std::uint64_t>(n_columns)), n_columns);
}

PyObject* rows_from_csr_entry(PyObject* /*module*/, PyObject* arguments) {
    return guarded([&] { return rows_from_csr(arguments); });
}

}  // namespace

// METH_VARARGS alone makes Python refuse keyword arguments before the entry runs, in line with the
// "/" in the signature. The defaults shown there must agree with the initial values in
// `read_fimi`.
PyMethodDef read_fimi_definition = {
    "read_fimi",
    read_fimi_entry,
    METH_VARARGS,
    "read_fimi($module, path, error_type, header=False, only_if_fimi=False, "
    "/)\n--\n\n"
    "Read a FIMI transaction file (gzip-compressed or not) as it streams "
    "in.\n\n"
    "Returns (labels, rows): the distinct item ids ascending, and a Rows of "
    "indices into\n"
    "them, one row per line, ascending and without repeats; with header, the first line "
    "is left out.\n"
    "A line that cannot be read raises error_type(path, line_number, reason), "
    "a file that is\n"
    "not readable gzip error_type(path, None, reason), a missing file OSError, "
    "an id of\n"
    "2**64 or more OverflowError. With only_if_fimi, a file whose first "
    "non-blank line is not\n"
    "item ids gives None.",
};

// No argument has a default, in line with the parse format, which has no optional part.
PyMethodDef read_baskets_definition = {
    "read_baskets",
    read_baskets_entry,
    METH_VARARGS,
    "read_baskets($module, path, error_type, separator, header, line_reader, /)\n--\n\n"
    "Read a basket file (gzip-compressed or not) as it streams in: one basket a line, item\n"
    "names between separators, stripped, empty ones skipped.\n\n"
    "Returns (labels, rows): the distinct names sorted, and a Rows of indices into them, one\n"
    "row per line, ascending and without repeats; with header, the first line is left out.\n"
    "A line holding a double quote, or not UTF-8, is handed to line_reader(line_number,\n"
    "line_bytes), which returns its names or raises. Failures of the file are raised as by\n"
    "read_fimi().",
};

PyMethodDef rows_from_csr_definition = {
    "rows_from_csr",
    rows_from_csr_entry,
    METH_VARARGS,
    "rows_from_csr($module, indptr, indices, n_columns, /)\n--\n\n"
    "Rows of column indices from a matrix in compressed sparse rows.\n\n"
    "indptr and indices are bytes of native 64-bit integers (numpy's int64 "
    "tobytes()); row r\n"
    "holds indices[indptr[r]:indptr[r + 1]]. Returns a Rows, each row "
    "ascending and without\n"
    "repeats. An index outside 0..n_columns - 1 or a malformed indptr raises "
    "ValueError.",
};

}  // namespace varnica::binding
