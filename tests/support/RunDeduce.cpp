/*
 * Runs a child process and collects what it prints and how it ends, and offers small file helpers.
 * Both ways of running it set up the descriptors, fork, feed standard input and read the outputs
 * in one poll loop, then reap the child and turn its wait status into a RunResult. The first uses
 * pipes throughout and can limit, signal or kill the child; the second puts standard error on a
 * pseudo-terminal and feeds the input in two parts. Either leaves SIGPIPE ignored in the calling
 * process.
 */
#include "support/RunDeduce.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr unsigned kNobody = 65534;

// In the forked child, before exec: only async-signal-safe calls.
void prepareChild(const RunOptions& options) {
    // Ignored signals stay ignored across exec, and the parent itself ignores SIGPIPE, so the
    // defaults are restored first; the signals the caller wants ignored come after and win.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    for (int s : options.ignoredSignals) signal(s, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is inherited across exec as well; a blocked signal would never reach the
    // child.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.addressSpaceLimit != 0) {
        const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (options.unprivileged && geteuid() == 0) {
        // The order matters: after setuid the process may no longer change its groups. Status 126
        // tells a failed setup from a failed exec, which gives 127.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    }
}

// Reads what poll() found ready on fds[at] (if at is in use) into `into`;
// clears `open` at the end of the stream or on an error (EIO on a terminal
// once the child has ended).
void drain(const pollfd* fds, int at, int fd, std::string& into, bool& open) {
    // Any event counts, not just POLLIN: poll also reports a hang-up, and the read then finds the
    // end of the stream. One read per call takes what is there; more waits for the next poll.
    if (at < 0 || !fds[at].revents) return;
    char buffer[65536];
    const ssize_t r = read(fd, buffer, sizeof buffer);
    if (r > 0)
        into.append(buffer, static_cast<std::size_t>(r));
    else if (r == 0 || errno != EINTR)
        open = false;
}

}  // namespace

std::string plainBinary() { return DEDUCE_PLAIN_BINARY; }

unsigned unprivilegedUid() { return geteuid() == 0 ? kNobody : geteuid(); }

std::string deduceUnderTest() {
    const char* other = std::getenv("DEDUCE_UNDER_TEST");
    // A variable set to nothing counts as not set.
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(DEDUCE_BINARY);
}

RunResult runDeduce(const std::vector<std::string>& args, const std::string& stdinText) {
    RunOptions options;
    options.stdinText = stdinText;
    return runDeduce(args, options);
}

