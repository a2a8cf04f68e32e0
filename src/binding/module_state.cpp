#include "binding/module_state.hpp"

#include <memory>

#include "platform/fatal.hpp"

namespace varnica::binding {

namespace {

// Each strong reference the state holds, for the collector's visits and for clearing.
template <class Action>
int for_each_reference(ModuleState& state, Action action) {
    for (PyRef* reference :
         {&state.internal_error, &state.rule, &state.tarone_result, &state.search_result,
          &state.search_progress, &state.rows, &state.shard_store}) {
        if (const int status = action(*reference); status != 0) {
            return status;
        }
    }
    return 0;
}

}  // namespace

ModuleState& module_state() {
    ModuleState* const state = find_module_state();
    if (state == nullptr) {
        fatal("the module's state is not available");
    }
    return *state;
}

ModuleState* state_of(PyObject* module) noexcept {
    if (module == nullptr) {
        return nullptr;
    }
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState& start_module_state(PyObject* module) noexcept {
    return *std::construct_at(static_cast<ModuleState*>(PyModule_GetState(module)));
}

int traverse_module_state(PyObject* module, visitproc visit, void* argument) {
    ModuleState* const state = state_of(module);
    if (state == nullptr) {
        return 0;
    }
    return for_each_reference(*state, [visit, argument](const PyRef& reference) {
        return reference ? visit(reference.get(), argument) : 0;
    });
}

int clear_module_state(PyObject* module) {
    ModuleState* const state = state_of(module);
    if (state != nullptr) {
        for_each_reference(*state, [](PyRef& reference) {
            reference = PyRef();
            return 0;
        });
    }
    return 0;
}

void free_module_state(void* module) {
    PyObject* const module_object = static_cast<PyObject*>(module);
    if (ModuleState* const state = state_of(module_object); state != nullptr) {
        clear_module_state(module_object);
        std::destroy_at(state);
    }
}

}  // namespace varnica::binding
