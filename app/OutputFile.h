// OutputFile: where the result of a run goes, written so that a failed or
// interrupted run never leaves a destroyed output behind.
//
// "-" is standard output. A regular file (or a path that does not exist yet)
// is written to a temporary file in the same directory, which commit() flushes,
// syncs and renames over the destination; the destination keeps its permission
// bits, a new file gets 0666 less the umask. A symbolic link is followed, so the
// file it names is replaced, not the link. Anything else (a pipe, a terminal, a
// device) is written directly. Until commit(), the destination is untouched and
// the temporary file is removed by abandon(), by the destructor, and on
// SIGINT, SIGTERM and SIGHUP.
#pragma once

#include <string>
#include <vector>

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Prepares to write to path. On failure returns false with a message.
    bool open(const std::string& path, std::string& error);
    // Buffers bytes; errors surface at commit().
    void write(const char* data, std::size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    // Finishes the output. On failure returns false with a message, and the
    // destination keeps its old content.
    bool commit(std::string& error);
    // Gives up: removes the temporary file.
    void abandon();

private:
    bool flushBuffer();

    std::string path_;      // what the user named
    std::string target_;    // the file that will be replaced
    std::string temporary_; // empty when writing directly
    int fd_ = -1;
    bool ownsFd_ = false;
    int errno_ = 0;         // first write error
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};
