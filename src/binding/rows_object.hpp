// The engine module's class `Rows`: transaction rows held natively, as the readers make them.
//
// A million Python tuples of small ints take far more memory than their ids, and a search that
// takes them converts every one again. A `Rows` keeps the rows as compressed sparse rows of
// 32-bit ids (64-bit where an id needs it), shared read-only with every search that takes it, so
// the rows reach the engine without a Python object per row. From Python it is an immutable
// sequence of rows: `len`, indexing and iteration give each row as a tuple of ints, made when
// asked; `k` is the largest attribute index the rows may hold (one less than the number of
// columns), `n_ids` the number of entries. Pickled as its compressed rows.
#pragma once

#include <cstdint>
#include <memory>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "matrix/transactions.hpp"

namespace varnica::binding {

// Makes the class for `module`, which keeps it in its state.
PyRef make_rows_class(PyObject* module);

PyRef make_rows(CompactRows&& rows, std::uint64_t n_columns);

// The rows of `data` as a search takes them: a Rows shared as it is, anything else converted
// as the search functions convert a sequence of rows (`to_rows`).
Transactions rows_argument(PyObject* data);

}  // namespace varnica::binding
