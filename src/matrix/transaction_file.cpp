#include "matrix/transaction_file.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace varnica {

// The base class is initialised before the members, so the message is built while `detail` still
// holds its text, and the move into the member comes afterwards.
TransactionFileError::TransactionFileError(Kind kind, std::optional<std::uint64_t> line,
                                           std::string detail, int error_number)
    : std::runtime_error("transaction file: " + detail),
      kind(kind),
      line(line),
      detail(std::move(detail)),
      error_number(error_number) {}

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::uint64_t kLinesPerPoll = 4096;
// Ids or words handled between two polls of the stop check while the rows are ranked and
// sorted: about a millisecond of work.
constexpr std::size_t kItemsPerPoll = std::size_t{1} << 20;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The bytes of a file, decompressed when it is gzip, a chunk at a time.
class ByteStream {
  public:
    explicit ByteStream(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
        if (!file_) {
            throw TransactionFileError(TransactionFileError::Kind::cannot_open, std::nullopt, path,
                                       errno);
        }
        // fill_input reads at most input_.size() bytes, so the buffer needs its size before the
        // first read.
        input_.resize(kChunkBytes);
        fill_input();
        // Gzip is recognised by its two leading bytes, whatever the file is called; a file of
        // fewer than two bytes counts as plain text. The bytes looked at stay unread, so next()
        // still delivers them.
        gzip_ = input_end_ >= 2 && static_cast<unsigned char>(input_[0]) == 0x1f &&
                static_cast<unsigned char>(input_[1]) == 0x8b;
        if (gzip_) {
            stream_ = std::make_unique<z_stream>();
            // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
            // make_unique zeroes the struct, which selects zlib's default allocators.
            if (inflateInit2(stream_.get(), 16 + MAX_WBITS) != Z_OK) {
                stream_.reset();
                fail("cannot start the decompressor");
            }
            output_.resize(kChunkBytes);
        }
    }

    // inflateEnd releases zlib's internal state and must run before the unique_ptr frees the
    // struct. The pointer is null for plain files.
    ~ByteStream() {
        if (stream_) {
            inflateEnd(stream_.get());
        }
    }
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // The next bytes; empty at the end of the file.
    std::string_view next() {
        // The returned view points into a buffer that the next call overwrites. The first call on
        // a plain file hands out the chunk read by the constructor.
        if (!gzip_) {
            if (input_start_ == input_end_) {
                fill_input();
            }
            const std::string_view bytes(input_.data() + input_start_, input_end_ - input_start_);
            input_start_ = input_end_;
            return bytes;
        }
        // inflate can consume input without producing output, for example while reading a header.
        // The loop goes on until there is some, because an empty view would tell the caller that
        // the file has ended.
        while (true) {
            if (input_start_ == input_end_) {
                fill_input();
            }
            // Running out of input between members is the normal end of the file. The reset also
            // runs before the first member, where it changes nothing, and it prepares the stream
            // to read a new header.
            if (!in_member_) {
                // Members follow one another; anything after the last must be one too.
                if (input_start_ == input_end_ && !fill_input()) {
                    return {};
                }
                if (inflateReset(stream_.get()) != Z_OK) {
                    fail("inconsistent stream state");
                }
                in_member_ = true;
            }
            // Here a member has begun but its end has not been seen, so having no more input means
            // truncation.
            if (input_start_ == input_end_) {
                fail("the compressed stream ends early");
            }
            z_stream& z = *stream_;
            z.next_in = reinterpret_cast<Bytef*>(input_.data() + input_start_);
            z.avail_in = static_cast<uInt>(input_end_ - input_start_);
            z.next_out = reinterpret_cast<Bytef*>(output_.data());
            z.avail_out = static_cast<uInt>(output_.size());
            const int status = inflate(&z, Z_NO_FLUSH);
            // inflate may leave input unused when the output buffer fills or a member ends. With
            // input_end_ at 1000 and 300 bytes left, reading resumes at 700, which is also where a
            // following member would start.
            input_start_ = input_end_ - z.avail_in;
            if (status == Z_STREAM_END) {
                // The last piece of output can arrive together with Z_STREAM_END; it is returned
                // below and the next member is begun by the following call. Z_BUF_ERROR only says
                // that no progress was possible and is not treated as corrupt data.
                in_member_ = false;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                fail("Error " + std::to_string(status) + " while decompressing data: " +
                     (z.msg != nullptr ? z.msg : "invalid input data"));
            }
            const std::size_t produced = output_.size() - z.avail_out;
            if (produced != 0) {
                return {output_.data(), produced};
            }
        }
    }

