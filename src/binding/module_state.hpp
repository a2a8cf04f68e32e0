// The objects each module makes once, kept in the state of its module object.
//
// Both modules are made once per process (single-phase initialisation). Each makes its classes
// and its internal-error exception class while it is created, stores them in its module state
// and releases them with the module object, when the interpreter shuts down. The extension fills
// `internal_error`, `rule` and `tarone_result`; the engine fills every field and takes those
// three from the extension's state, so that rules, Tarone results and internal errors of either
// module are of one class. The classes are made with PyType_FromModuleAndSpec: each knows the
// module that made it.
#pragma once

#include "binding/py_ref.hpp"
#include "binding/python.hpp"

namespace varnica::binding {

struct ModuleState {
    PyRef internal_error;
    PyRef rule;
    PyRef tarone_result;
    PyRef search_result;
    PyRef search_progress;
    PyRef rows;
    PyRef shard_store;
};

// The state of the module this code is linked into, or null while that module does not exist
// (before its initialisation has finished, or after the interpreter released it). Defined once
// per module, in the file that creates it, which looks its module up by its definition.
ModuleState* find_module_state() noexcept;

// The state where it must exist: a fatal failure when it does not.
ModuleState& module_state();

// The state of `module`, a module object made from a definition with the members below, or
// null when `module` is null.
ModuleState* state_of(PyObject* module) noexcept;

// Constructs the empty state in the memory that module creation allocated; call once, right
// after PyModule_Create.
ModuleState& start_module_state(PyObject* module) noexcept;

// The definition's m_size, m_traverse, m_clear and m_free.
inline constexpr Py_ssize_t module_state_size = sizeof(ModuleState);
int traverse_module_state(PyObject* module, visitproc visit, void* argument);
int clear_module_state(PyObject* module);
void free_module_state(void* module);

}  // namespace varnica::binding
