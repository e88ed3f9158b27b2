#include "app/OutputFile.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kWatchedCount = sizeof kWatchedSignals / sizeof kWatchedSignals[0];

// The named temporary file to remove if the process is interrupted, and the
// actions the signals had before. Written only while the signals are not
// watched.
int pendingDir = -1;
char pendingName[NAME_MAX + 1];
struct sigaction previousAction[kWatchedCount];
bool watching[kWatchedCount];

extern "C" void removePendingAndResignal(int signal) {
    if (pendingName[0] != '\0') ::unlinkat(pendingDir, pendingName, 0);
    for (int i = 0; i < kWatchedCount; ++i)
        if (kWatchedSignals[i] == signal) ::sigaction(signal, &previousAction[i], nullptr);
    // Delivered under the previous action once this handler returns.
    ::raise(signal);
}

void watchSignals(int dir, const std::string& name) {
    pendingDir = dir;
    std::memcpy(pendingName, name.c_str(), name.size() + 1);
    struct sigaction action {};
    action.sa_handler = removePendingAndResignal;
    sigemptyset(&action.sa_mask);
    for (int s : kWatchedSignals) sigaddset(&action.sa_mask, s);
    for (int i = 0; i < kWatchedCount; ++i) {
        // A signal ignored by whoever started the process (nohup, a shell's
        // background job) stays ignored.
        watching[i] = ::sigaction(kWatchedSignals[i], nullptr, &previousAction[i]) == 0 &&
                      ((previousAction[i].sa_flags & SA_SIGINFO) != 0 || previousAction[i].sa_handler != SIG_IGN);
        if (watching[i]) ::sigaction(kWatchedSignals[i], &action, nullptr);
    }
}

// Called once the named file is gone or renamed.
void unwatchSignals() {
    pendingName[0] = '\0';
    for (int i = 0; i < kWatchedCount; ++i) {
        if (watching[i]) ::sigaction(kWatchedSignals[i], &previousAction[i], nullptr);
        watching[i] = false;
    }
}

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime, so that none can strike
// between giving the finished file a temporary name and renaming it.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kWatchedSignals) sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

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

// Follows a chain of symbolic links that ends at a name that does not exist;
// that name is where the output goes. Returns false with errno set.
bool followDanglingLinks(const std::string& path, std::string& target) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            target = current;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            // Appeared meanwhile; replace it like any existing file.
            target = current;
            return true;
        }
        std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
        if (n < 0) return false;
        const std::string link(text.data(), static_cast<std::size_t>(n));
        current = !link.empty() && link[0] == '/' ? link : directoryOf(current) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// Six letters from a random source, for names that must not collide.
std::string randomLetters() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static unsigned long counter = 0;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 20) ^
                            (++counter * 0x9E3779B97F4A7C15ul);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = mix >> 8 | mix << 56;
        }
    }
    std::string out;
    for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
    return out;
}

// ".NAME.deduce-XXXXXX", NAME shortened so that the whole fits the directory's
// limit on names.
std::string temporaryNameFor(int dirFd, const std::string& targetName) {
    long limit = ::fpathconf(dirFd, _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX;
    limit = std::min<long>(limit, NAME_MAX);
    const std::string suffix = ".deduce-" + randomLetters();
    const std::size_t room = static_cast<std::size_t>(limit) - 1 - suffix.size();
    std::string name(1, '.');
    name.append(targetName, 0, room);
    name += suffix;
    return name;
}

// Why the output cannot be written when no file can be created beside it:
// both a new output and the replacement of an existing one start as a new
// file in the output's directory.
std::string directoryFailure(const std::string& name, const std::string& dir, int error) {
    std::string shown = dir;
    if (char* real = ::realpath(dir.c_str(), nullptr)) {
        shown = real;
        std::free(real);
    }
    return "cannot write " + name + ": cannot create a file in its directory " + shown +
           " (the new content is written there first, then put in place): " + std::strerror(error);
}

}  // namespace

bool namesStandardOutput(const std::string& path) {
    if (path == "-") return true;
    // A descriptor 1 open only for reading holds the place of a closed
    // standard output (see main.cpp) and is no output.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
    struct stat out {};
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &st) == 0 && out.st_dev == st.st_dev &&
           out.st_ino == st.st_ino;
}

OutputFile::~OutputFile() { abandon(); }

std::string OutputFile::failure(int error) const { return "cannot write " + name_ + ": " + std::strerror(error); }

