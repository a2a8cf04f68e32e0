// The engine module's `ShardStore`, one shard of the rows in the engine's compact store that
// answers batches of count requests, and `tarone_of_supports`, Tarone's analysis from the
// summed supports of every shard.
//
// Rows held on many machines are counted where they lie: each holder keeps its rows in a
// ShardStore and answers the search's requests ((itemset, candidates) pairs, the format the
// counted search asks in) with the interpreter lock released, so the process holding it stays
// responsive while it counts. The answers of every shard are summed by the caller; counts are
// integers, so the sums are the counts of the whole data. `count_shards_flat` answers for all of
// a holder's stores at once.
#pragma once

#include "binding/py_ref.hpp"
#include "binding/python.hpp"

namespace varnica::binding {

// Makes the class for `module`, which keeps it in its state.
PyRef make_shard_store_class(PyObject* module);

extern PyMethodDef count_shards_flat_definition;
extern PyMethodDef tarone_of_supports_definition;

}  // namespace varnica::binding
