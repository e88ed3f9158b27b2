// Test support: runs the built deduce binary as a child process, feeding its
// standard input and capturing its standard output, standard error and exit
// status, optionally under hostile conditions (limited memory, ignored or
// delivered signals, a kill, another user); plus small file helpers for tests
// that work on real files. Not thread-safe: one child at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::size_t peakKiB = 0;  // the child's peak resident memory (runDeduce() only)
};

// How to start the child, beyond its arguments.
struct RunOptions {
    std::string stdinText;
    // The child's standard output, instead of a pipe read into
    // RunResult::out: a descriptor of the caller's (it keeps its offset and
    // flags), or closed when stdoutClosed.
    int stdoutFd = -1;
    bool stdoutClosed = false;
    std::string binary;  // empty: the deduce under test
    // Environment entries NAME=VALUE added to the child's.
    std::vector<std::string> environment;
    // Signals the child starts with ignored, as under nohup or as a shell's
    // background job; SIGINT, SIGTERM, SIGHUP and SIGPIPE are otherwise left
    // at their default action.
    std::vector<int> ignoredSignals;
    // Once the child has read all of stdinText, and so has opened its output
    // and is waiting for more input: whileReading runs, then these signals
    // are sent, then the child's standard input is closed.
    std::function<void()> whileReading;
    std::vector<int> signalsWhileReading;
    // SIGKILL this long after the start; zero: never.
    std::chrono::microseconds killAfter{0};
    // RLIMIT_AS of the child in bytes; zero: unchanged. Needs a binary built
    // without sanitizers (plainBinary()).
    unsigned long addressSpaceLimit = 0;
    // When the tests run as root, run the child as the unprivileged user and
    // group nobody (65534), so that permissions apply to it.
    bool unprivileged = false;
};

// The deduce under test: the one built with the tests, or the program that
// DEDUCE_UNDER_TEST names (a script that runs deduce under mpirun, say), so
// that the same tests check another way of running it.
std::string deduceUnderTest();

RunResult runDeduce(const std::vector<std::string>& args, const RunOptions& options);
RunResult runDeduce(const std::vector<std::string>& args, const std::string& stdinText = "");

// deduce built without sanitizers, for runs under a memory limit or with a
// preloaded library.
std::string plainBinary();

// The user id unprivileged runs get: nobody's when the tests run as root.
unsigned unprivilegedUid();

// Runs deduce with its standard error on a pseudo-terminal (raw, `columns`
// wide, so bytes arrive as written) and standard output on a pipe. Feeds `first` to
// its standard input, then reads standard error until it holds `waitFor` (or
// deduce ends), then feeds `rest` and closes standard input. A run still going
// after five minutes is killed as a guard against a hang, and reported with
// status -1.
RunResult runDeduceOnTerminal(const std::vector<std::string>& args, const std::string& first,
                              const std::string& waitFor, const std::string& rest, unsigned short columns = 200);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// The names in a directory, "." and ".." left out, sorted.
std::vector<std::string> entriesIn(const std::string& dir);

// A fresh directory under /tmp, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
