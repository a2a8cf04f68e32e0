/*
 * Shows a finished Tarone record to Python as a read-only object and answers new alpha values from
 * the spectrum stored in it. Getters, methods and repr fetch the embedded record, compute on it
 * and convert the outcome to a Python object inside `guarded`, while the helpers below them throw
 * as soon as a Python call fails. The record is moved in when the object is made and nothing here
 * changes it afterwards, so results for different alphas do not affect each other. The class has
 * to be registered with the extension before an object can be made, because it is looked up
 * through `extension_class`.
 */
#include "binding/tarone_result_object.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/module_state.hpp"
#include "binding/type_support.hpp"
#include "platform/number_text.hpp"

namespace varnica::binding {

namespace {

using TaroneResultObject = RecordObject<TaroneRecord>;

// Checks no type. Python's descriptors vouch for `self` in getters and methods; a function that
// takes an arbitrary object must check it first.
const TaroneRecord& record(PyObject* self) noexcept {
    return record_of<TaroneRecord>(self);
}

PyRef to_python(std::uint64_t value) {
    return checked(PyLong_FromUnsignedLongLong(value));
}
PyRef to_python(double value) {
    return checked(PyFloat_FromDouble(value));
}

// Has to follow the two plain overloads: the inner call passes a built-in type, for which
// argument-dependent lookup finds nothing, so only overloads declared above are seen.
template <class Value>
PyRef to_python(const std::optional<Value>& value) {
    if (!value) {
        return PyRef::borrow(Py_None);
    }
    return to_python(*value);
}

// The field is a template argument, so each property gets its own function and needs no closure;
// the field's type selects the `to_python` overload.
template <auto Field>
PyObject* get_field(PyObject* self, void* /*closure*/) {
    return guarded([self] { return to_python(record(self).*Field); });
}

// The spectrum as a list of (min_p or its logarithm, pair_count).
PyRef spectrum_list(const std::vector<SpectrumEntry>& spectrum, bool logarithms) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(spectrum.size())));
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        PyRef entry = checked(PyTuple_New(2));
        const double ln_min_p = spectrum[i].ln_min_p;
        // exp turns -3 into about 0.0498 but -800 into 0.0, so several entries can share the min_p
        // 0.0 while their logarithms still differ.
        PyRef min_p = to_python(logarithms ? ln_min_p : std::exp(ln_min_p));
        // The SetItem calls take over the reference even when they fail, so releasing it
        // beforehand leaks nothing.
        check_status(PyTuple_SetItem(entry.get(), 0, min_p.release()));
        PyRef pair_count = to_python(spectrum[i].pair_count);
        check_status(PyTuple_SetItem(entry.get(), 1, pair_count.release()));
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry.release()));
    }
    return list;
}

// Builds a new list on each access, so a caller that edits the list leaves the record untouched.
PyObject* get_spectrum(PyObject* self, void* /*closure*/) {
    return guarded([self] { return spectrum_list(record(self).spectrum, false); });
}

PyObject* tarone_ln_spectrum(PyObject* /*module*/, PyObject* result) {
    return guarded([result] {
        // METH_O lets any object in, so this must precede `record`. Comparing for the exact type
        // is enough because the class has no subclasses.
        if (reinterpret_cast<PyObject*>(Py_TYPE(result)) !=
            extension_class(ExtensionClass::tarone_result)) {
            PyErr_SetString(PyExc_TypeError,
                            "tarone_ln_spectrum() argument must be a TaroneResult");
            throw PythonErrorSet();
        }
        return spectrum_list(record(result).spectrum, true);
    });
}

// An optional field of the repr: "None", or the value inside "Some(...)".
std::string optional_text(const std::optional<std::uint64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}
std::string optional_text(const std::optional<double>& value) {
    return value ? "Some(" + format_double(*value) + ")" : "None";
}

// "TaroneResult(n_items=3, n_hypotheses=3, alpha=Some(0.05), m_eff=Some(1), threshold=Some(0.05))"
std::string repr_text(const TaroneRecord& result) {
    return "TaroneResult(n_items=" + std::to_string(result.n_items) +
           ", n_hypotheses=" + std::to_string(result.n_hypotheses) +
           ", alpha=" + optional_text(result.alpha) + ", m_eff=" + optional_text(result.m_eff) +
           ", threshold=" + optional_text(result.threshold) + ")";
}

