/*
 * Gives Python a log-factorial table as bytes: one function returns the checkpoints for n rows,
 * the other takes such bytes back and returns one block of entries. Both convert their arguments
 * first, then obtain a table object, then copy doubles out of it into a new bytes object.
 * Checkpoints passed in go through checkpoints_argument, which accepts them by length or builds
 * the table from n when none are given. The bytes are a plain memory image, so they are meaningful
 * only to code with the same layout of CompensatedSum.
 */
#include "binding/ln_factorials_function.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"

namespace varnica::binding {

namespace {

// The states are copied to and from bytes as raw memory, 16 bytes each. Padding or a further
// member would change the length that callers are told to expect.
static_assert(sizeof(CompensatedSum) == 2 * sizeof(double));

// The Python exception has to be set before the throw, because PythonErrorSet carries no message
// and only says that one is pending.
[[noreturn]] void raise_error(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw PythonErrorSet();
}

// Python copies the data, so the source buffer may be destroyed as soon as this returns.
PyRef bytes_of(const void* data, std::size_t size) {
    return checked(
        PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

constexpr std::string_view checkpoints_parameters[] = {"n"};
const ParameterDescriptor checkpoints_descriptor{"ln_factorial_checkpoints", "",
                                                 checkpoints_parameters, 1};

PyObject* ln_factorial_checkpoints(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const auto slots = bind_arguments<std::size(checkpoints_parameters)>(checkpoints_descriptor,
                                                                             positional, keywords);
        const std::uint64_t n = convert_argument("n", [&] { return to_uint64(slots[0].get()); });
        // Declared outside the inner scope so that the table outlives it. Only the construction
        // runs with the interpreter released; the bytes object is made after the scope has ended.
        std::shared_ptr<const LnFactorialCheckpoints> table;
        {
            const ReleasedInterpreter released;
            table = std::make_shared<const LnFactorialCheckpoints>(n);
        }
        const std::span<const CompensatedSum> states = table->states();
        return bytes_of(states.data(), states.size_bytes());
    });
}

// The order here fixes the slot numbers used below: 0 for checkpoints, 1 for n, 2 for block.
constexpr std::string_view block_parameters[] = {"checkpoints", "n", "block"};
const ParameterDescriptor block_descriptor{"ln_factorial_block", "", block_parameters, 3};

PyObject* ln_factorial_block(PyObject* /*module*/, PyObject* positional, PyObject* keywords) {
    return guarded([&] {
        const auto slots =
            bind_arguments<std::size(block_parameters)>(block_descriptor, positional, keywords);
        const std::uint64_t n = convert_argument("n", [&] { return to_uint64(slots[1].get()); });
        const std::uint64_t block =
            convert_argument("block", [&] { return to_uint64(slots[2].get()); });
        // This comes after the conversion of n, although checkpoints is the first parameter,
        // because the length the bytes must have depends on n.
        const std::shared_ptr<const LnFactorialCheckpoints> table =
            checkpoints_argument(slots[0], n, "checkpoints");
        // The table has n + 1 entries, for 0 to n, so the last block is n divided by the block
        // size, rounded down. With 4096 entries a block and n = 10000, block 2 is the last and 3
        // is refused. Shifting n rather than `block` keeps a huge block number from overflowing,
        // and the shift below relies on this check.
        if (block > (n >> LnFactorialCheckpoints::kBlockBits)) {
            raise_error(PyExc_ValueError, "ln_factorial_block() block " + std::to_string(block) +
                                              " is past the table of " + std::to_string(n + 1) +
                                              " entries");
        }
        const std::uint64_t first = block << LnFactorialCheckpoints::kBlockBits;
        // The last block is usually shorter. For n = 10000, block 2 starts at 8192 and has 10001 -
        // 8192 = 1809 entries, while blocks 0 and 1 have 4096.
        const std::uint64_t entries =
            std::min<std::uint64_t>(LnFactorialCheckpoints::kBlock, n + 1 - first);
        // The buffer always has room for a whole block, even when fewer entries are wanted; just
        // the first `entries` values are returned.
        std::vector<double> values(LnFactorialCheckpoints::kBlock);
        table->fill_block(block, values);
        return bytes_of(values.data(), static_cast<std::size_t>(entries) * sizeof(double));
    });
}

}  // namespace

std::shared_ptr<const LnFactorialCheckpoints> checkpoints_argument(const PyRef& slot,
                                                                   std::uint64_t n,
                                                                   const char* parameter) {
    // An omitted argument and None mean the same: the table is computed from n, with the
    // interpreter released meanwhile.
    if (!slot || slot.get() == Py_None) {
        const ReleasedInterpreter released;
        return std::make_shared<const LnFactorialCheckpoints>(n);
    }
    // Subclasses of bytes pass this test; other buffers such as bytearray do not.
    if (PyBytes_Check(slot.get()) == 0) {
        raise_error(PyExc_TypeError, std::string("argument '") + parameter +
                                         "' must be the bytes of ln_factorial_checkpoints()");
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(slot.get(), &data, &size));
    const std::size_t expected = LnFactorialCheckpoints::state_count(n) * sizeof(CompensatedSum);
    if (static_cast<std::size_t>(size) != expected) {
        raise_error(PyExc_ValueError, std::string("argument '") + parameter + "' holds " +
                                          std::to_string(size) + " bytes, not the " +
                                          std::to_string(expected) + " of the checkpoints for " +
                                          std::to_string(n) + " rows");
    }
    // Copying gives the table states of its own, independent of the Python object's lifetime, and
    // avoids reading doubles in place from a buffer that need not be aligned for them. The length
    // check above keeps the copy within both buffers.
    std::vector<CompensatedSum> states(LnFactorialCheckpoints::state_count(n));
    std::memcpy(states.data(), data, expected);
    return std::make_shared<const LnFactorialCheckpoints>(n, std::move(states));
}

// The function object keeps a pointer to this definition, so it needs static storage. The "--"
// line ends the signature that Python shows as `__text_signature__`.
PyMethodDef ln_factorial_checkpoints_definition = {
    "ln_factorial_checkpoints",
    method_function(&ln_factorial_checkpoints),
    METH_VARARGS | METH_KEYWORDS,
    "ln_factorial_checkpoints(n)\n--\n\n"
    "The log-factorial table of n rows as bytes: the state of its compensated sum every 4096 "
    "entries (16 bytes each), for search_counted(), tarone_of_supports() and "
    "ln_factorial_block() on rows of that number, which recompute any entry from them to the "
    "same bits.",
};

PyMethodDef ln_factorial_block_definition = {
    "ln_factorial_block",
    method_function(&ln_factorial_block),
    METH_VARARGS | METH_KEYWORDS,
    "ln_factorial_block(checkpoints, n, block)\n--\n\n"
    "ln(i!) for i from 4096 * block to the block's end (or n) as bytes of doubles, recomputed "
    "from the checkpoints of n rows.",
};

}  // namespace varnica::binding
