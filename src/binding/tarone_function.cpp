/*
 * Two Python functions named `tarone` share one body, which binds the arguments, converts them to
 * native values, runs the computation and wraps the finished record. They differ only in the
 * converter that they hand over for `data`, so a change to the shared body reaches both.
 * Conversion and computation run inside the guard, which is what stands between a C++ exception
 * and the interpreter.
 */
#include "binding/tarone_function.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/rows_object.hpp"
#include "binding/tarone_result_object.hpp"
#include "correction/tarone.hpp"

namespace varnica::binding {

namespace {

constexpr std::string_view parameter_names[] = {"data", "k", "alpha"};

// The 2 counts the required parameters, so `data` and `k` must be given and `alpha` may be left
// out. It has to follow the order of the names above.
const ParameterDescriptor descriptor{"tarone", "", parameter_names, 2};

PyObject* run_tarone(PyObject* positional, PyObject* keywords,
                     Transactions (*convert_data)(PyObject*)) {
    return guarded([&] {
        const auto slots =
            bind_arguments<std::size(parameter_names)>(descriptor, positional, keywords);
        // Arguments are converted in signature order, so a call with several bad ones reports
        // `data` first.
        Transactions data = convert_argument("data", [&] { return convert_data(slots[0].get()); });
        const std::uint64_t k = checked_largest_attribute(
            convert_argument("k", [&] { return to_uint64(slots[1].get()); }));
        const std::optional<double> alpha = convert_optional_argument("alpha", slots[2], to_double);

        // `k` is the largest attribute index while the computation takes a number of items, hence
        // the 1 added: k = 2 means the columns 0, 1 and 2, so 3 items. The rows are moved in, so
        // `data` must not be read afterwards.
        TaroneRecord result = varnica::tarone(std::move(data), k + 1, alpha, python_stop_check());
        return make_tarone_result(std::move(result));
    });
}

PyObject* tarone(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return run_tarone(positional, keywords, &to_rows);
}

PyObject* engine_tarone(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return run_tarone(positional, keywords, &rows_argument);
}

}  // namespace

PyMethodDef tarone_definition = {
    "tarone",
    method_function(&tarone),
    METH_VARARGS | METH_KEYWORDS,
    "tarone(data, k, alpha=None)\n--\n\n"
    "Compute Tarone's effective number of tests over the pairwise Fisher hypothesis\n"
    "space of a transactional dataset.\n\n"
    "`data` / `k` are the same as `find_rules_from_data` (sparse rows; k = max\n"
    "attribute index). If `alpha` is given, `m_eff` and `threshold` (= alpha/m_eff)\n"
    "are filled in; either way `spectrum` and `m_eff_at(alpha)` are available.",
};

PyMethodDef engine_tarone_definition = {
    "tarone",
    method_function(&engine_tarone),
    METH_VARARGS | METH_KEYWORDS,
    "tarone(data, k, alpha=None)\n--\n\n"
    "The extension's tarone(), whose `data` may also be a Rows (read natively, never converted "
    "to Python rows); it returns the extension's own TaroneResult.",
};

}  // namespace varnica::binding
