/*
 * Hands out lines as views into one buffer that is refilled from a descriptor, either with the
 * bytes as they are or with bytes inflated from gzip. next() searches the unread part for a line
 * feed and, finding none, calls fill(), which moves that part to the front, enlarges a full buffer
 * and appends at end_. Both sources pass through noteRead(), so the checksum covers decompressed
 * data. A failure stays in status_ and stops all further reading, while a plain end of input only
 * sets eof_, so that next() can still return a last line without a line feed.
 */
#include "app/LineReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "values/Text.h"

// The state of decompressing gzip members one after another from the
// descriptor, with zlib's inflate (gzread would take bytes after the last
// member, and a file that is no gzip at all, for the end of the data).
struct LineReader::Inflater {
    // Zeroed, so that inflateEnd() in the destructor finds no state to free when inflateInit2()
    // has failed.
    z_stream stream{};
    std::vector<unsigned char> in = std::vector<unsigned char>(1 << 17);
    bool rawEnd = false;     // the descriptor has no more bytes
    bool started = false;    // the first member's magic bytes were checked
    bool memberEnd = false;  // a member ended and no byte followed yet
    ~Inflater() { inflateEnd(&stream); }
};

LineReader::LineReader(int fd, std::size_t maxLine, bool keepCarriageReturns)
    : fd_(fd), maxLine_(maxLine), keepCarriageReturns_(keepCarriageReturns) {}

// Defined here because destroying gzip_ needs the complete Inflater, which the header only
// declares.
LineReader::~LineReader() = default;

Status LineReader::readGzip() {
    auto inflater = std::make_unique<Inflater>();
    // 16 + the largest window: a gzip header and trailer around the data.
    const int code = inflateInit2(&inflater->stream, 16 + MAX_WBITS);
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    if (code != Z_OK) return Status::failure("zlib cannot read it");
    gzip_ = std::move(inflater);
    return Status::success();
}

bool LineReader::readRaw() {
    Inflater& z = *gzip_;
    // True does not promise input: at the end of the file avail_in stays 0 and rawEnd is set,
    // which inflateMore() tests next.
    if (z.stream.avail_in != 0 || z.rawEnd) return true;
    for (;;) {
        const ssize_t got = ::read(fd_, z.in.data(), z.in.size());
        if (got >= 0) {
            z.stream.next_in = z.in.data();
            z.stream.avail_in = static_cast<uInt>(got);
            z.rawEnd = got == 0;
            return true;
        }
        if (errno == EINTR) continue;
        status_ = Status::failure(std::strerror(errno));
        return false;
    }
}

bool LineReader::inflateMore() {
    Inflater& z = *gzip_;
    for (;;) {
        if (!readRaw()) return false;
        // Out of input in the middle of a member means a truncated file; only before the first
        // member or between two members is this a proper end.
        if (z.stream.avail_in == 0 && z.rawEnd) {
            if (!z.started || z.memberEnd) {
                // An empty file holds no member: no rows. Otherwise the last
                // member ended with the file, as it should.
                eof_ = true;
                return false;
            }
            status_ = Status::failure("the file ends inside its compressed data (it is cut off)");
            return false;
        }
        // Only one byte may have arrived so far; then the second magic byte is left for inflate()
        // to reject.
        if (!z.started || z.memberEnd) {
            // What follows must be a gzip member too: its magic bytes.
            if (z.stream.next_in[0] != 0x1f || (z.stream.avail_in > 1 && z.stream.next_in[1] != 0x8b)) {
                status_ = Status::failure(z.started ? "bytes that are not gzip-compressed follow the compressed data"
                                                    : "not gzip-compressed, though its name ends in .gz");
                return false;
            }
            // After Z_STREAM_END inflate() yields nothing more until it is reset, so each further
            // member needs this.
            if (z.memberEnd && inflateReset(&z.stream) != Z_OK) {
                status_ = Status::failure("zlib cannot read it");
                return false;
            }
            z.started = true;
            z.memberEnd = false;
        }
        z.stream.next_out = reinterpret_cast<Bytef*>(buffer_.data() + end_);
        z.stream.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer_.size() - end_, UINT_MAX));
        const int code = inflate(&z.stream, Z_NO_FLUSH);
        const std::size_t got = buffer_.size() - end_ - z.stream.avail_out;
        if (code == Z_MEM_ERROR) throw std::bad_alloc();
        if (code == Z_STREAM_END) z.memberEnd = true;
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
            status_ = Status::failure(std::string("gzip: ") +
                                      (z.stream.msg != nullptr ? z.stream.msg : "invalid compressed data"));
            return false;
        }
        if (got != 0) {
            noteRead(got);
            return true;
        }
        // Input is left and the buffer has room, yet inflate() made no progress, so looping again
        // would never end. With no input left, the same code only means that more must be read.
        if (code == Z_BUF_ERROR && z.stream.avail_in != 0) {
            status_ = Status::failure("gzip: invalid compressed data");
            return false;
        }
    }
}

