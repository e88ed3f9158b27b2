/*
 * Reads standard input to its end on rank 0, broadcasts it as words, and has each rank write the
 * text to a temporary file whose descriptor it returns, rewound to the start. The caller owns that
 * descriptor.
 */
#include "dist/StandardInput.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

int shareStandardInput(Comm& comm, Status& spoke) {
    Comm::Words words;
    int readError = 0;
    if (comm.rank() == 0) {
        std::string text;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) readError = errno;
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        // Its length travels in one word.
        if (readError == 0 && text.size() > 0xffffffffu) readError = EFBIG;
        words = wordsOfText(readError == 0 ? text : std::string());
    }
    // Every rank takes part in the broadcast, even when rank 0 failed: the
    // others would wait for it for ever.
    spoke = comm.broadcast(words, 0);
    if (!spoke.ok()) return -1;
    if (readError != 0) {
        // The broadcast may have changed errno since the read failed.
        errno = readError;
        return -1;
    }
    FILE* file = std::tmpfile();
    if (file == nullptr) return -1;
    // The duplicate keeps the temporary file open once fclose() has released the stream, which
    // would otherwise take the file with it.
    const int fd = ::dup(::fileno(file));
    std::fclose(file);
    if (fd < 0) return -1;
    // Word 0 holds the length in bytes, and the text follows from word 1.
    const char* bytes = reinterpret_cast<const char*>(words.data() + 1);
    const std::size_t size = words.empty() ? 0 : words[0];
    // A write may take only part of the bytes, so the loop goes on from where it stopped.
    for (std::size_t at = 0; at < size;) {
        const ssize_t put = ::write(fd, bytes + at, size - at);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        at += static_cast<std::size_t>(put);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}