Status OutputFile::check(const std::string& path) {
    if (path.empty()) return Status::failure("the output path is empty");
    if (namesStandardOutput(path)) return Status::success();
    const auto failed = [&](int error) {
        return Status::failure("cannot write " + path + ": " + std::strerror(error));
    };
    std::string target = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Status::failure("cannot write " + path + ": it is a directory");
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return failed(errno);
        if (!S_ISREG(st.st_mode)) return Status::success();  // written directly
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    } else if (errno != ENOENT || !followDanglingLinks(path, target)) {
        return failed(errno);
    }
    const std::string dir = directoryOf(target);
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return failed(errno);
        return Status::failure(directoryFailure(path, dir, errno));
    }
    return Status::success();
}

Status OutputFile::open(const std::string& path) {
    path_ = path;
    name_ = path == "-" ? "standard output" : path;
    if (!path.empty() && namesStandardOutput(path)) {
        fd_ = STDOUT_FILENO;
        return Status::success();
    }
    if (path.empty()) {
        return Status::failure("the output path is empty");
    }
    target_ = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return Status::failure("cannot write " + path + ": it is a directory");
        }
        if (!S_ISREG(st.st_mode)) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) {
                return Status::failure(failure(errno));
            }
            ownsFd_ = true;
            return Status::success();
        }
        // Replacing a file is writing it: refuse what the process could not
        // open for writing (a write-protected file, one made immutable).
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
            return Status::failure(failure(errno));
        }
        replacing_ = true;
        mode_ = st.st_mode & 07777;
        owner_ = st.st_uid;
        group_ = st.st_gid;
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
    } else if (errno != ENOENT || !followDanglingLinks(path, target_)) {
        return Status::failure(failure(errno));
    }
    targetName_ = baseOf(target_);
    if (targetName_.empty() || targetName_ == "." || targetName_ == "..") {
        return Status::failure(failure(EISDIR));
    }
    if (targetName_.size() > NAME_MAX) {
        return Status::failure(failure(ENAMETOOLONG));
    }
    const std::string dir = directoryOf(target_);
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dirSyncable_ = dirFd_ >= 0;
    // A directory that may be written and searched but not read can still
    // hold the output; it is then not synced.
    if (dirFd_ < 0 && errno == EACCES) dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        return Status::failure(failure(errno));
    }
    if (Status status = openTemporary(); !status.ok()) {
        closeAll();
        return status;
    }
    return Status::success();
}

Status OutputFile::openTemporary() {
    if (preferUnnamed_) {
        fd_ = ::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            unnamed_ = true;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            // Not a file system without unnamed files: the directory cannot
            // take the output (no such directory, no permission, read-only).
            return Status::failure(directoryFailure(path_, directoryOf(target_), errno));
        }
    }
    if (!unnamed_) {
        for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
            const std::string name = temporaryNameFor(dirFd_, targetName_);
            fd_ = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ >= 0) {
                temporary_ = name;
                watchSignals(dirFd_, temporary_);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) {
            return Status::failure(directoryFailure(path_, directoryOf(target_), errno));
        }
    }
    ownsFd_ = true;
    int problem = 0;
    if (replacing_) {
        // Keep the owner and group where the process may; an unprivileged
        // process can still keep the group if it belongs to it. Before the
        // mode, since a change of owner clears the set-id bits.
        if (::fchown(fd_, owner_, group_) != 0 && errno == EPERM) ::fchown(fd_, static_cast<uid_t>(-1), group_);
        if (::fchmod(fd_, mode_) != 0) problem = errno;
    } else if (!unnamed_) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd_, 0666 & ~mask) != 0) problem = errno;
    }
    if (problem != 0) {
        return Status::failure(failure(problem));
    }
    return Status::success();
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

