// LineReader: reads a file descriptor line by line through a large buffer.
// A line is the text up to the next line feed, without it; a carriage return
// just before the line feed is dropped too; a last line without a line feed
// is still a line. The returned view is valid until the next call.
//
// The reader does not own the descriptor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line, or false at the end of the input or on a read error.
    bool next(std::string_view& line);
    std::size_t lineNumber() const { return lineNumber_; }
    // Bytes handed out so far (line feeds included), and the input's total
    // size when it is a regular file (0 when unknown).
    std::size_t bytesRead() const { return consumed_; }
    std::size_t totalBytes() const;
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    bool fill();

    int fd_;
    std::vector<char> buffer_ = std::vector<char>(1 << 18);
    std::size_t begin_ = 0, end_ = 0;  // unread bytes are buffer_[begin_, end_)
    bool eof_ = false;
    bool failed_ = false;
    std::string error_;
    std::size_t lineNumber_ = 0;
    std::size_t consumed_ = 0;
};
