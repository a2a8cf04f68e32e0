#include "platform/exhaustion.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnica {

namespace {

struct ReadyingThrow {};

// Out of line, so that the throw and the catch stay two separate runtime calls.
[[gnu::noinline]] void throw_readying() {
    throw ReadyingThrow();
}

thread_local bool thread_ready = false;

}  // namespace

void ready_thread_for_failures() noexcept {
    if (thread_ready) {
        return;
    }
    try {
        throw_readying();
    } catch (const ReadyingThrow&) {
        thread_ready = true;
    }
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace varnica