  private:
    [[noreturn]] static void fail(const std::string& reason) {
        throw TransactionFileError(TransactionFileError::Kind::not_gzip, std::nullopt, reason);
    }

    // Reads more of the file when all read so far has been used; false at its end.
    bool fill_input() {
        // Unread bytes are never overwritten: the buffer is refilled from its start only once it
        // is used up.
        if (input_start_ < input_end_) {
            return true;
        }
        input_start_ = 0;
        input_end_ = std::fread(input_.data(), 1, input_.size(), file_.get());
        // A read that yields some bytes hands them on without checking for an error. Only a read
        // of zero bytes asks ferror whether it was a failure or the end of the file.
        if (input_end_ == 0 && std::ferror(file_.get()) != 0) {
            throw TransactionFileError(TransactionFileError::Kind::cannot_open, std::nullopt,
                                       "read error", errno);
        }
        return input_end_ != 0;
    }

    std::unique_ptr<std::FILE, FileCloser> file_;
    std::vector<char> input_;
    std::size_t input_start_ = 0;
    std::size_t input_end_ = 0;
    bool gzip_ = false;
    bool in_member_ = false;
    std::unique_ptr<z_stream> stream_;
    std::vector<char> output_;
};

// Hands each line of the text (without "\n" and one "\r" before it, the byte-order mark
// dropped) to `visit(line)`, until `visit` returns false; polls `stop` before each chunk.
template <class Visit>
void for_each_line(ByteStream& bytes, Visit&& visit, const StopCheck& stop = {}) {
    std::string carried;  // a line begun in an earlier chunk
    bool first_line = true;
    const auto hand = [&](std::string_view line) {
        if (first_line) {
            first_line = false;
            if (line.starts_with("\xEF\xBB\xBF")) {
                line.remove_prefix(3);
            }
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return visit(line);
    };
    for (std::string_view chunk = bytes.next(); !chunk.empty(); chunk = bytes.next()) {
        stop.poll();
        for (std::size_t end = chunk.find('\n'); end != std::string_view::npos;
             end = chunk.find('\n')) {
            bool more = true;
            if (carried.empty()) {
                more = hand(chunk.substr(0, end));
            } else {
                carried.append(chunk.substr(0, end));
                more = hand(carried);
                carried.clear();
            }
            if (!more) {
                return;
            }
            chunk.remove_prefix(end + 1);
        }
        carried.append(chunk);
    }
    if (!carried.empty()) {
        hand(carried);
    }
}

// The white space of a FIMI line: what Python's bytes.split() cuts at, "\n" aside.
bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\x0b' || c == '\x0c';
}

// Calls visit(token) for every run of bytes between white space.
template <class Visit>
void for_each_token(std::string_view line, Visit&& visit) {
    // npos means that no token is open. In "12  7" the 12 is handed over at the first space and
    // the 7 after the loop.
    std::size_t token_start = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (is_white_space(line[i])) {
            if (token_start != std::string_view::npos) {
                visit(line.substr(token_start, i - token_start));
                token_start = std::string_view::npos;
            }
        } else if (token_start == std::string_view::npos) {
            token_start = i;
        }
    }
    if (token_start != std::string_view::npos) {
        visit(line.substr(token_start));
    }
}

