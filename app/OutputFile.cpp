#include "app/OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The temporary file to remove if the process is interrupted. Only one
// output is open at a time in this program.
char pendingTemporary[PATH_MAX + 1];

extern "C" void removePendingAndDie(int signal) {
    if (pendingTemporary[0] != '\0') ::unlink(pendingTemporary);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void watchSignals(const std::string& temporary) {
    if (temporary.size() > PATH_MAX) return;
    std::memcpy(pendingTemporary, temporary.c_str(), temporary.size() + 1);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, removePendingAndDie);
}

void unwatchSignals() {
    pendingTemporary[0] = '\0';
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::open(const std::string& path, std::string& error) {
    path_ = path;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return true;
    }
    target_ = path;
    struct stat st {};
    mode_t mode;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            if (S_ISDIR(st.st_mode)) {
                error = "cannot write " + path + ": it is a directory";
                return false;
            }
            fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) {
                error = "cannot write " + path + ": " + std::strerror(errno);
                return false;
            }
            ownsFd_ = true;
            return true;
        }
        mode = st.st_mode & 07777;
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    std::string pattern = directoryOf(target_) + "/." + baseOf(target_) + ".deduce-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    ownsFd_ = true;
    temporary_ = name.data();
    watchSignals(temporary_);
    if (::fchmod(fd_, mode) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        abandon();
        return false;
    }
    return true;
}

bool OutputFile::flushBuffer() {
    std::size_t done = 0;
    while (done < used_ && errno_ == 0) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    used_ = 0;
    return errno_ == 0;
}

void OutputFile::write(const char* data, std::size_t size) {
    if (errno_ != 0 || fd_ < 0) return;
    if (buffer_.empty()) buffer_.resize(1 << 20);
    while (size > 0) {
        if (used_ == buffer_.size() && !flushBuffer()) return;
        const std::size_t n = std::min(size, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, data, n);
        used_ += n;
        data += n;
        size -= n;
    }
}

bool OutputFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = "cannot write " + path_ + ": the output is not open";
        return false;
    }
    flushBuffer();
    if (errno_ == 0 && !temporary_.empty() && ::fsync(fd_) != 0) errno_ = errno;
    if (ownsFd_) {
        if (::close(fd_) != 0 && errno_ == 0) errno_ = errno;
        ownsFd_ = false;
    }
    fd_ = -1;
    if (errno_ == 0 && !temporary_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) errno_ = errno;
    if (errno_ != 0) {
        error = "cannot write " + path_ + ": " + std::strerror(errno_);
        abandon();
        return false;
    }
    temporary_.clear();
    unwatchSignals();
    return true;
}

void OutputFile::abandon() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    ownsFd_ = false;
    fd_ = -1;
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
        unwatchSignals();
    }
}
