// The engine module's functions that bring transaction data in without Python
// lists on the way: `read_fimi` reads a FIMI file (plain or gzip) natively as
// it streams, and `rows_from_csr` takes a sparse matrix's compressed rows as
// bytes. Both give the rows in the form the package's Transactions keeps
// (tuples of ascending indices, no repeats).
#pragma once

#include "binding/python.hpp"

namespace varnica::binding {

extern PyMethodDef read_fimi_definition;
extern PyMethodDef rows_from_csr_definition;

}  // namespace varnica::binding
