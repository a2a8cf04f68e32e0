// The engine module's functions that bring transaction data in without Python
// lists on the way: `read_fimi` and `read_baskets` read a FIMI or basket file
// (plain or gzip) natively as it streams, and `rows_from_csr` takes a sparse
// matrix's compressed rows as bytes. All give the rows as a native Rows (each
// row ascending, no repeats), which the search takes without converting them
// again.
#pragma once

#include "binding/python.hpp"

namespace varnica::binding {

extern PyMethodDef read_fimi_definition;
extern PyMethodDef read_baskets_definition;
extern PyMethodDef rows_from_csr_definition;

}  // namespace varnica::binding
