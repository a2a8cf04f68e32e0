#include "binding/find_rules_function.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/rule_search_arguments.hpp"
#include "rules/driver.hpp"

namespace varnica::binding {

namespace {

const ParameterDescriptor descriptor{"find_rules_from_data", "", rule_search_parameter_names, 2};

PyObject* find_rules_from_data(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        RuleSearchInput input = convert_rule_search_arguments(
            bind_arguments<rule_search_parameter_count>(descriptor, positional, keywords));
        std::vector<Rule> rules = varnica::find_rules_from_data(
            std::move(input.data), std::move(input.arguments), python_stop_check());
        return rule_list(std::move(rules));
    });
}

}  // namespace

PyMethodDef find_rules_from_data_definition = {
    "find_rules_from_data",
    method_function(&find_rules_from_data),
    METH_VARARGS | METH_KEYWORDS,
    "find_rules_from_data(data, k, q=100, l_max=3, t_type=1, m_threshold=0.05, min_fr=1, "
    "min_cf=0.0, measure_type=1, required_consequents=None, excluded_consequents=None, "
    "excluded_attributes=None, constraints=None, consequent_only=None)\n--\n\n",
};

}  // namespace varnica::binding
