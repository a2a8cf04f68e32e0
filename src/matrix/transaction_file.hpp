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
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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
// TransactionFileError. `stop` is polled before each chunk of the text (1 MiB at most) and
// every million ids while the rows are ranked and sorted, so it is seen within milliseconds
// however long a line is; a line costs the memory of its ids, not of its text.
TransactionFile read_fimi_file(const std::string& path, bool skip_header = false,
                               const StopCheck& stop = {});

// Whether the first non-blank line of `path` (after the header, when skipped) is item ids, or
// there is no such line: the package's test for a FIMI file when neither the format nor the
// name tells. Reads only up to that line. Throws TransactionFileError for a file that cannot
// be opened or inflated.
bool looks_like_fimi(const std::string& path, bool skip_header = false);

}  // namespace varnica

namespace varnica {

// A file of baskets, one a line: item names between separators.
struct BasketFile {
    // The distinct names, ascending by their UTF-8 bytes (which is the order of their code
    // points, the order the package sorts text in).
    std::vector<std::string> labels;
    CompactRows rows;  // indices into labels, each row ascending, no repeats
};

// The names of one line that the reader leaves to someone else: a line with a double quote
// (CSV quoting, whose rules and messages are the caller's) or one that is not valid UTF-8.
// Given the 1-based line number and the line (without its line end); returns the names, or
// throws.
using BasketLineReader =
    std::function<std::vector<std::string>(std::uint64_t line, std::string_view text)>;

// Reads a basket file (plain or gzip; the text rules above), leaving out its first line when
// `skip_header`. A line's names are the fields between `separator` bytes (an ASCII character),
// each stripped of the white space that the package's text stripping removes (ASCII and
// Unicode), empty ones skipped; lines that hold a double quote or are not UTF-8 go to
// `other_lines`. Throws TransactionFileError and whatever `other_lines` throws; polls `stop`
// every few thousand lines, before each chunk of the text and every chunk's worth of a long
// line (a line is held whole while its names are read).
BasketFile read_basket_file(const std::string& path, char separator, bool skip_header,
                            const BasketLineReader& other_lines, const StopCheck& stop = {});

}  // namespace varnica
