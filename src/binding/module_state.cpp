/*
 * Holds class objects under two lifetimes: the extension's in a static holder filled on demand,
 * the engine's in memory that Python allocates with the module. The engine's state must be
 * constructed by start_engine_state before its references are used. The collector's callbacks then
 * share one walk over those references, and free_engine_state ends their lifetime.
 */
#include "binding/module_state.hpp"

#include <array>
#include <cstddef>
#include <memory>

#include "binding/rule_object.hpp"
#include "binding/tarone_result_object.hpp"
#include "platform/fatal.hpp"

namespace varnica::binding {

namespace {

// The extension's once-made objects. Never released: instances of the classes, and exceptions
// of the internal-error class, may outlive every module, and the interpreter that would release
// them is gone when static storage is destroyed. Made and read under the GIL.
struct ExtensionObjects {
    PyObject* module = nullptr;
    // Indexed by the value of ExtensionClass, so the size must grow with the enumeration. Null
    // means not made yet.
    std::array<PyObject*, 3> classes{};
};
ExtensionObjects extension_objects;

PyRef make_extension_class(ExtensionClass which) noexcept {
    switch (which) {
        case ExtensionClass::internal_error:
            return make_internal_error_class();
        case ExtensionClass::rule:
            return make_rule_class();
        case ExtensionClass::tarone_result:
            return make_tarone_result_class();
    }
    return PyRef();
}

// A PyRef added to EngineState must be listed here too, or the collector will neither see nor
// clear it. The walk stops at the first non-zero status, as the traverse protocol requires.
template <class Action>
int for_each_reference(EngineState& state, Action action) {
    for (PyRef* reference :
         {&state.search_result, &state.search_progress, &state.rows, &state.shard_store}) {
        if (const int status = action(*reference); status != 0) {
            return status;
        }
    }
    return 0;
}

EngineState* engine_state_of(PyObject* module) noexcept {
    return static_cast<EngineState*>(PyModule_GetState(module));
}

}  // namespace

PyObject* once_made_extension_class(ExtensionClass which) noexcept {
    // A reference to the array element, so the assignment below fills the holder. After a failure
    // it stays null and the next call tries again.
    PyObject*& made = extension_objects.classes.at(static_cast<std::size_t>(which));
    if (made == nullptr) {
        made = make_extension_class(which).release();
    }
    return made;
}

bool extension_module_made() noexcept {
    return extension_objects.module != nullptr;
}

void keep_extension_module(PyRef module) noexcept {
    extension_objects.module = module.release();
}

EngineState& engine_state() {
    EngineState* const state = find_engine_state();
    if (state == nullptr) {
        fatal("the engine module's state is not available");
    }
    return *state;
}

EngineState& start_engine_state(PyObject* module) noexcept {
    // Python supplies raw memory; this starts the lifetime of the PyRef members, which must
    // precede any assignment to them.
    return *std::construct_at(engine_state_of(module));
}

int traverse_engine_state(PyObject* module, visitproc visit, void* argument) {
    EngineState* const state = engine_state_of(module);
    if (state == nullptr) {
        return 0;
    }
    return for_each_reference(*state, [visit, argument](const PyRef& reference) {
        // References are still empty while the module is being set up, and a visitor must not be
        // given null.
        return reference ? visit(reference.get(), argument) : 0;
    });
}

int clear_engine_state(PyObject* module) {
    if (EngineState* const state = engine_state_of(module); state != nullptr) {
        for_each_reference(*state, [](PyRef& reference) {
            reference = PyRef();
            return 0;
        });
    }
    return 0;
}

// Clearing again after the collector has done so is harmless, as the references are then empty.
// Only the object is destroyed here; Python frees the memory itself.
void free_engine_state(void* module) {
    PyObject* const module_object = static_cast<PyObject*>(module);
    if (EngineState* const state = engine_state_of(module_object); state != nullptr) {
        clear_engine_state(module_object);
        std::destroy_at(state);
    }
}

}  // namespace varnica::binding
