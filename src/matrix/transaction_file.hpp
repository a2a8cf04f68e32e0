// Reading FIMI transaction files straight into rows of attribute indices, streaming.
//
// A FIMI file holds one transaction per line, its items as non-negative integer ids separated
// by white space; a gzip-compressed file (told by its first two bytes) is decompressed as it
// is read, so neither the file nor its text is ever held whole. The result is what the
// package's reader makes of the same file: the labels are the distinct ids as read, ascending,
// and each row lists the indices of its ids into the labels, ascending and without repeats.
//
// Text rules, as the package's reader has them: the text is UTF-8 (a leading byte-order mark
// is dropped), lines end at "\n" with one "\r" before it dropped, the last line need not end,
// and white space is every character that Python's str.split() splits at. Every line is a
// transaction (a blank one is empty). A file that is not valid UTF-8 anywhere is reported at
// the first invalid byte, even when an earlier line has a bad token, since the package's
// reader decodes the whole text before it looks at a line.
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
    Transactions rows;                  // indices into labels, each row ascending, no repeats
};

// Why a file could not be read. `line` is 1-based; absent for failures of the whole file.
class TransactionFileError : public std::runtime_error {
  public:
    enum class Kind {
        cannot_open,  // `error_number` holds errno
        not_gzip,     // `detail` holds the decompressor's reason
        not_utf8,
        not_an_id,     // `detail` holds the token, as UTF-8
        id_too_large,  // `detail` holds the token: an id of 2^64 or more
    };

    TransactionFileError(Kind kind, std::optional<std::uint64_t> line, std::string detail,
                         int error_number = 0);

    Kind kind;
    std::optional<std::uint64_t> line;
    std::string detail;
    int error_number;
};

// Reads a FIMI file (plain or gzip). Throws TransactionFileError; `stop` is polled every
// few thousand lines.
TransactionFile read_fimi_file(const std::string& path, const StopCheck& stop = {});

// Whether `path` starts with a line of integer ids (after any blank lines), or holds no such
// line at all: the package's test for a FIMI file when the format is not given. Reads only up
// to that line. Throws TransactionFileError for a file that cannot be opened or decompressed.
bool looks_like_fimi(const std::string& path);

}  // namespace varnica