// Signs and decimal points are refused too. An empty token would pass, but for_each_token does not
// produce one.
bool all_digits(std::string_view token) {
    return std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Calls work(begin, end) over [0, size) in blocks of kItemsPerPoll, polling `stop` before each.
template <class Work>
void in_blocks(std::size_t size, const StopCheck& stop, Work&& work) {
    for (std::size_t begin = 0; begin < size; begin += kItemsPerPoll) {
        stop.poll();
        work(begin, std::min(size, begin + kItemsPerPoll));
    }
}

// Row r's entries [row_ends[r - 1], row_ends[r]) sorted, repeats dropped, and the rows moved
// together; row_ends updated. The entries are ranks below `n_labels`. A row long enough to
// delay a poll is sorted through a bitset of the labels where that bitset is no larger than
// the row: two passes that can stop between blocks, where a sort could not.
template <class Id>
void sort_rows(std::vector<Id>& items, std::vector<std::size_t>& row_ends, std::size_t n_labels,
               const StopCheck& stop) {
    std::size_t write = 0;
    std::size_t begin = 0;
    std::size_t since_poll = 0;
    for (std::size_t& end : row_ends) {
        const std::size_t length = end - begin;
        since_poll += length + 1;
        if (since_poll >= kItemsPerPoll) {
            since_poll = 0;
            stop.poll();
        }
        if (length >= kItemsPerPoll && n_labels / 32 <= length) {
            std::vector<std::uint64_t> seen((n_labels + 63) / 64, 0);
            in_blocks(length, stop, [&](std::size_t from, std::size_t to) {
                for (std::size_t i = begin + from; i < begin + to; ++i) {
                    const auto id = static_cast<std::size_t>(items[i]);
                    seen[id / 64] |= std::uint64_t{1} << (id % 64);
                }
            });
            // Every entry has been read, and the row is written at or before its start.
            in_blocks(seen.size(), stop, [&](std::size_t from, std::size_t to) {
                for (std::size_t word = from; word < to; ++word) {
                    for (std::uint64_t bits = seen[word]; bits != 0; bits &= bits - 1) {
                        items[write++] = static_cast<Id>(word * 64 + std::countr_zero(bits));
                    }
                }
            });
        } else {
            const auto first = items.begin() + static_cast<std::ptrdiff_t>(begin);
            const auto last = items.begin() + static_cast<std::ptrdiff_t>(end);
            std::sort(first, last);
            const auto unique_end = std::unique(first, last);
            const auto out = items.begin() + static_cast<std::ptrdiff_t>(write);
            std::move(first, unique_end, out);
            write += static_cast<std::size_t>(unique_end - first);
        }
        begin = end;
        end = write;
    }
    items.resize(write);
    items.shrink_to_fit();
}

// The labels are the distinct ids; each id becomes its rank among them. Ids that are dense
// enough are ranked through a table, others by search in the sorted labels, which are sorted
// in blocks and merged so that the stop check is polled between steps (the last merges of a
// few hundred million ids take a few tenths of a second each).
template <class Id>
std::vector<std::uint64_t> rank_ids(std::vector<Id>& items, std::uint64_t largest,
                                    const StopCheck& stop) {
    std::vector<std::uint64_t> labels;
    if (!items.empty() && largest / 4 <= items.size() &&
        largest < std::numeric_limits<std::uint32_t>::max()) {
        std::vector<std::uint32_t> rank(static_cast<std::size_t>(largest) + 1, 0);
        in_blocks(items.size(), stop, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                rank[static_cast<std::size_t>(items[i])] = 1;
            }
        });
        std::size_t distinct = 0;
        in_blocks(rank.size(), stop, [&](std::size_t from, std::size_t to) {
            distinct += static_cast<std::size_t>(
                std::count(rank.begin() + static_cast<std::ptrdiff_t>(from),
                           rank.begin() + static_cast<std::ptrdiff_t>(to), 1U));
        });
        labels.reserve(distinct);
        std::uint32_t next = 0;
        in_blocks(rank.size(), stop, [&](std::size_t from, std::size_t to) {
            for (std::size_t id = from; id < to; ++id) {
                if (rank[id] != 0) {
                    labels.push_back(id);
                    rank[id] = next++;
                }
            }
        });
        in_blocks(items.size(), stop, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                items[i] = static_cast<Id>(rank[static_cast<std::size_t>(items[i])]);
            }
        });
        return labels;
    }
    labels.assign(items.begin(), items.end());
    in_blocks(labels.size(), stop, [&](std::size_t from, std::size_t to) {
        std::sort(labels.begin() + static_cast<std::ptrdiff_t>(from),
                  labels.begin() + static_cast<std::ptrdiff_t>(to));
    });
    for (std::size_t width = kItemsPerPoll; width < labels.size(); width *= 2) {
        for (std::size_t from = 0; from + width < labels.size(); from += 2 * width) {
            stop.poll();
            const auto first = labels.begin() + static_cast<std::ptrdiff_t>(from);
            std::inplace_merge(first, first + static_cast<std::ptrdiff_t>(width),
                               labels.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(labels.size(), from + 2 * width)));
        }
    }
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    labels.shrink_to_fit();
    in_blocks(items.size(), stop, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            items[i] = static_cast<Id>(
                std::lower_bound(labels.begin(), labels.end(), std::uint64_t{items[i]}) -
                labels.begin());
        }
    });
    return labels;
}

