/*
 * Hands out lines as views into one buffer. next() searches the unread bytes for a line feed and
 * calls fill() when there is none; fill() moves those bytes to the front, enlarges a full buffer
 * and reads more from the descriptor or through zlib. That move is why a view lasts only until the
 * next call. A failure is kept in status_ and makes later calls of next() return false.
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

LineReader::~LineReader() {
    if (gzip_ != nullptr) gzclose_r(gzip_);
}

Status LineReader::readGzip() {
    // zlib closes the descriptor it is given; the caller's stays open.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Status::failure(std::strerror(errno));
    gzip_ = gzdopen(fd, "rb");
    // gzdopen() takes over the copy only when it succeeds, so a failure has to close it here.
    if (gzip_ == nullptr) {
        ::close(fd);
        return Status::failure("zlib cannot read it");
    }
    gzbuffer(gzip_, 1 << 17);  // zlib's default, 8 KiB, costs a read call per 8 KiB
    return Status::success();
}

bool LineReader::fill() {
    if (eof_ || !status_.ok()) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Grows up to what the longest line with its line end needs.
    if (end_ == buffer_.size()) {
        try {
            // The two extra bytes are for a carriage return and a line feed. next() calls with at
            // most maxLine_ + 1 unread bytes, so a full buffer is still below this cap and the
            // resize makes room; a read of 0 bytes would pass for the end of the input.
            buffer_.resize(std::min(buffer_.size() * 2, maxLine_ + 2));
        } catch (const std::bad_alloc&) {
            failLine("out of memory after " + std::to_string(end_ - begin_) + " bytes of one line");
            return false;
        }
    }
    if (gzip_ != nullptr) {
        // gzread() returns its count as an int, hence the cap at INT_MAX.
        const int got = gzread(gzip_, buffer_.data() + end_,
                               static_cast<unsigned>(std::min<std::size_t>(buffer_.size() - end_, INT_MAX)));
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            return true;
        }
        int code = Z_OK;
        const char* message = gzerror(gzip_, &code);
        if (got == 0 && (code == Z_OK || code == Z_BUF_ERROR)) {
            // Z_BUF_ERROR at the end: the file stops inside its compressed data.
            if (code == Z_BUF_ERROR) {
                status_ = Status::failure("the file ends inside its compressed data (it is cut off)");
                return false;
            }
            eof_ = true;
            return false;
        }
        status_ = Status::failure(code == Z_ERRNO ? std::strerror(errno) : std::string("gzip: ") + message);
        return false;
    }
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) {
            eof_ = true;
            return false;
        }
        // A signal interrupted the call before any byte was read, so it is simply repeated.
        if (errno == EINTR) continue;
        status_ = Status::failure(std::strerror(errno));
        return false;
    }
}

bool LineReader::tooLong() {
    failLine("line longer than " + std::to_string(maxLine_) + " bytes, the most one line may hold");
    return false;
}

void LineReader::failLine(std::string message) {
    errorLine_ = lineNumber_ + 1;
    status_ = Status::failure(std::move(message));
    errorText_.assign(buffer_.data() + begin_, std::min<std::size_t>(end_ - begin_, kErrorTextBytes));
}

bool LineReader::next(std::string_view& line) {
    if (!status_.ok()) return false;
    // Bytes before scanned are known to hold no line feed, so a long line is not searched from its
    // start after every refill.
    std::size_t scanned = begin_;
    for (;;) {
        const void* lf = scanned < end_ ? std::memchr(buffer_.data() + scanned, '\n', end_ - scanned) : nullptr;
        if (lf != nullptr) {
            const std::size_t at = static_cast<const char*>(lf) - buffer_.data();
            std::size_t length = at - begin_;
            // For "ab\r\n" the length drops from 3 to 2, while consumed_ still grows by 4. The
            // test for a length above 0 keeps an empty line from looking at the byte before
            // begin_.
            if (length > 0 && buffer_[at - 1] == '\r' && !keepCarriageReturns_) --length;
            if (length > maxLine_) return tooLong();
            line = std::string_view(buffer_.data() + begin_, length);
            consumed_ += at + 1 - begin_;
            begin_ = at + 1;
            ++lineNumber_;
            return true;
        }
        // One byte over the limit may still be fine: maxLine_ bytes of text and a carriage return
        // whose line feed is yet to come.
        const std::size_t unreadBefore = end_ - begin_;
        // Whatever follows, this line cannot end within the limit.
        if (unreadBefore > maxLine_ + 1) return tooLong();
        if (!fill()) {
            // After a read error the partial line is dropped; only a true end of input turns the
            // remaining bytes into a last line.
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
        // Counted from begin_ again, because fill() may have moved the unread bytes to the front.
        scanned = begin_ + unreadBefore;
    }
}

std::size_t LineReader::totalBytes() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (gzip_ == nullptr) return static_cast<std::size_t>(st.st_size);
    // A gzip member ends with its uncompressed size modulo 2^32, little-endian.
    unsigned char size[4];
    // 18 bytes are gzip's 10-byte header and 8-byte trailer. pread() leaves the file offset alone,
    // which zlib's copy of the descriptor shares.
    if (st.st_size < 18 || ::pread(fd_, size, 4, st.st_size - 4) != 4) return 0;
    // The bytes 00 10 00 00 give 4096.
    return std::size_t{size[0]} | std::size_t{size[1]} << 8 | std::size_t{size[2]} << 16 | std::size_t{size[3]} << 24;
}