bool LineReader::fill() {
    if (eof_ || !status_.ok()) return false;
    // Moving the unread bytes to the front overwrites what earlier views point at, which is why a
    // line is valid only until the next call.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Grows up to what the longest line with its line end needs.
    if (end_ == buffer_.size()) {
        // next() comes here with at most maxLine_ + 1 unread bytes, so a full buffer is still
        // below maxLine_ + 2 and gains at least one byte. Without room, read() would return 0 and
        // look like the end of the input. If the resize throws, the old contents remain for
        // failLine() to quote.
        try {
            buffer_.resize(std::min(buffer_.size() * 2, maxLine_ + 2));
        } catch (const std::bad_alloc&) {
            failLine("out of memory after " + plural(end_ - begin_, "byte") + " of one line");
            return false;
        }
    }
    if (gzip_ != nullptr) return inflateMore();
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got > 0) {
            noteRead(static_cast<std::size_t>(got));
            return true;
        }
        if (got == 0) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        status_ = Status::failure(std::strerror(errno));
        return false;
    }
}

void LineReader::noteRead(std::size_t bytes) {
    // The new bytes start at end_, so the checksum must be taken before end_ moves past them.
    if (checksumming_)
        checksum_ = static_cast<std::uint32_t>(
            crc32_z(checksum_, reinterpret_cast<const Bytef*>(buffer_.data() + end_), bytes));
    end_ += bytes;
}

bool LineReader::tooLong() {
    failLine("line longer than " + plural(maxLine_, "byte") + ", the most one line may hold");
    return false;
}

void LineReader::failLine(std::string message) {
    // lineNumber_ counts the lines already handed out, so the failing one is the next.
    errorLine_ = lineNumber_ + 1;
    status_ = Status::failure(std::move(message));
    errorText_.assign(buffer_.data() + begin_, std::min<std::size_t>(end_ - begin_, kErrorTextBytes));
}

bool LineReader::next(std::string_view& line) {
    if (!status_.ok()) return false;
    std::size_t scanned = begin_;
    for (;;) {
        const void* lf = scanned < end_ ? std::memchr(buffer_.data() + scanned, '\n', end_ - scanned) : nullptr;
        if (lf != nullptr) {
            const std::size_t at = static_cast<const char*>(lf) - buffer_.data();
            std::size_t length = at - begin_;
            // A length above 0 ensures that the byte before the line feed belongs to this line and
            // not to the previous one.
            if (length > 0 && buffer_[at - 1] == '\r' && !keepCarriageReturns_) --length;
            if (length > maxLine_) return tooLong();
            line = std::string_view(buffer_.data() + begin_, length);
            consumed_ += at + 1 - begin_;
            begin_ = at + 1;
            ++lineNumber_;
            return true;
        }
        // One byte beyond the limit is tolerated because it may be a carriage return: with
        // maxLine_ 4, "abcd\r" may still end well, but six bytes without a line feed cannot.
        const std::size_t unreadBefore = end_ - begin_;
        // Whatever follows, this line cannot end within the limit.
        if (unreadBefore > maxLine_ + 1) return tooLong();
        if (!fill()) {
            if (!status_.ok() || end_ == begin_) return false;
            // A last line without a line feed.
            std::size_t length = end_ - begin_;
            if (buffer_[end_ - 1] == '\r' && !keepCarriageReturns_) --length;
            if (length > maxLine_) return tooLong();
            line = std::string_view(buffer_.data() + begin_, length);
            consumed_ += end_ - begin_;
            begin_ = end_;
            ++lineNumber_;
            return true;
        }
        // fill() may have moved the data, so the position is rebuilt from the new begin_. With
        // begin_ 100 and end_ 130, the 30 searched bytes now start at 0 and the search resumes at
        // 30.
        scanned = begin_ + unreadBefore;
    }
}

std::size_t LineReader::totalBytes() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (gzip_ == nullptr) return static_cast<std::size_t>(st.st_size);
    // A gzip member ends with its uncompressed size modulo 2^32, little-endian.
    unsigned char size[4];
    // A gzip header and trailer take at least 18 bytes. pread() leaves the file offset alone, so
    // the reading of lines is not disturbed.
    if (st.st_size < 18 || ::pread(fd_, size, 4, st.st_size - 4) != 4) return 0;
    return std::size_t{size[0]} | std::size_t{size[1]} << 8 | std::size_t{size[2]} << 16 | std::size_t{size[3]} << 24;
}