// The ids of a FIMI text, read as it streams: a token cut by the end of a chunk is carried into
// the next, so a line of any length costs its ids, not its text. Ids are kept in 32 bits until
// one does not fit: half the memory on the way in.
class FimiParser {
  public:
    explicit FimiParser(bool skip_header) : in_header_(skip_header) {}

    void consume(std::string_view bytes) {
        if (mark_seen_ < byte_order_mark.size()) {
            bytes = without_mark(bytes);
        }
        scan(bytes);
    }

    // The last line need not end with "\n".
    void finish() {
        if (mark_seen_ < byte_order_mark.size()) {
            const std::size_t held = mark_seen_;
            mark_seen_ = byte_order_mark.size();
            scan(byte_order_mark.substr(0, held));  // the start of the text, not a mark
        }
        end_token();
        if (line_has_bytes_) {
            end_line();
        }
    }

    TransactionFile result(const StopCheck& stop) {
        row_ends_.shrink_to_fit();
        TransactionFile file;
        if (is_wide_) {
            file.labels = rank_ids(wide_, largest_, stop);
            sort_rows(wide_, row_ends_, file.labels.size(), stop);
            file.rows = CompactRows(std::move(wide_), std::move(row_ends_));
        } else {
            file.labels = rank_ids(narrow_, largest_, stop);
            sort_rows(narrow_, row_ends_, file.labels.size(), stop);
            file.rows = CompactRows(std::move(narrow_), std::move(row_ends_));
        }
        return file;
    }

  private:
    static constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

    // `bytes` past the part of a byte-order mark at the start of the text. The bytes that
    // begin like one are held back until the mark is whole (dropped) or is not one (read).
    std::string_view without_mark(std::string_view bytes) {
        while (mark_seen_ < byte_order_mark.size() && !bytes.empty()) {
            if (bytes.front() != byte_order_mark[mark_seen_]) {
                const std::size_t held = mark_seen_;
                mark_seen_ = byte_order_mark.size();
                scan(byte_order_mark.substr(0, held));
                return bytes;
            }
            bytes.remove_prefix(1);
            ++mark_seen_;
            line_has_bytes_ = true;
        }
        return bytes;
    }

    void scan(std::string_view bytes) {
        std::size_t i = 0;
        const std::size_t n = bytes.size();
        while (i < n) {
            if (in_header_) {
                const std::size_t end = bytes.find('\n', i);
                if (end == std::string_view::npos) {
                    return;
                }
                i = end;
            }
            const char c = bytes[i];
            if (c == '\n') {
                end_token();
                end_line();
                ++i;
                continue;
            }
            line_has_bytes_ = true;
            if (is_white_space(c)) {
                end_token();
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < n && bytes[j] != '\n' && !is_white_space(bytes[j])) {
                ++j;
            }
            if (j == n) {
                carried_.append(bytes.substr(i));  // the token goes on in the next chunk
                return;
            }
            if (carried_.empty()) {
                add_token(bytes.substr(i, j - i));
            } else {
                carried_.append(bytes.substr(i, j - i));
                end_token();
            }
            i = j;
        }
    }

