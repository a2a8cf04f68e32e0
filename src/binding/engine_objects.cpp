/*
 * Describes the engine's two result classes to Python through static tables and wraps records in
 * instances of them. For each class the getter table goes into the slots, the slots into a spec,
 * and the spec to make_class with the module. Reading a property runs a getter instantiated for
 * that one field, which picks its to_python overload by the field's type. The functions that make
 * instances take the class from engine_state(), so the module's state must hold that class before
 * the first record is wrapped.
 */
#include "binding/engine_objects.hpp"

#include <string>
#include <utility>

#include "binding/boundary.hpp"
#include "binding/module_state.hpp"
#include "binding/type_support.hpp"
#include "platform/number_text.hpp"

namespace varnica::binding {

namespace {

using binding::to_python;  // the shared overloads beside the ones below

// Takes a further reference instead of converting, so the record keeps its own while the caller
// gets one to give away. Reading `rules` therefore hands out the record's own list, not a copy: an
// append made in Python shows in later reads and in the repr's count.
PyRef to_python(const PyRef& object) {
    return PyRef::borrow(object.get());
}

// The field is a template argument, so each table entry gets its own function with the plain
// getter signature and the closure pointer stays unused.
template <class Record, auto Field>
PyObject* get_field(PyObject* self, void* /*closure*/) {
    return guarded([self] { return to_python(record_of<Record>(self).*Field); });
}

// Both reprs rely on overload choice here. The counters are exactly std::uint64_t; an argument of
// type int would be ambiguous between this overload and the one for double.
std::string text_of(std::uint64_t value) {
    return std::to_string(value);
}
std::string text_of(double value) {
    return shortest_text(value);
}

// Shows the number of rules, not the rules themselves, so the text stays one short line for a long
// list: three rules from a finished search begin "SearchResult(rules=3, completed=True, ". The
// counters from states_prepared_ahead onward are left out and can be read as properties.
PyObject* search_result_repr(PyObject* self) {
    return guarded([self] {
        const SearchResultRecord& record = record_of<SearchResultRecord>(self);
        const Py_ssize_t rules = PyList_Size(record.rules.get());
        // PyList_Size returns -1 with a Python exception already set, so the throw only passes
        // that exception on and sets none of its own.
        if (rules < 0) {
            throw PythonErrorSet();
        }
        const std::string text = "SearchResult(rules=" + std::to_string(rules) +
                                 ", completed=" + (record.completed ? "True" : "False") +
                                 ", states_expanded=" + text_of(record.states_expanded) +
                                 ", states_queued_max=" + text_of(record.states_queued_max) +
                                 ", rules_offered=" + text_of(record.rules_offered) +
                                 ", seconds=" + text_of(record.seconds) + ")";
        return checked(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// Shows every field of the record, in declaration order. All of them are plain numbers, so no
// Python call is needed before the finished text is turned into a string.
PyObject* search_progress_repr(PyObject* self) {
    return guarded([self] {
        const SearchProgressRecord& record = record_of<SearchProgressRecord>(self);
        const std::string text =
            "SearchProgress(states_expanded=" + text_of(record.states_expanded) +
            ", open_states=" + text_of(record.open_states) +
            ", rules_kept=" + text_of(record.rules_kept) +
            ", threshold=" + text_of(record.threshold) +
            ", best_open_bound=" + text_of(record.best_open_bound) +
            ", elapsed_seconds=" + text_of(record.elapsed_seconds) + ")";
        return checked(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

using R = SearchResultRecord;
// The null after each getter is the setter, which makes assignment raise AttributeError. Python
// reads entries until it meets a null name, so the last row must stay last. The property objects
// keep pointers into this table, which is why it has static storage.
PyGetSetDef search_result_getters[] = {
    {"rules", &get_field<R, &R::rules>, nullptr, "The rules found, best first.", nullptr},
    {"completed", &get_field<R, &R::completed>, nullptr,
     "Whether the search ran to completion (False: stopped by the time limit).", nullptr},
    {"states_expanded", &get_field<R, &R::states_expanded>, nullptr, nullptr, nullptr},
    {"states_queued_max", &get_field<R, &R::states_queued_max>, nullptr, nullptr, nullptr},
    {"rules_offered", &get_field<R, &R::rules_offered>, nullptr, nullptr, nullptr},
    {"seconds", &get_field<R, &R::seconds>, nullptr, nullptr, nullptr},
    {"states_prepared_ahead", &get_field<R, &R::states_prepared_ahead>, nullptr,
     "Expanded states whose work a worker thread had done by their turn.", nullptr},
    {"waits", &get_field<R, &R::waits>, nullptr,
     "Turns at which the search waited for a worker thread still at the state's work.", nullptr},
    {"count_calls", &get_field<R, &R::count_calls>, nullptr,
     "Calls of search_counted()'s count (0 for search()).", nullptr},
    {"counts_requested", &get_field<R, &R::counts_requested>, nullptr,
     "Requests passed to search_counted()'s count, over all its calls (0 for search()).", nullptr},
    {"store_bytes", &get_field<R, &R::store_bytes>, nullptr,
     "Bytes of the transaction store the search counted from (columns and row lists).", nullptr},
    {"queue_bytes_max", &get_field<R, &R::queue_bytes_max>, nullptr,
     "Bytes of the open list (its heap and states) at its largest.", nullptr},
    {"memo_bytes", &get_field<R, &R::memo_bytes>, nullptr,
     "Bytes of the search's memos and caches at its end (measure cache, antecedent, bound and "
     "pair memos).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

using P = SearchProgressRecord;
PyGetSetDef search_progress_getters[] = {
    {"states_expanded", &get_field<P, &P::states_expanded>, nullptr, nullptr, nullptr},
    {"open_states", &get_field<P, &P::open_states>, nullptr, nullptr, nullptr},
    {"rules_kept", &get_field<P, &P::rules_kept>, nullptr, nullptr, nullptr},
    {"threshold", &get_field<P, &P::threshold>, nullptr, nullptr, nullptr},
    {"best_open_bound", &get_field<P, &P::best_open_bound>, nullptr, nullptr, nullptr},
    {"elapsed_seconds", &get_field<P, &P::elapsed_seconds>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Without its own tp_new the class would inherit object's, and Python code could create an
// instance whose C++ record was never constructed. The getters, the repr, the deallocator and the
// size in the spec must all name the same record type, since each of them relies on that layout.
PyType_Slot search_result_slots[] = {
    {Py_tp_new, slot_function(&refuse_construction)},
    {Py_tp_dealloc, slot_function(&deallocate_record_object<SearchResultRecord>)},
    {Py_tp_getset, search_result_getters},
    {Py_tp_repr, slot_function(&search_result_repr)},
    {Py_tp_doc, const_cast<char*>("The outcome of one search: its rules, whether it completed, "
                                  "and its counters.")},
    {0, nullptr},
};

PyType_Slot search_progress_slots[] = {
    {Py_tp_new, slot_function(&refuse_construction)},
    {Py_tp_dealloc, slot_function(&deallocate_record_object<SearchProgressRecord>)},
    {Py_tp_getset, search_progress_getters},
    {Py_tp_repr, slot_function(&search_progress_repr)},
    {Py_tp_doc, const_cast<char*>("A snapshot of a running search, for a progress callable.")},
    {0, nullptr},
};

// Leaving out Py_TPFLAGS_BASETYPE makes Python refuse subclasses. Without Py_TPFLAGS_HAVE_GC the
// cycle collector does not track instances, so the slots need no traverse or clear function.
PyType_Spec search_result_spec = {
    "varnica._engine.SearchResult",
    static_cast<int>(sizeof(RecordObject<SearchResultRecord>)),
    0,
    Py_TPFLAGS_DEFAULT,
    search_result_slots,
};

// Python splits the name at its last dot: `varnica._engine` becomes `__module__` and
// `SearchProgress` the class name.
PyType_Spec search_progress_spec = {
    "varnica._engine.SearchProgress",
    static_cast<int>(sizeof(RecordObject<SearchProgressRecord>)),
    0,
    Py_TPFLAGS_DEFAULT,
    search_progress_slots,
};

}  // namespace

PyRef make_search_result_class(PyObject* module) {
    return make_class(module, search_result_spec);
}

PyRef make_search_progress_class(PyObject* module) {
    return make_class(module, search_progress_spec);
}

PyRef make_search_result(SearchResultRecord&& record) {
    return make_record_object(engine_state().search_result.get(), std::move(record));
}

// Copies the numbers out of `progress`, so a Python callable may keep the snapshot after the
// search has moved on. The designated initialisers have to follow the order in which the record
// declares its fields.
PyRef make_search_progress(const EngineProgress& progress, double elapsed_seconds) {
    SearchProgressRecord record{
        .states_expanded = progress.states_expanded,
        .open_states = progress.open_states,
        .rules_kept = progress.rules_kept,
        .threshold = progress.threshold,
        .best_open_bound = progress.best_open_bound,
        .elapsed_seconds = elapsed_seconds,
    };
    return make_record_object(engine_state().search_progress.get(), std::move(record));
}

}  // namespace varnica::binding
