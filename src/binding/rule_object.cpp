/*
 * Turns a rule record into a read-only Python object and its fields into Python values.
 * `make_rule_object` moves the record into an instance, and one getter template, instantiated per
 * field, converts the field anew at each read. The extension has to have its Rule class made
 * before objects can be.
 */
#include "binding/rule_object.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/boundary.hpp"
#include "binding/module_state.hpp"
#include "binding/type_support.hpp"

namespace varnica::binding {

namespace {

using RuleObject = RecordObject<Rule>;

using binding::to_python;  // the shared overloads beside the ones below

// Builds a new list at each call, so a caller who changes the list it got does not change the
// rule.
PyRef to_python(const std::vector<Attribute>& attributes) {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(attributes.size())));
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        PyRef item = checked(PyLong_FromUnsignedLongLong(attributes[i]));
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()));
    }
    return list;
}

// The seven getters are one operation over seven fields.
template <auto Field>
PyObject* get_field(PyObject* self, void* /*closure*/) {
    // The type of the field picks the `to_python` overload, so a field of a new type needs an
    // overload before it can have a getter here.
    return guarded([self] { return to_python(record_of<Rule>(self).*Field); });
}

// The null setters make the attributes read-only; the last, all-null entry ends the table.
PyGetSetDef rule_getters[] = {
    {"antecedent", &get_field<&Rule::antecedent>, nullptr, nullptr, nullptr},
    {"consequent", &get_field<&Rule::consequent>, nullptr, nullptr, nullptr},
    {"is_negative", &get_field<&Rule::is_negative>, nullptr, nullptr, nullptr},
    {"measure_value", &get_field<&Rule::measure_value>, nullptr, nullptr, nullptr},
    {"frequency_x", &get_field<&Rule::frequency_x>, nullptr, nullptr, nullptr},
    {"frequency_xa", &get_field<&Rule::frequency_xa>, nullptr, nullptr, nullptr},
    {"frequency_a", &get_field<&Rule::frequency_a>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot rule_slots[] = {
    {Py_tp_new, slot_function(&refuse_construction)},
    {Py_tp_dealloc, slot_function(&deallocate_record_object<Rule>)},
    {Py_tp_getset, rule_getters},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed. No dictionary or weak-reference
// offsets: instances take no other attributes.
PyType_Spec rule_spec = {
    "builtins.Rule", static_cast<int>(sizeof(RuleObject)), 0, Py_TPFLAGS_DEFAULT, rule_slots,
};

}  // namespace

// Reports failure by an empty reference and not by a throw, so the caller has to test it.
PyRef make_rule_class() noexcept {
    return PyRef::steal(PyType_FromSpec(&rule_spec));
}

PyRef make_rule_object(Rule&& rule) {
    return make_record_object(extension_class(ExtensionClass::rule), std::move(rule));
}

}  // namespace varnica::binding