    void end_token() {
        if (!carried_.empty()) {
            add_token(carried_);
            carried_.clear();
        }
    }

    void end_line() {
        if (in_header_) {
            in_header_ = false;
        } else {
            row_ends_.push_back(is_wide_ ? wide_.size() : narrow_.size());
        }
        ++line_number_;
        line_has_bytes_ = false;
    }

    void add_token(std::string_view token) {
        if (!all_digits(token)) {
            throw TransactionFileError(TransactionFileError::Kind::not_an_id, line_number_,
                                       std::string(token));
        }
        Attribute id = 0;
        for (const char digit : token) {
            if (__builtin_mul_overflow(id, Attribute{10}, &id) ||
                __builtin_add_overflow(id, static_cast<Attribute>(digit - '0'), &id)) {
                throw TransactionFileError(TransactionFileError::Kind::id_too_large, line_number_,
                                           std::string(token));
            }
        }
        largest_ = std::max(largest_, id);
        if (!is_wide_ && id > std::numeric_limits<std::uint32_t>::max()) {
            is_wide_ = true;
            wide_.assign(narrow_.begin(), narrow_.end());
            std::vector<std::uint32_t>().swap(narrow_);
        }
        if (is_wide_) {
            wide_.push_back(id);
        } else {
            narrow_.push_back(static_cast<std::uint32_t>(id));
        }
    }

    std::size_t mark_seen_ = 0;  // bytes of a byte-order mark at the start; 3 once decided
    bool in_header_;
    bool line_has_bytes_ = false;
    std::uint64_t line_number_ = 1;
    std::string carried_;  // a token begun in an earlier chunk
    std::vector<std::uint32_t> narrow_;
    std::vector<std::uint64_t> wide_;
    bool is_wide_ = false;
    std::vector<std::size_t> row_ends_;
    std::uint64_t largest_ = 0;
};

}  // namespace

TransactionFile read_fimi_file(const std::string& path, bool skip_header, const StopCheck& stop) {
    ByteStream bytes(path);
    FimiParser parser(skip_header);
    for (std::string_view chunk = bytes.next(); !chunk.empty(); chunk = bytes.next()) {
        stop.poll();
        parser.consume(chunk);
    }
    parser.finish();
    return parser.result(stop);
}

// The first line with a token decides, and reading stops there. A file with nothing but blank
// lines counts as FIMI.
bool looks_like_fimi(const std::string& path, bool skip_header) {
    ByteStream bytes(path);
    bool fimi = true;
    std::uint64_t line_number = 0;
    for_each_line(bytes, [&](std::string_view line) {
        ++line_number;
        if (skip_header && line_number == 1) {
            return true;
        }
        bool blank = true;
        bool digits = true;
        for_each_token(line, [&](std::string_view token) {
            blank = false;
            digits = digits && all_digits(token);
        });
        if (blank) {
            return true;
        }
        fimi = digits;
        return false;
    });
    return fimi;
}

}  // namespace varnica

