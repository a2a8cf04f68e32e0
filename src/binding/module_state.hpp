// The objects each module makes once, and where the code of either module finds them.
//
// The extension `varnica_bnb_extension` has no module state. Its module object, its Rule and
// TaroneResult classes and its internal-error exception class are each made once per process
// (the classes on first use, with PyType_FromSpec) and never released, for rules, Tarone results
// and exceptions may outlive every module; the one holder of them is defined in
// module_state.cpp. The engine `varnica._engine` keeps its own four classes in its module state
// (`EngineState`), made with the module (PyType_FromModuleAndSpec) and traversed, cleared and
// freed with it. For the extension's three classes the engine asks the extension's holder, which
// it reaches through the extension's module definition (`ExtensionDefinition`) when it is
// created: rules, Tarone results and internal errors of either module are of one class.
#pragma once

#include <cstdint>
#include <type_traits>

#include "binding/boundary.hpp"
#include "binding/py_ref.hpp"
#include "binding/python.hpp"

namespace varnica::binding {

enum class ExtensionClass : std::uint8_t { internal_error, rule, tarone_result };

// Returns the extension's class, made on first use, or null with the Python error set when it
// cannot be made (or, in the engine, cannot be reached).
using ExtensionClassSource = PyObject* (*)(ExtensionClass which) noexcept;

// The extension's holder: the class, made on first use and never released.
PyObject* once_made_extension_class(ExtensionClass which) noexcept;

// Whether the extension's module object exists; it is made once per process and kept.
bool extension_module_made() noexcept;
void keep_extension_module(PyRef module) noexcept;

// The extension's module definition, followed by what the engine built with it reads through
// the definition that the extension module reports: the way to the extension's holder.
struct ExtensionDefinition {
    PyModuleDef module;
    std::uint64_t mark;
    ExtensionClassSource classes;
};
static_assert(std::is_standard_layout_v<ExtensionDefinition>);
inline constexpr std::uint64_t extension_definition_mark = 0x7661726e69636101;  // "varnica\1"

// The extension's class as the module this code is linked into finds it: the holder in the
// extension, through the engine's state in the engine. Defined once per module, in the file that
// creates it.
PyObject* find_extension_class(ExtensionClass which) noexcept;

// The class where the call needs it: throws PythonErrorSet when it cannot be had.
inline PyObject* extension_class(ExtensionClass which) {
    PyObject* const found = find_extension_class(which);
    if (found == nullptr) {
        throw PythonErrorSet();
    }
    return found;
}

// The engine's module state.
struct EngineState {
    ExtensionClassSource extension_classes = nullptr;
    PyRef search_result;
    PyRef search_progress;
    PyRef rows;
    PyRef shard_store;
};

// The engine's state, or null while the engine does not exist (before its initialisation has
// finished, after the interpreter released it, and always in the extension, which has no
// state). Defined once per module, in the file that creates it.
EngineState* find_engine_state() noexcept;

// The state where it must exist: a fatal failure when it does not.
EngineState& engine_state();

// Constructs the empty state in the memory that module creation allocated; call once, right
// after PyModule_Create.
EngineState& start_engine_state(PyObject* module) noexcept;

// The engine definition's m_size, m_traverse, m_clear and m_free.
inline constexpr Py_ssize_t engine_state_size = sizeof(EngineState);
int traverse_engine_state(PyObject* module, visitproc visit, void* argument);
int clear_engine_state(PyObject* module);
void free_engine_state(void* module);

}  // namespace varnica::binding
