#include "matrix/transaction_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace varnica {
namespace {

using Rows = std::vector<std::vector<Attribute>>;

// Owns one file on disk from construction to destruction, so the object must outlive every read of
// its path. The process id and a counter keep names apart between processes and within one.
class TempFile {
  public:
    explicit TempFile(const std::string& bytes, bool gzip = false, int members = 1)
        : path_((std::filesystem::temp_directory_path() /
                 ("varnica-file-test-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter_++)))
                    .string()) {
        if (!gzip) {
            // The stream is a temporary and closes at the end of this statement, so the bytes are
            // on file before the constructor returns.
            std::ofstream(path_, std::ios::binary) << bytes;
            return;
        }
        // Several members when asked: the text cut into parts, each compressed on its own.
        std::ofstream out(path_, std::ios::binary);
        // The added 1 keeps the step above zero for empty text and the number of pieces within
        // members: 10 bytes in 3 members give a step of 4 and pieces of 4, 4 and 2.
        const std::size_t part = bytes.size() / static_cast<std::size_t>(members) + 1;
        // The second condition lets empty text through once, which writes a single empty member.
        for (std::size_t start = 0; start < bytes.size() || start == 0; start += part) {
            const std::string piece = bytes.substr(start, part);
            z_stream z{};
            // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of
            // its own.
            deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // Sized from the bound for the whole piece, so a single deflate call with Z_FINISH can
            // complete the member.
            std::vector<unsigned char> buffer(deflateBound(&z, piece.size()) + 64);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            z.avail_in = static_cast<uInt>(piece.size());
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, Z_FINISH);
            // avail_out is the space left over, so the difference is the number of bytes produced.
            out.write(reinterpret_cast<const char*>(buffer.data()),
                      static_cast<std::streamsize>(buffer.size() - z.avail_out));
            deflateEnd(&z);
            if (bytes.empty()) {
                break;
            }
        }
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

  private:
    static inline int counter_ = 0;
    std::string path_;
};

Rows rows_of(const TransactionFile& file) {
    Rows rows;
    file.rows.for_each_row(
        [&](std::size_t, auto row) { rows.emplace_back(row.begin(), row.end()); });
    return rows;
}

TEST(TransactionFile, IdsBecomeRanksOfTheDistinctIdsWithRowsSortedAndWithoutRepeats) {
    for (const bool gzip : {false, true}) {
        const TempFile file("7 3 3\n\n10 7\r\n  \t3\n1000000 3", gzip);
        const TransactionFile read = read_fimi_file(file.path());
        // The labels give 3, 7, 10 and 1000000 the ranks 0 to 3. The first line, 7 3 3, becomes
        // {0, 1} once sorted and freed of its repeat; the blank line stays as an empty row, and
        // the last line needs no newline.
        EXPECT_EQ(read.labels, (std::vector<std::uint64_t>{3, 7, 10, 1000000}));
        EXPECT_EQ(rows_of(read), (Rows{{0, 1}, {}, {1, 2}, {0}, {0, 3}}));
    }
}

TEST(TransactionFile, TextRulesOfThePackagesReader) {
    struct Case {
        std::string text;
        Rows rows;
    };
    // A newline ends a line and does not start another: empty text has no rows, while a lone
    // newline makes one empty row. Literals are split after a hexadecimal escape so that a
    // following digit is not read as part of it.
    const std::vector<Case> cases = {
        {"", {}},
        {"\n", {{}}},
        {"1\n\n", {{0}, {}}},
        {"\xEF\xBB\xBF"
         "1 2\n",
         {{0, 1}}},                  // the byte-order mark is dropped
        {"1\r\r\n2\n", {{0}, {1}}},  // one \r dropped, the other is space
        {"1\x0b"
         "2\x0c"
         "3\t4\n",
         {{0, 1, 2, 3}}},    // vertical tab, form feed, tab
        {"007 7\n", {{0}}},  // leading zeros: the same id
    };
    for (const Case& c : cases) {
        const TempFile file(c.text);
        EXPECT_EQ(rows_of(read_fimi_file(file.path())), c.rows) << c.text;
    }
}

TEST(TransactionFile, GzipOfSeveralMembersReadsAsOneText) {
    std::string text;
    Rows expected;
    for (int r = 0; r < 50000; ++r) {
        text += std::to_string(r % 97) + " " + std::to_string(r % 13 + 100) + "\n";
    }
    const TempFile plain(text);
    // The text is cut by byte count, not at line ends, so a line may begin in one member and end
    // in the next.
    const TempFile packed(text, true, 3);
    const TransactionFile a = read_fimi_file(plain.path());
    const TransactionFile b = read_fimi_file(packed.path());
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(rows_of(a), rows_of(b));
    EXPECT_EQ(a.rows.n_rows(), 50000u);
}

// The text streams in chunks of at most 1 MiB (one gzip member may end a chunk early): a header,
// a token and a byte-order mark cut by a chunk's end read as if whole, and a row longer than a
// million ids (sorted through a bitset of the labels) as a short one.
TEST(TransactionFile, WhatAChunkEndCutsReadsAsIfWhole) {
    std::string header(3 << 20, 'h');
    std::string line;
    std::set<std::uint64_t> distinct;
    for (std::uint64_t i = 0; i < 1'200'000; ++i) {
        const std::uint64_t id = (i * 7919) % 1'000'003 + 123456789012;  // 12 digits each
        line += std::to_string(id) + (i % 3 == 0 ? "  " : " ");
        distinct.insert(id);
    }
    distinct.insert(1);
    const std::vector<std::uint64_t> labels(distinct.begin(), distinct.end());
    std::vector<Attribute> long_row(labels.size() - 1);
    for (std::size_t i = 0; i < long_row.size(); ++i) {
        long_row[i] = i + 1;
    }
    const std::string text = header + "\n" + line + "\n1 " + std::to_string(labels.back());
    for (const int members : {1, 3, 7}) {
        const TempFile file(text, members > 1, members);
        const TransactionFile read = read_fimi_file(file.path(), true);
        EXPECT_EQ(read.labels, labels);
        EXPECT_EQ(rows_of(read), (Rows{long_row, {0, long_row.back()}})) << members;
    }
    // Members of two bytes: the byte-order mark comes in two chunks, and where it does not
    // go on as one, its first bytes are text.
    const TempFile marked(
        "\xEF\xBB\xBF"
        "5 3\n",
        true, 7);
    EXPECT_EQ(rows_of(read_fimi_file(marked.path())), (Rows{{0, 1}}));
    const TempFile half_marked(
        "\xEF"
        "5\n",
        true, 4);
    EXPECT_THROW(read_fimi_file(half_marked.path()), TransactionFileError);
}

TransactionFileError failure_of(const std::string& text, bool gzip = false) {
    const TempFile file(text, gzip);
    try {
        read_fimi_file(file.path());
    } catch (const TransactionFileError& error) {
        return error;
    }
    // Records the failure without stopping, since a function that returns a value cannot use a
    // fatal assertion. The error returned next only satisfies the return type.
    ADD_FAILURE() << "no failure for " << text;
    return TransactionFileError(TransactionFileError::Kind::cannot_open, std::nullopt, "");
}

TEST(TransactionFile, BadFilesAreReportedWithTheLineAtFault) {
    using Kind = TransactionFileError::Kind;
    struct Case {
        std::string text;
        Kind kind;
        std::optional<std::uint64_t> line;
        std::string detail;
    };
    // Lines count from 1, and the detail is the whole offending token, not just its bad byte.
    // 18446744073709551616 is 2^64, one more than a 64-bit id can hold.
    const std::vector<Case> cases = {
        {"1 2\n3 x4 5\n6 y\n", Kind::not_an_id, 2, "x4"},
        {"1\n-2\n", Kind::not_an_id, 2, "-2"},
        {"1\n2\xEF\xBB\xBF\n", Kind::not_an_id, 2, "2\xEF\xBB\xBF"},  // a mark inside
        {"1\x1c"
         "2\n",
         Kind::not_an_id, 1,
         "1\x1c"
         "2"},  // not white space for bytes
        {"1\xC2\xA0"
         "2\n",
         Kind::not_an_id, 1,
         "1\xC2\xA0"
         "2"},  // nor is a no-break space
        {"1\n18446744073709551616\n", Kind::id_too_large, 2, "18446744073709551616"},
        {"1\n2 \xC3\x28\n", Kind::not_an_id, 2, "\xC3\x28"},  // bytes, decoded or not
    };
    for (const Case& c : cases) {
        const TransactionFileError error = failure_of(c.text);
        EXPECT_EQ(error.kind, c.kind) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_EQ(error.detail, c.detail) << c.text;
    }
    // A gzip file cut short is a failure of the whole file.
    const TempFile whole("1 2\n3 4\n", true);
    std::ifstream in(whole.path(), std::ios::binary);
    const std::string packed((std::istreambuf_iterator<char>(in)), {});
    // A gzip member ends in an 8-byte trailer, so cutting 6 bytes leaves the compressed data whole
    // but its trailer incomplete. The bytes are already packed and are therefore written as they
    // are.
    const TransactionFileError cut = failure_of(packed.substr(0, packed.size() - 6));
    EXPECT_EQ(cut.kind, Kind::not_gzip);
    EXPECT_EQ(cut.detail, "the compressed stream ends early");
    EXPECT_FALSE(cut.line.has_value());
    // So is anything after the last member that is not a member itself.
    const TransactionFileError padded = failure_of(packed + std::string(4, '\0'));
    EXPECT_EQ(padded.kind, Kind::not_gzip);
    EXPECT_EQ(padded.detail, "Error -3 while decompressing data: incorrect header check");
    EXPECT_THROW(read_fimi_file("/nonexistent/varnica/file.dat"), TransactionFileError);
}

TEST(TransactionFile, AHeaderLineIsLeftOut) {
    const TempFile file("items\n3 1\n");
    EXPECT_EQ(rows_of(read_fimi_file(file.path(), true)), (Rows{{0, 1}}));
    EXPECT_TRUE(looks_like_fimi(file.path(), true));
    // Without the header flag, the word in the first line is itself judged and is not an id.
    EXPECT_FALSE(looks_like_fimi(file.path()));
}

TEST(TransactionFile, AFileIsFimiWhenItsFirstNonBlankLineIsIds) {
    // Only the first line that is not blank counts, so milk on a later line does no harm, while
    // one bad token in that first line is enough to refuse. A file with nothing but blank lines is
    // accepted.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},       {"\n \n", true},   {"1 2\nmilk\n", true}, {"\n\nmilk\n", false},
        {"1,2\n", false}, {"1 2x\n", false},
    };
    for (const auto& [text, fimi] : cases) {
        const TempFile file(text);
        EXPECT_EQ(looks_like_fimi(file.path()), fimi) << text;
    }
}

}  // namespace
}  // namespace varnica
