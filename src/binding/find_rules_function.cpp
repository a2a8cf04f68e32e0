/*
 * Turns one Python call into one run of the driver's search and the rules found into a Python
 * list. The arguments are bound to slots in the order of `parameter_names`, converted one after
 * another into `RuleSearchArguments`, and moved into the search, which starts only when all of
 * them have converted. The slots are addressed by number, so the name table, the conversions and
 * the signature text at the end must be changed together.
 */
#include "binding/find_rules_function.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/rule_object.hpp"
#include "rules/driver.hpp"

namespace varnica::binding {

namespace {

// A name's position is its slot index: `q` is 2 and `consequent_only` is 13. Inserting a name in
// the middle shifts every index after it.
constexpr std::string_view parameter_names[] = {
    "data",
    "k",
    "q",
    "l_max",
    "t_type",
    "m_threshold",
    "min_fr",
    "min_cf",
    "measure_type",
    "required_consequents",
    "excluded_consequents",
    "excluded_attributes",
    "constraints",
    "consequent_only",
};
constexpr std::size_t parameter_count = std::size(parameter_names);

// The 2 counts the parameters without a default, `data` and `k`, whose slots are read below
// without a test for being empty.
const ParameterDescriptor descriptor{"find_rules_from_data", "", parameter_names, 2};

// Converts the slot of parameter `index` unless it was left out, keeping the default.
template <class Value, class Convert>
void convert_with_default(const BoundArguments<parameter_count>& slots, std::size_t index,
                          Value& value, Convert convert) {
    if (slots[index]) {
        value =
            convert_argument(parameter_names[index], [&] { return convert(slots[index].get()); });
    }
}

PyObject* find_rules_from_data(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const auto slots = bind_arguments<parameter_count>(descriptor, positional, keywords);

        Transactions data = convert_argument("data", [&] { return to_rows(slots[0].get()); });
        RuleSearchArguments arguments;
        arguments.k = checked_largest_attribute(
            convert_argument("k", [&] { return to_uint64(slots[1].get()); }));
        // The defaults are the initial values in `RuleSearchArguments`; the signature text only
        // repeats them for the reader.
        convert_with_default(slots, 2, arguments.q, to_uint64);
        convert_with_default(slots, 3, arguments.settings.l_max, to_uint64);
        // The rule and measure types arrive as codes; every code of 0..255 has a meaning.
        convert_with_default(slots, 4, arguments.settings.t_type,
                             [](PyObject* code) { return rule_type_from_code(to_uint8(code)); });
        convert_with_default(slots, 5, arguments.m_threshold, to_double);
        convert_with_default(slots, 6, arguments.settings.min_fr, to_uint64);
        convert_with_default(slots, 7, arguments.settings.min_cf, to_double);
        convert_with_default(slots, 8, arguments.settings.measure_type,
                             [](PyObject* code) { return measure_type_from_code(to_uint8(code)); });
        // From here on the fields are assigned even when the argument was left out: the helper
        // receives the slot itself and decides what an empty one yields.
        arguments.settings.required_consequents =
            convert_optional_argument("required_consequents", slots[9], to_attributes);
        arguments.settings.excluded_consequents =
            convert_optional_argument("excluded_consequents", slots[10], to_attributes);
        arguments.settings.excluded_attributes =
            convert_optional_argument("excluded_attributes", slots[11], to_attributes);
        arguments.settings.constraints =
            convert_optional_argument("constraints", slots[12], to_pairs);
        arguments.settings.consequent_only =
            convert_optional_argument("consequent_only", slots[13], to_attributes);

        // The qualification is needed, since the bare name would find the Python-facing function
        // of this file. `data` and `arguments` are moved from and not used again.
        std::vector<Rule> rules = varnica::find_rules_from_data(
            std::move(data), std::move(arguments), python_stop_check());

        // Allocated once at its final length and filled by index.
        PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(rules.size())));
        // The new list holds null items until this loop has filled it, so it must not reach Python
        // code earlier. Rule i goes to position i, which keeps the search's order.
        for (std::size_t i = 0; i < rules.size(); ++i) {
            PyRef rule = make_rule_object(std::move(rules[i]));
            // `PyList_SetItem` takes over the reference even when it fails, hence `release()`;
            // with `get()` the rule would be released twice.
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), rule.release()));
        }
        return list;
    });
}

}  // namespace

// The `--` line and the blank line after it let Python read the text before them as the function's
// signature.
PyMethodDef find_rules_from_data_definition = {
    "find_rules_from_data",
    method_function(&find_rules_from_data),
    METH_VARARGS | METH_KEYWORDS,
    "find_rules_from_data(data, k, q=100, l_max=3, t_type=1, m_threshold=0.05, min_fr=1, "
    "min_cf=0.0, measure_type=1, required_consequents=None, excluded_consequents=None, "
    "excluded_attributes=None, constraints=None, consequent_only=None)\n--\n\n",
};

}  // namespace varnica::binding
