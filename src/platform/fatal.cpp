/*
 * Prints and flushes the diagnostic before throwing, so it reaches standard error even if a caller
 * swallows the exception.
 */
#include "platform/fatal.hpp"

#include <cstdio>

namespace varnica {

void fatal(std::string text, std::source_location where) {
    std::fprintf(stderr, "varnica: fatal: %s at %s:%u\n", text.c_str(), where.file_name(),
                 static_cast<unsigned>(where.line()));
    std::fflush(stderr);
    throw FatalError(std::move(text), where);
}

}  // namespace varnica