RunResult runDeduce(const std::vector<std::string>& args, const RunOptions& options) {
    const std::string binary = options.binary.empty() ? deduceUnderTest() : options.binary;
    // exec wants writable char pointers, so they point into copies that live until the call. All
    // of it is built before the fork, leaving no allocation to the child.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(options.stdoutFd >= 0 ? options.stdoutFd : out[1], 1);
        dup2(err[1], 2);
        // The child must not keep in[1]: holding the write end of its own input, it would never
        // see the end of it.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (options.stdoutClosed) close(1);
        prepareChild(options);
        execve(binary.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent drops its copies of the child's ends; with out[1] or err[1] still open here, the
    // reads would never report the end of the stream.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Writing to a child that has ended then fails with an error instead of killing the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    RunResult result;
    const std::string& stdinText = options.stdinText;
    const bool waitForReading = options.whileReading || !options.signalsWhileReading.empty();
    std::size_t written = 0;
    // True means no kill is left to send, so it starts true when none was asked for.
    bool killed = options.killAfter.count() == 0;
    if (stdinText.empty() && !waitForReading) {
        close(in[1]);
        in[1] = -1;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // Every written byte read by the child: it is now reading its input.
        if (in[1] >= 0 && written == stdinText.size()) {
            int unread = 0;
            if (ioctl(in[1], FIONREAD, &unread) == 0 && unread == 0) {
                if (options.whileReading) options.whileReading();
                for (int s : options.signalsWhileReading) kill(pid, s);
                close(in[1]);
                // The -1 also keeps this branch from running, and the signals from being sent, a
                // second time.
                in[1] = -1;
            }
        }
        // Poll has no event for the child having emptied the pipe, so that is checked every
        // millisecond; otherwise -1 sleeps until something happens.
        int timeout = in[1] >= 0 && written == stdinText.size() ? 1 : -1;
        if (!killed) {
            // The cast drops fractions: with killAfter 2500 us, a check at 1800 us leaves 700 us,
            // which becomes 0 ms, and the kill is sent now.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + options.killAfter -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(pid, SIGKILL);
                killed = true;
            } else if (timeout < 0 || left.count() < timeout) {
                // The nearer limit wins: with 40 ms left, a timeout of -1 becomes 40, while one of
                // 1 stays.
                timeout = static_cast<int>(left.count());
            }
        }
        pollfd fds[3];
        int n = 0;
        int outAt = -1, errAt = -1, inAt = -1;
        // Only streams still in use are packed into the array; each index variable records the
        // place, or stays -1.
        if (outOpen) fds[outAt = n++] = {out[0], POLLIN, 0};
        if (errOpen) fds[errAt = n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0 && written < stdinText.size()) fds[inAt = n++] = {in[1], POLLOUT, 0};
        if (poll(fds, n, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inAt >= 0 && fds[inAt].revents) {
            const ssize_t w = write(in[1], stdinText.data() + written, stdinText.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A failed write means nobody reads any more. When the caller waits for reading, the
            // pipe stays open for the check at the top of the loop.
            if (w < 0 || (written == stdinText.size() && !waitForReading)) {
                close(in[1]);
                in[1] = -1;
            }
        }
        drain(fds, outAt, out[0], result.out, outOpen);
        drain(fds, errAt, err[0], result.err, errOpen);
    }
    // Still open if the child closed its outputs early; closing it lets a child waiting for input
    // end before it is reaped.
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    pid_t reaped = 0;
    // The child closed its output streams but may still run until a kill
    // that is due lands.
    struct rusage usage {};
    while (!killed && (reaped = wait4(pid, &status, WNOHANG, &usage)) == 0) {
        if (std::chrono::steady_clock::now() >= started + options.killAfter) {
            kill(pid, SIGKILL);
            killed = true;
        } else {
            usleep(1000);
        }
    }
    // Blocks when no kill was pending or one has just been sent; skipped when the loop above
    // already reaped the child.
    if (reaped != pid) wait4(pid, &status, 0, &usage);
    result.peakKiB = static_cast<std::size_t>(usage.ru_maxrss);
    // A child ended by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult runDeduceOnTerminal(const std::vector<std::string>& args, const std::string& first,
                              const std::string& waitFor, const std::string& rest, unsigned short columns) {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling one.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    const std::string slavePath = ptsname(master);
    const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) throw std::runtime_error("cannot open " + slavePath);
    termios mode{};
    tcgetattr(slave, &mode);
    // Raw mode turns off output processing, which could otherwise turn a newline into carriage
    // return and newline.
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = columns;
    ioctl(slave, TIOCSWINSZ, &size);

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A new session cuts the child off from the terminal the tests were started on.
        setsid();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(slave, 2);
        for (int fd : {in[0], in[1], out[0], out[1], slave, master}) close(fd);
        std::vector<char*> argv;
        std::string binary = deduceUnderTest();
        argv.push_back(binary.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // While the parent held the slave open, reading the master would not fail after the child's
    // end, and the loop would not finish.
    close(slave);
    signal(SIGPIPE, SIG_IGN);

    RunResult result;
    const std::string* feeding = &first;
    std::size_t written = 0;
    bool waiting = false;  // first is fed, waitFor not seen yet
    bool outOpen = true, errOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool killed = false;
    while (outOpen || errOpen) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        pollfd fds[3];
        int n = 0, outAt = -1, errAt = -1, inAt = -1;
        if (outOpen) fds[outAt = n++] = {out[0], POLLIN, 0};
        if (errOpen) fds[errAt = n++] = {master, POLLIN, 0};
        // Not polled while waiting: an empty pipe is always writable, and the loop would spin.
        if (in[1] >= 0 && !waiting) fds[inAt = n++] = {in[1], POLLOUT, 0};
        // Wakes at least once a second, so the deadline is checked even when the child is silent.
        if (poll(fds, n, 1000) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inAt >= 0 && fds[inAt].revents) {
            // An empty text counts as written at once, which moves on to the next stage.
            const ssize_t w = feeding->empty() ? 0 : write(in[1], feeding->data() + written, feeding->size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w < 0 || written == feeding->size()) {
                if (feeding == &first) {
                    feeding = &rest;
                    written = 0;
                    waiting = true;
                } else {
                    close(in[1]);
                    in[1] = -1;
                }
            }
        }
        drain(fds, outAt, out[0], result.out, outOpen);
        drain(fds, errAt, master, result.err, errOpen);
        // Searches all of the standard error so far, so text split over two reads is still found,
        // as is text that came before `first` was fully fed.
        if (waiting && (result.err.find(waitFor) != std::string::npos || !errOpen)) waiting = false;
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> entriesIn(const std::string& dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link exists too.
    return lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/deduce-test-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken away the owner's rights to this directory, and its entries could then
    // not be removed. Errors go to `ignored`, since a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}
