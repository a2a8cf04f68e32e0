// What keeps exhausted memory an ordinary failure: a MemoryError for the call, and a process
// that goes on working.
//
// The C++ runtime sets up a thread's exception state when the thread first throws; for a
// library loaded at run time (as the modules are), that state lives in thread-local storage
// that the C library allocates on first use. Where a thread's first exception is the
// std::bad_alloc of exhausted memory, that allocation fails too, and the C library ends the
// process ("cannot allocate memory for thread-local data"). One exception thrown and caught on
// the thread beforehand, while memory remains, sets the state up for the thread's life: every
// entry from Python and every thread the search starts calls `ready_thread_for_failures()`
// first, which after its first call on a thread costs one thread-local read.
//
// After a call failed for lack of memory, what it freed may still sit in the allocator's heap
// and count against an address-space limit; `release_free_memory()` hands the free top of each
// heap back to the system, so that the next call finds it.
#pragma once

namespace varnica {

void ready_thread_for_failures() noexcept;

// Returns free heap memory to the system where the C library can (glibc); elsewhere nothing.
void release_free_memory() noexcept;

}  // namespace varnica
