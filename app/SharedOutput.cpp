/*
 * Writes byte ranges of an existing file through one descriptor, keeping the first write, resize
 * or sync error in errno_. Once that is set, writeAt() and resize() do nothing, so a caller can
 * issue many and learn the result once, from finish(). open() comes first, as the others use its
 * descriptor.
 */
#include "app/SharedOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

SharedOutput::~SharedOutput() {
    if (fd_ >= 0) ::close(fd_);
}

Status SharedOutput::open(const std::string& path, const std::string& token, const std::string& name) {
    name_ = name;
    // Without O_CREAT a missing path fails here instead of becoming a new, empty file.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return Status::failure("cannot open " + path + ": " + std::strerror(errno));
    if (token.empty()) return Status::success();
    std::string seen(token.size(), '\0');
    std::size_t got = 0;
    while (got < seen.size()) {
        const ssize_t n = ::pread(fd_, seen.data() + got, seen.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // A file shorter than the token ends the loop here, and the size comparison below rejects
        // it.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != seen.size() || seen != token) return Status::failure(path + " is not the file rank 0 writes");
    return Status::success();
}

Status SharedOutput::mark(std::string& token) {
    std::random_device device;
    token.assign(kTokenSize, '0');
    // The low four bits pick one hex digit: 0x2B & 15 is 11, giving 'b'.
    for (char& c : token) c = "0123456789abcdef"[device() & 15];
    writeAt(0, token.data(), token.size());
    if (errno_ == 0 && ::fsync(fd_) != 0) errno_ = errno;
    if (errno_ != 0) return Status::failure("cannot write " + name_ + ": " + std::strerror(errno_));
    return Status::success();
}

void SharedOutput::writeAt(std::uint64_t offset, const char* data, std::size_t size) {
    while (size > 0 && errno_ == 0) {
        const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            // EINTR leaves errno_ at 0, so the loop retries the same range; another error ends it.
            if (errno != EINTR) errno_ = errno;
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void SharedOutput::resize(std::uint64_t size) {
    if (errno_ == 0 && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) errno_ = errno;
}

Status SharedOutput::finish() {
    if (fd_ < 0) return Status::failure("the shared output is not open");
    if (errno_ == 0 && ::fsync(fd_) != 0) errno_ = errno;
    if (::close(fd_) != 0 && errno_ == 0) errno_ = errno;
    // Keeps the destructor from closing the descriptor again.
    fd_ = -1;
    if (errno_ != 0) return Status::failure("cannot write " + name_ + ": " + std::strerror(errno_));
    return Status::success();
}
