// LineReader: reads a file descriptor line by line through a large buffer.
// A line is the text up to the next line feed, without it; a carriage return
// just before the line feed is dropped too (unless the reader keeps them, as
// a CSV reader must, whose line breaks inside quotes are data); a last line
// without a line feed is still a line. The returned view is valid until the
// next call. A gzip-compressed file is read through zlib (readGzip()).
//
// A line may hold at most maxLine bytes (its line feed and carriage return
// not counted); a longer one ends the reading with an error that names its
// line, so that input without line feeds (/dev/zero) cannot take all memory.
//
// The reader does not own the descriptor. Single-threaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Status.h"

class LineReader {
public:
    static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 28;  // 256 MiB

    explicit LineReader(int fd, std::size_t maxLine = kMaxLineBytes, bool keepCarriageReturns = false);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();

    // From now on, before the first line is read, decompresses the file as
    // gzip. Fails when zlib cannot take the descriptor.
    Status readGzip();

    // The next line, or false at the end of the input, on a read error or on
    // a line that is too long.
    bool next(std::string_view& line);
    // Whether every byte of the input has been handed out.
    bool atEnd() const { return eof_ && begin_ == end_; }
    std::size_t lineNumber() const { return lineNumber_; }
    // Bytes handed out so far (line feeds included), and the input's total
    // size when it is a regular file (0 when unknown; for a gzip file, the
    // size its trailer gives, which is right for a file of one member under
    // 4 GiB and only an estimate otherwise).
    std::size_t bytesRead() const { return consumed_; }
    std::size_t totalBytes() const;
    // Bytes read from the descriptor and not handed out yet: at 0 the next
    // call reads, and may wait for, more input.
    std::size_t buffered() const { return end_ - begin_; }
    // From now on, keeps a checksum (CRC-32) of every byte read, for telling
    // whether two processes read the same file; checksum() is that of the
    // bytes read so far (decompressed, for a gzip file).
    void keepChecksum() { checksumming_ = true; }
    std::uint32_t checksum() const { return checksum_; }
    // Whether reading failed, and why; once failed, it stays so.
    const Status& status() const { return status_; }
    // The line the failure concerns (0: the input as a whole) and the start
    // of that line.
    std::size_t errorLine() const { return errorLine_; }
    const std::string& errorText() const { return errorText_; }

private:
    bool fill();
    // `bytes` more were read into the buffer at end_.
    void noteRead(std::size_t bytes);
    // For a gzip file: reads raw bytes when the inflater has none left
    // (false on a read error), and inflates more into the buffer (false at
    // the end or on an error).
    bool readRaw();
    bool inflateMore();
    bool tooLong();
    void failLine(std::string message);

    static constexpr std::size_t kErrorTextBytes = 256;

    int fd_;
    std::size_t maxLine_;
    bool keepCarriageReturns_;
    struct Inflater;
    std::unique_ptr<Inflater> gzip_;  // set by readGzip()
    std::vector<char> buffer_ = std::vector<char>(1 << 18);
    std::size_t begin_ = 0, end_ = 0;  // unread bytes are buffer_[begin_, end_)
    bool eof_ = false;
    Status status_;
    std::size_t errorLine_ = 0;
    std::string errorText_;
    std::size_t lineNumber_ = 0;
    std::size_t consumed_ = 0;
    bool checksumming_ = false;
    std::uint32_t checksum_ = 0;
};
