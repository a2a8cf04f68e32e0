// Pieces shared by the classes of the two modules.
//
// The classes are heap types made from specs under the limited API: the extension's once per
// process, the engine's for its module state (binding/module_state.hpp). Most have no constructor
// (calling the class raises "No constructor defined for {name}"); each embeds one native record
// after the object header and releases it in its deallocation slot.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "binding/boundary.hpp"
#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "platform/fatal.hpp"

namespace varnica::binding {

// A Python object header followed by a native record.
template <class Record>
struct RecordObject {
    PyObject ob_base;  // what PyObject_HEAD declares
    Record record;
};

template <class Record>
Record& record_of(PyObject* object) noexcept {
    return reinterpret_cast<RecordObject<Record>*>(object)->record;
}

// The tp_new slot of a class that Python code may not instantiate.
PyObject* refuse_construction(PyTypeObject* type, PyObject* positional, PyObject* keywords);

// Makes a class from its type slots and sizes for `module`, which keeps it in its state.
PyRef make_class(PyObject* module, PyType_Spec& spec);

// Allocates an instance of `type`, a class of either module, through its allocation slot
// and moves the record into it.
template <class Record>
PyRef make_record_object(PyObject* type, Record&& record) {
    static_assert(!std::is_lvalue_reference_v<Record>, "the record is moved into the object");
    if (type == nullptr) {
        fatal("a class of the module is not available");
    }
    auto* const type_object = reinterpret_cast<PyTypeObject*>(type);
    auto* const allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type_object, Py_tp_alloc));
    PyRef object = checked(allocate(type_object, 0));
    std::construct_at(&record_of<Record>(object.get()), std::move(record));
    return object;
}

// The tp_dealloc slot: destroy the record, free the memory through the type's free slot,
// then drop the reference that every instance of a heap type holds on its type.
template <class Record>
void deallocate_record_object(PyObject* object) noexcept {
    guarded_unraisable(object, [object] {
        PyTypeObject* const type = Py_TYPE(object);
        std::destroy_at(&record_of<Record>(object));
        auto* const free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_memory(object);
        const PyRef type_reference = PyRef::steal(reinterpret_cast<PyObject*>(type));
    });
}

// New Python values of the record fields that the classes show.
inline PyRef to_python(std::uint64_t value) {
    return checked(PyLong_FromUnsignedLongLong(value));
}
inline PyRef to_python(bool value) {
    return checked(PyBool_FromLong(value ? 1 : 0));
}
inline PyRef to_python(double value) {
    return checked(PyFloat_FromDouble(value));
}

// Casts a C function to the pointer type that a slot or method table stores.
template <class Function>
void* slot_function(Function* function) noexcept {
    return reinterpret_cast<void*>(function);
}

}  // namespace varnica::binding
