// The Python class `TaroneResult`: the outcome of one Tarone analysis.
//
// A heap type of the module part "builtins" with no constructor, no instance dictionary,
// no weak references and no subclasses. It embeds the finished record (counts, the optional
// alpha, m_eff and threshold, and the minimal-p spectrum), shows it through seven read-only
// properties, re-runs Tarone's criterion for any alpha from the stored spectrum
// (`m_eff_at`, `threshold_at`) and prints itself in one line. The engine module also reads the
// spectrum's logarithms (`tarone_ln_spectrum`).
#pragma once

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "correction/tarone.hpp"

namespace varnica::binding {

// Makes the class; null with the Python error set when it cannot be made. The extension makes
// it once (binding/module_state.hpp).
PyRef make_tarone_result_class() noexcept;

// Moves the record into a new object of the extension's TaroneResult class.
PyRef make_tarone_result(TaroneRecord&& record);

// The engine module's `tarone_ln_spectrum(result)`: the spectrum as (ln min_p, pair_count), so
// that a minimal p below the smallest double keeps its value (the `spectrum` property gives
// exp of it, 0.0 there).
extern PyMethodDef tarone_ln_spectrum_definition;

}  // namespace varnica::binding