namespace {

// What it takes to put a finished unnamed file in place of an existing one:
// give it a temporary name, then rename that over the target.
struct Replacement {
    int dirFd;
    int fd;
    const char* self;       // "/proc/self/fd/N" for fd
    const char* temporary;  // a name in dirFd for the moment between
    const char* target;
    int error;  // 0, or what failed; EEXIST: choose another name
};

// Links the open file under name in dir. Without /proc, linking the
// descriptor itself needs privilege, but is tried.
int linkOpenFile(int fd, const char* self, int dir, const char* name) {
    if (::linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    const int first = errno;
    if (first == ENOENT && ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    return first;
}

// System calls only: this also runs in the helper process below.
void replace(Replacement& r) {
    r.error = linkOpenFile(r.fd, r.self, r.dirFd, r.temporary);
    if (r.error != 0) return;
    if (::renameat(r.dirFd, r.temporary, r.dirFd, r.target) != 0) {
        r.error = errno;
        ::unlinkat(r.dirFd, r.temporary, 0);
    }
}

// The helper's exit status is the error (0 for none), so that the outcome
// reaches this process even where the memory is not shared after all (a
// tool that runs the helper as a copy, such as valgrind).
extern "C" int replaceInHelper(void* replacement) {
    Replacement& r = *static_cast<Replacement*>(replacement);
    replace(r);
    return r.error < 256 ? r.error : EIO;
}

// Runs replace() in a helper process that shares this one's memory and
// suspends it until done (as posix_spawn does), so that a SIGKILL sent to
// this process between the link and the rename cannot leave the temporary
// name behind: the helper finishes the rename regardless. Done in process
// where no helper can be started.
void replaceOutsideKills(Replacement& r) {
    constexpr std::size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    pid_t helper = -1;
    if (stack != MAP_FAILED)
        helper = ::clone(replaceInHelper, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &r);
    if (helper > 0) {
        int status = 0;
        while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
        }
        r.error = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
    } else {
        replace(r);
    }
    if (stack != MAP_FAILED) ::munmap(stack, kStack);
}

}  // namespace

// Gives the finished unnamed file the target's name. A new target is linked
// directly; an existing one is replaced through a temporary name, with the
// interrupting signals held off and out of reach of a kill.
bool OutputFile::linkInPlace() {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    if (!replacing_) {
        const int problem = linkOpenFile(fd_, self, dirFd_, targetName_.c_str());
        if (problem == 0) return true;
        errno = problem;
        if (problem != EEXIST) return false;
        // The target was created meanwhile: replace it.
    }
    SignalsHeld held;
    Replacement r{dirFd_, fd_, self, nullptr, targetName_.c_str(), EEXIST};
    for (int attempt = 0; r.error == EEXIST && attempt < 100; ++attempt) {
        const std::string name = temporaryNameFor(dirFd_, targetName_);
        r.temporary = name.c_str();
        replaceOutsideKills(r);
    }
    errno = r.error;
    return r.error == 0;
}

Status OutputFile::commit() {
    if (fd_ < 0) {
        return Status::failure("cannot write " + name_ + ": the output is not open");
    }
    flushBuffer();
    const bool temporary = unnamed_ || !temporary_.empty();
    if (errno_ == 0 && temporary && ::fsync(fd_) != 0) errno_ = errno;
    if (errno_ == 0 && unnamed_ && !linkInPlace()) errno_ = errno;
    if (errno_ == 0 && !temporary_.empty()) {
        if (::renameat(dirFd_, temporary_.c_str(), dirFd_, targetName_.c_str()) != 0) {
            errno_ = errno;
        } else {
            temporary_.clear();
            unwatchSignals();
        }
    }
    // The new name is only durable once the directory is on disk too. Some
    // file systems cannot sync a directory (EINVAL); nothing more to do there.
    if (errno_ == 0 && temporary && dirSyncable_ && ::fsync(dirFd_) != 0 && errno != EINVAL) errno_ = errno;
    if (ownsFd_ && ::close(fd_) != 0 && errno_ == 0) errno_ = errno;
    ownsFd_ = false;
    fd_ = -1;
    if (errno_ != 0) {
        Status status = Status::failure(failure(errno_));
        abandon();
        return status;
    }
    closeAll();
    return Status::success();
}

void OutputFile::closeAll() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    ownsFd_ = false;
    fd_ = -1;
    unnamed_ = false;
    if (!temporary_.empty()) {
        ::unlinkat(dirFd_, temporary_.c_str(), 0);
        temporary_.clear();
        unwatchSignals();
    }
    if (dirFd_ >= 0) ::close(dirFd_);
    dirFd_ = -1;
}

void OutputFile::abandon() { closeAll(); }

std::string OutputFile::sharedPath() const {
    if (fd_ < 0 || used_ != 0) return {};
    if (unnamed_) return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    if (temporary_.empty()) return {};
    std::string dir = directoryOf(target_);
    if (dir.front() != '/') {
        // The other ranks may have started elsewhere.
        char* here = ::getcwd(nullptr, 0);
        if (here == nullptr) return {};
        dir = std::string(here) + "/" + dir;
        std::free(here);
    }
    return dir + "/" + temporary_;
}