PyObject* repr(PyObject* self) {
    return guarded([self] {
        const std::string text = repr_text(record(self));
        return checked(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

constexpr std::string_view alpha_parameter[] = {"alpha"};

// Binds and converts the one `alpha` argument of the two methods.
double bound_alpha(std::string_view method_name, PyObject* positional, PyObject* keywords) {
    const ParameterDescriptor descriptor{method_name, "TaroneResult", alpha_parameter, 1};
    const auto slots = bind_arguments<1>(descriptor, positional, keywords);
    return convert_argument("alpha", [&] { return to_double(slots[0].get()); });
}

PyObject* m_eff_at(PyObject* self, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const double alpha = bound_alpha("m_eff_at", positional, keywords);
        const TaroneRecord& result = record(self);
        // Uses the stored spectrum and n_hypotheses only; the record's own alpha and m_eff are
        // neither read nor updated.
        return to_python(m_eff_search(result.spectrum, result.n_hypotheses, alpha));
    });
}

PyObject* threshold_at(PyObject* self, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const double alpha = bound_alpha("threshold_at", positional, keywords);
        const TaroneRecord& result = record(self);
        // Repeats the search for this alpha instead of using the stored m_eff, which belongs to
        // another alpha or is absent. With alpha 0.05 and an m_eff of 5 the cutoff is 0.01.
        const std::uint64_t m_eff = m_eff_search(result.spectrum, result.n_hypotheses, alpha);
        return to_python(alpha / static_cast<double>(m_eff));
    });
}

// The null setters make assignment raise AttributeError. The type keeps a pointer to this table
// and to the method table, so both need static storage.
PyGetSetDef tarone_result_getters[] = {
    {"n_items", &get_field<&TaroneRecord::n_items>, nullptr, "Number of items (columns).", nullptr},
    {"n_transactions", &get_field<&TaroneRecord::n_transactions>, nullptr,
     "Number of transactions (rows).", nullptr},
    {"n_hypotheses", &get_field<&TaroneRecord::n_hypotheses>, nullptr,
     "Total hypotheses considered = C(n_items, 2).", nullptr},
    {"alpha", &get_field<&TaroneRecord::alpha>, nullptr, "The alpha passed in (None if not given).",
     nullptr},
    {"m_eff", &get_field<&TaroneRecord::m_eff>, nullptr,
     "Tarone effective number of tests at `alpha` (None if alpha not given).", nullptr},
    {"threshold", &get_field<&TaroneRecord::threshold>, nullptr,
     "Corrected raw-p rejection cutoff = `alpha / m_eff` (None if alpha not given).", nullptr},
    {"spectrum", &get_spectrum, nullptr,
     "The minimal-p histogram as (min_p, pair_count), ascending by min_p.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must match the three-argument signature hidden by the cast, since Python picks the
// calling convention from them.
PyMethodDef tarone_result_methods[] = {
    {"m_eff_at", method_function(&m_eff_at), METH_VARARGS | METH_KEYWORDS,
     "m_eff_at($self, alpha)\n--\n\n"
     "Tarone effective number of tests for `alpha` \xe2\x80\x94 reuses the precomputed\n"
     "spectrum, so any alpha is free (no recomputation over the data)."},
    {"threshold_at", method_function(&threshold_at), METH_VARARGS | METH_KEYWORDS,
     "threshold_at($self, alpha)\n--\n\n"
     "Corrected per-hypothesis rejection cutoff `alpha / m_eff` for `alpha`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tarone_result_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Result of a Tarone analysis over the pairwise Fisher hypothesis space.")},
    {Py_tp_new, slot_function(&refuse_construction)},
    {Py_tp_dealloc, slot_function(&deallocate_record_object<TaroneRecord>)},
    {Py_tp_repr, slot_function(&repr)},
    {Py_tp_getset, tarone_result_getters},
    {Py_tp_methods, tarone_result_methods},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed. No dictionary or weak-reference
// offsets: instances take no other attributes.
PyType_Spec tarone_result_spec = {
    "builtins.TaroneResult", static_cast<int>(sizeof(TaroneResultObject)), 0, Py_TPFLAGS_DEFAULT,
    tarone_result_slots,
};

}  // namespace

PyMethodDef tarone_ln_spectrum_definition = {
    "tarone_ln_spectrum", &tarone_ln_spectrum, METH_O,
    "tarone_ln_spectrum(result, /)\n--\n\n"
    "The spectrum of a TaroneResult as (ln min_p, pair_count), ascending: the logarithms it is "
    "kept in, exact where min_p is below the smallest double."};

// Hands a null result on instead of using `checked`, whose exception would end the process at the
// noexcept boundary.
PyRef make_tarone_result_class() noexcept {
    return PyRef::steal(PyType_FromSpec(&tarone_result_spec));
}

// Takes the class from the same lookup that `tarone_ln_spectrum` compares against, so objects made
// here pass its test.
PyRef make_tarone_result(TaroneRecord&& result) {
    return make_record_object(extension_class(ExtensionClass::tarone_result), std::move(result));
}

}  // namespace varnica::binding
