/*
 * Turns the bound argument slots of a rule search into its native input, and the rules found into
 * a Python list. The data goes through a converter picked by the caller, and the options are
 * converted in parameter order. Slot numbers here are positions in rule_search_parameter_names, so
 * a change of that order must be made in both places.
 */
#include "binding/rule_search_arguments.hpp"

#include <utility>

#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/rule_object.hpp"
#include "platform/fatal.hpp"

namespace varnica::binding {

namespace {

// Converts the slot of parameter `index` unless it was left out, keeping the default.
template <class Value, class Convert>
void convert_with_default(std::span<const PyRef> slots, std::size_t index, Value& value,
                          Convert convert) {
    // An empty slot leaves the value as the arguments struct initialised it, so the defaults live
    // there and not here. The name looked up by the same index goes with the conversion.
    if (slots[index]) {
        value = convert_argument(rule_search_parameter_names[index],
                                 [&] { return convert(slots[index].get()); });
    }
}

}  // namespace

RuleSearchInput convert_rule_search_arguments(std::span<const PyRef> slots,
                                              RowsConversion convert_data) {
    // A short span is a mistake in the calling C++ code and not in the user's arguments, so it
    // does not become a Python exception.
    if (slots.size() < rule_search_parameter_count) {
        fatal("too few argument slots for a rule search");
    }
    RuleSearchInput input;
    // The data is converted before the options, so when both are bad the error is about the data.
    input.data = convert_argument("data", [&] { return convert_data(slots[0].get()); });
    input.arguments = convert_rule_search_options(slots);
    return input;
}

RuleSearchArguments convert_rule_search_options(std::span<const PyRef> slots) {
    if (slots.size() < rule_search_parameter_count) {
        fatal("too few argument slots for a rule search");
    }
    RuleSearchArguments arguments;
    // k has no default: its slot is read without a test and must be filled.
    arguments.k =
        checked_largest_attribute(convert_argument("k", [&] { return to_uint64(slots[1].get()); }));
    convert_with_default(slots, 2, arguments.q, to_uint64);
    VarnicaSettings& settings = arguments.settings;
    convert_with_default(slots, 3, settings.l_max, to_uint64);
    // The rule and measure types arrive as codes; every code of 0..255 has a meaning.
    convert_with_default(slots, 4, settings.t_type,
                         [](PyObject* code) { return rule_type_from_code(to_uint8(code)); });
    convert_with_default(slots, 5, arguments.m_threshold, to_double);
    convert_with_default(slots, 6, settings.min_fr, to_uint64);
    convert_with_default(slots, 7, settings.min_cf, to_double);
    convert_with_default(slots, 8, settings.measure_type,
                         [](PyObject* code) { return measure_type_from_code(to_uint8(code)); });
    // From here on the slot itself is passed instead of its object, because the optional
    // conversion handles an argument that was left out.
    settings.required_consequents =
        convert_optional_argument("required_consequents", slots[9], to_attributes);
    settings.excluded_consequents =
        convert_optional_argument("excluded_consequents", slots[10], to_attributes);
    settings.excluded_attributes =
        convert_optional_argument("excluded_attributes", slots[11], to_attributes);
    settings.constraints = convert_optional_argument("constraints", slots[12], to_pairs);
    settings.consequent_only =
        convert_optional_argument("consequent_only", slots[13], to_attributes);
    return arguments;
}

PyRef rule_list(std::vector<Rule>&& rules) {
    // Allocated once at its final length and filled by index.
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(rules.size())));
    // Each record is moved out, leaving the vector's elements emptied. PyList_SetItem takes over
    // the new object's reference; if a later rule fails, the list releases those already placed.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        PyRef rule = make_rule_object(std::move(rules[i]));
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), rule.release()));
    }
    return list;
}

}  // namespace varnica::binding
