// Reading FIMI transaction files straight into rows of attribute indices, streaming.
//
// A FIMI file holds one transaction per line, its items as non-negative integer ids separated
// by white space; a gzip-compressed file (told by its first two bytes) is inflated as it is
// read, member after member, so neither the file nor its text is ever held whole. The result
// is what the package's reader makes of the same file: the labels are the distinct ids as
// read, ascending, and each row lists the indices of its ids into the labels, ascending and
// without repeats.
//
// Text rules, as the package's reader has them: lines end at "\n" with one "\r" before it
// dropped, the last line need not end, a leading byte-order mark is dropped, and white space
// is the ASCII space, tab, carriage return, vertical tab and form feed. Every line is a
// transaction (a blank one is empty). The first fault met in the stream is the one reported.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/transactions.hpp"
#include "platform/stop.hpp"

namespace varnica {

struct TransactionFile {
    std::vector<std::uint64_t> labels;  // distinct ids, ascending
    CompactRows rows;                   // indices into labels, each row ascending, no repeats
};

// Why a file could not be read. `line` is 1-based; absent for failures of the whole file.
class TransactionFileError : public std::runtime_error {
  public:
    enum class Kind {
        cannot_open,   // `error_number` holds errno
        not_gzip,      // `detail` holds the inflater's reason
        not_an_id,     // `detail` holds the first token that is not an id
        id_too_large,  // `detail` holds the token: an id of 2^64 or more
    };

    TransactionFileError(Kind kind, std::optional<std::uint64_t> line, std::string detail,
                         int error_number = 0);

    Kind kind;
    std::optional<std::uint64_t> line;
    std::string detail;
    int error_number;
};

// Reads a FIMI file (plain or gzip), leaving out its first line when `skip_header`. Throws
// TransactionFileError; `stop` is polled every few thousand lines.
TransactionFile read_fimi_file(const std::string& path, bool skip_header = false,
                               const StopCheck& stop = {});

// Whether the first non-blank line of `path` (after the header, when skipped) is item ids, or
// there is no such line: the package's test for a FIMI file when neither the format nor the
// name tells. Reads only up to that line. Throws TransactionFileError for a file that cannot
// be opened or inflated.
bool looks_like_fimi(const std::string& path, bool skip_header = false);

}  // namespace varnica