namespace varnica {

namespace {

// The length of the valid UTF-8 sequence at the start of `text` (a code point in `code`), or 0
// where Python's strict decoder would fail: overlong forms, surrogates, beyond U+10FFFF,
// truncated sequences.
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
    // `text` must not be empty, as its first byte is read at once. `code` is meaningful only when
    // the returned length is not 0.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    // These bounds apply to the second byte alone, where a few lead bytes allow a narrower range.
    // After E0, a byte below A0 would be an overlong form; after ED, one above 9F a surrogate;
    // after F4, one above 8F a code point beyond U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    return length;
}

bool valid_utf8(std::string_view text, const StopCheck& stop) {
    std::size_t i = 0;
    std::size_t next_poll = kChunkBytes;
    while (i < text.size()) {
        if (i >= next_poll) {
            next_poll += kChunkBytes;
            stop.poll();
        }
        // Runs of ASCII are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = utf8_sequence(text.substr(i), code);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// The white space that Python's str.strip() removes.
bool is_text_space(char32_t code) {
    // The values are code points, not bytes, so a byte such as A0 inside a longer sequence is not
    // mistaken for a space.
    switch (code) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return code >= 0x2000 && code <= 0x200A;
    }
}

// `field` (valid UTF-8) without the white space at either end.
std::string_view strip_text(std::string_view field) {
    while (!field.empty()) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(field, code);
        if (!is_text_space(code)) {
            break;
        }
        field.remove_prefix(length);
    }
    while (!field.empty()) {
        // Continuation bytes have the form 10xxxxxx, so the loop steps back to the lead byte of
        // the last character. A trailing C2 A0 is decoded as U+00A0 and both bytes are removed.
        std::size_t start = field.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(field[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t code = 0;
        utf8_sequence(field.substr(start), code);
        if (!is_text_space(code)) {
            break;
        }
        field.remove_suffix(field.size() - start);
    }
    return field;
}

// `is_transparent`, together with std::equal_to<>, lets find() take a string_view without building
// a string for each lookup. Stored keys are hashed as views too, so equal text gives equal hashes.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>()(text);
    }
};

}  // namespace

BasketFile read_basket_file(const std::string& path, char separator, bool skip_header,
                            const BasketLineReader& other_lines, const StopCheck& stop) {
    ByteStream bytes(path);
    // Names get ids in order of first appearance; the ids become ranks at the end.
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> id_of;
    std::vector<const std::string*> names;
    std::vector<std::uint32_t> items;
    std::vector<std::size_t> row_ends;
    std::uint64_t line_number = 0;
    const auto add_name = [&](std::string_view name) {
        auto found = id_of.find(name);
        if (found == id_of.end()) {
            if (names.size() > std::numeric_limits<std::uint32_t>::max()) {
                throw std::bad_alloc();
            }
            found =
                id_of.emplace(std::string(name), static_cast<std::uint32_t>(names.size())).first;
            names.push_back(&found->first);
        }
        items.push_back(found->second);
    };
    // A line's names; a long line polls `stop` every chunk's worth of its bytes.
    const auto read_line = [&](std::uint64_t number, std::string_view line) {
        if (line.find('"') != std::string_view::npos || !valid_utf8(line, stop)) {
            for (const std::string& name : other_lines(number, line)) {
                if (!name.empty()) {
                    add_name(name);
                }
            }
            return;
        }
        std::size_t next_poll = kChunkBytes;
        const std::size_t length = line.size();
        while (true) {
            if (length - line.size() >= next_poll) {
                next_poll += kChunkBytes;
                stop.poll();
            }
            const std::size_t end = line.find(separator);
            const std::string_view name = strip_text(line.substr(0, end));
            if (!name.empty()) {
                add_name(name);
            }
            if (end == std::string_view::npos) {
                break;
            }
            line.remove_prefix(end + 1);
        }
    };
    for_each_line(
        bytes,
        [&](std::string_view line) {
            ++line_number;
            if (line_number % kLinesPerPoll == 0) {
                stop.poll();
            }
            if (skip_header && line_number == 1) {
                return true;
            }
            read_line(line_number, line);
            row_ends.push_back(items.size());
            return true;
        },
        stop);

    // Pointers to the map's keys stay valid while the map lives (nodes do not move).
    std::vector<std::uint32_t> order(names.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return *names[a] < *names[b]; });
    std::vector<std::uint32_t> rank(names.size());
    BasketFile file;
    file.labels.reserve(names.size());
    for (std::uint32_t position = 0; position < order.size(); ++position) {
        rank[order[position]] = position;
        file.labels.push_back(*names[order[position]]);
    }
    for (std::uint32_t& item : items) {
        item = rank[item];
    }
    sort_rows(items, row_ends, names.size(), stop);
    row_ends.shrink_to_fit();
    file.rows = CompactRows(std::move(items), std::move(row_ends));
    return file;
}

}  // namespace varnica
