// Runs of the built binary under hostile conditions: too little memory,
// endless lines, signals, kills at random moments, outputs it may not write,
// odd output names. Whatever happens, a run ends with a "deduce:" message or
// success, the old output is either kept whole or replaced whole, and no
// temporary file is left beside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>

#include "support/RunDeduce.h"

namespace {

const std::string kInput = "r(X)<-p(X),X>1\n\np(a)\n3\n1\n2\n3\n";
const std::string kOutput = "r(X)<-p(X),X>1\n\np(a)\n1\n2\n3\n\nr(X)\n2\n3\n\n";
const std::string kOld = "old(content)\n";

// path(X,Y) over a chain of n nodes: n(n-1)/2 rows, a run that takes a while.
std::string chainInput(int n) {
    std::ostringstream s;
    s << "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\nedge(a,b)\n";
    for (int i = 1; i < n; ++i) s << i << ',' << i + 1 << '\n';
    return s.str();
}

// A block of distinct strings, which loading must keep (numbers of a column
// of numbers cost less while loading).
std::string stringsBlock(const std::string& header, int rows) {
    std::ostringstream s;
    s << header << '\n';
    for (int i = 0; i < rows; ++i) s << "'s" << i << "','t" << i << "'\n";
    return s.str();
}

std::string numbersBlock(const std::string& header, int rows, int columns) {
    std::ostringstream s;
    s << header << '\n';
    for (int i = 0; i < rows; ++i) {
        for (int c = 0; c < columns; ++c) s << (c == 0 ? "" : ",") << i * (c + 1);
        s << '\n';
    }
    return s.str();
}

// Out of memory in each stage of a run: a message naming the stage, exit 1,
// the old output kept, nothing left beside it.
TEST(Hostile, OutOfMemoryIsReportedInEveryStage) {
    struct Case {
        std::string name;
        std::string input;  // empty: /dev/zero
        unsigned long limit;
        std::string start, end;  // of standard error; IN is the input's path
    };
    const std::vector<Case> cases = {
        {"an endless line", "", 160ul << 20, "deduce: /dev/zero:1:1: error: out of memory after ",
         " bytes of one line\n"},
        {"many rows", "\n" + stringsBlock("p(a,b)", 1000000), 32ul << 20,
         "deduce: IN:", ": out of memory while loading the input\n"},
        {"a large cross product", "q(X,Y)<-p(X),p(Y)\n\n" + numbersBlock("p(a)", 10000, 1), 256ul << 20,
         "deduce: IN: out of memory while evaluating the rules\n", ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string input = c.input.empty() ? "/dev/zero" : dir.file("in");
        if (!c.input.empty()) writeFile(input, c.input);
        writeFile(dir.file("out"), kOld);
        RunOptions options;
        options.binary = plainBinary();
        options.addressSpaceLimit = c.limit;
        // No warnings: the cross product is meant. Two workers, as on the
        // machines the limits were measured on: a default team follows the
        // idle cores, and on a machine with many a thread's stack does not
        // fit in the smaller limits.
        const RunResult r = runDeduce({"-Wnone", "-j", "2", input, dir.file("out")}, options);
        std::string start = c.start;
        if (start.find("IN") != std::string::npos) start.replace(start.find("IN"), 2, input);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << c.name << ": " << r.err;
        const std::string firstLine = r.err.substr(0, r.err.find('\n') + 1);
        EXPECT_TRUE(firstLine.size() >= c.end.size() &&
                    firstLine.compare(firstLine.size() - c.end.size(), c.end.size(), c.end) == 0)
            << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("out of memory", firstLine.size()), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(readFile(dir.file("out")), kOld) << c.name;
        const std::vector<std::string> left = entriesIn(dir.path());
        EXPECT_EQ(left.size(), c.input.empty() ? 1u : 2u) << c.name;
    }
}

// Threads that cannot start (here: no address space left for their stacks)
// leave a smaller team: the run goes on with the workers it has, says so once
// as a warning, and writes the same output; --quiet leaves the warning out.
// In 28 MiB two of four threads start and the run keeps about 4 MiB to spare
// (the binary under test needs about 24 MiB with two).
TEST(Hostile, ThreadsThatCannotStartLeaveASmallerTeam) {
    struct Case {
        std::string jobs;
        unsigned long limit;
        bool quiet;
    };
    const std::vector<Case> cases = {
        {"4", 28ul << 20, false},
        {"300", 64ul << 20, false},
        {"300", 64ul << 20, true},
    };
    for (const Case& c : cases) {
        const std::string name =
            "-j " + c.jobs + " in " + std::to_string(c.limit >> 20) + " MiB" + (c.quiet ? ", quiet" : "");
        TempDir dir;
        writeFile(dir.file("in"), chainInput(60));
        RunOptions options;
        options.binary = plainBinary();
        std::vector<std::string> args = {"-j", "1", dir.file("in"), dir.file("expected")};
        ASSERT_EQ(runDeduce(args, options).status, 0) << name;
        options.addressSpaceLimit = c.limit;
        args = {"-j", c.jobs, dir.file("in"), dir.file("out")};
        if (c.quiet) args.insert(args.begin(), "--quiet");
        const RunResult r = runDeduce(args, options);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(readFile(dir.file("out")), readFile(dir.file("expected"))) << name;
        if (c.quiet) {
            EXPECT_EQ(r.err, "") << name;
            continue;
        }
        // "deduce: warning: started K of N threads (REASON); going on with K\n", once.
        const std::string start = "deduce: warning: started ";
        ASSERT_EQ(r.err.rfind(start, 0), 0u) << name << ": " << r.err;
        const std::size_t of = r.err.find(" of " + c.jobs + " threads (", start.size());
        ASSERT_NE(of, std::string::npos) << name << ": " << r.err;
        const std::string started = r.err.substr(start.size(), of - start.size());
        EXPECT_LT(std::stoul(started), std::stoul(c.jobs)) << name << ": " << r.err;
        const std::string end = "); going on with " + started + "\n";
        EXPECT_TRUE(r.err.size() > end.size() && r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
            << name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << ": " << r.err;
    }
}

// A line longer than the limit is an input error at its line, whether the
// input never ends or is a file.
TEST(Hostile, OverlongLinesAreInputErrors) {
    TempDir dir;
    const std::string prefix = "r(X)<-p(X)\n\np(a)\n";
    {
        // A sparse file: the long line costs no disk space.
        writeFile(dir.file("huge"), prefix);
        ASSERT_EQ(truncate(dir.file("huge").c_str(), static_cast<off_t>(prefix.size() + (300u << 20))), 0);
    }
    const std::string limit = "error: line longer than 268,435,456 bytes, the most one line may hold\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/zero", "deduce: /dev/zero:1:1: " + limit},
        {dir.file("huge"), "deduce: " + dir.file("huge") + ":4:1: " + limit},
    };
    for (const auto& [input, err] : cases) {
        writeFile(dir.file("out"), kOld);
        const RunResult r = runDeduce({input, dir.file("out")});
        EXPECT_EQ(r.status, 1) << input;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), err) << input;
        // The line is shown cut short, not whole.
        EXPECT_LT(r.err.size(), 2000u) << input;
        EXPECT_EQ(readFile(dir.file("out")), kOld) << input;
        EXPECT_EQ(entriesIn(dir.path()), (std::vector<std::string>{"huge", "out"}));
    }
}

// Signals that arrive mid-run: one inherited as ignored stays ignored (nohup,
// a background job); one at its default action ends the run, leaving the old
// output. While the run goes on, nothing but the old output is in the
// directory.
TEST(Hostile, SignalsMidRun) {
    struct Case {
        std::vector<int> ignored;
        int sent;
        int status;
    };
    const std::vector<Case> cases = {
        {{SIGHUP}, SIGHUP, 0},
        {{SIGINT, SIGQUIT}, SIGINT, 0},
        {{SIGHUP}, SIGTERM, 128 + SIGTERM},
        {{}, SIGINT, 128 + SIGINT},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("out"), kOld);
        std::vector<std::string> seenWhileRunning;
        RunOptions options;
        options.stdinText = kInput;
        options.ignoredSignals = c.ignored;
        options.signalsWhileReading = {c.sent};
        options.whileReading = [&] { seenWhileRunning = entriesIn(dir.path()); };
        const RunResult r = runDeduce({"-", dir.file("out")}, options);
        EXPECT_EQ(r.status, c.status) << strsignal(c.sent) << ": " << r.err;
        EXPECT_EQ(readFile(dir.file("out")), c.status == 0 ? kOutput : kOld) << strsignal(c.sent);
        EXPECT_EQ(seenWhileRunning, std::vector<std::string>{"out"}) << "a temporary file is visible mid-run";
        EXPECT_EQ(entriesIn(dir.path()), std::vector<std::string>{"out"}) << strsignal(c.sent);
    }
}

// Killed at random moments, over and over: the output is always exactly the
// old content (or absent, if it was) or the new one, and nothing else is
// ever left in the directory.
TEST(Hostile, KilledAtRandomMomentsLeavesOldOrNewOutputAndNoLitter) {
    TempDir dir;
    writeFile(dir.file("in"), chainInput(700));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runDeduce({dir.file("in"), dir.file("new")}).status, 0);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    const std::string expected = readFile(dir.file("new"));
    ASSERT_NE(expected.find("\npath(X,Y)\n1,2\n"), std::string::npos);
    ASSERT_EQ(unlink(dir.file("new").c_str()), 0);

    std::mt19937 random(std::random_device{}());
    // Half the kills anywhere in a run, half near its end, where the output
    // is put in place.
    std::uniform_int_distribution<long> anywhere(0, full.count() * 11 / 10);
    std::uniform_int_distribution<long> nearTheEnd(full.count() * 7 / 10, full.count() * 11 / 10);
    int killed = 0;
    for (int run = 0; run < 40; ++run) {
        const bool hadOutput = run % 2 == 0;
        if (hadOutput) writeFile(dir.file("out"), kOld);
        RunOptions options;
        options.killAfter = std::chrono::microseconds(1 + (run % 4 < 2 ? anywhere(random) : nearTheEnd(random)));
        const RunResult r = runDeduce({dir.file("in"), dir.file("out")}, options);
        if (r.status == 128 + SIGKILL)
            ++killed;
        else
            EXPECT_EQ(r.status, 0) << r.err;
        if (hadOutput || fileExists(dir.file("out"))) {
            const std::string now = readFile(dir.file("out"));
            EXPECT_TRUE(now == expected || (hadOutput && now == kOld))
                << "run " << run << " left " << now.size() << " bytes";
        }
        const std::vector<std::string> left = entriesIn(dir.path());
        EXPECT_TRUE(left == std::vector<std::string>{"in"} || left == (std::vector<std::string>{"in", "out"}))
            << "run " << run << " left " << left.size() << " entries";
        unlink(dir.file("out").c_str());
    }
    std::printf("%d of 40 runs killed mid-run\n", killed);
}

// An output the user may not write is refused before the input is read,
// however it would be written. As root the test runs deduce as nobody, since
// root may write anything.
TEST(Hostile, OutputsTheUserMayNotWriteAreRefused) {
    RunOptions unprivileged;
    unprivileged.unprivileged = true;
    if (runDeduce({"--version"}, unprivileged).status != 0)
        GTEST_SKIP() << "the binary cannot be run by an unprivileged user from here";
    struct Case {
        std::string name;
        mode_t fileMode;
        mode_t dirMode;
        std::string why;  // after "cannot write OUT: "
    };
    const std::vector<Case> cases = {
        {"a write-protected file", 0444, 0755, "Permission denied"},
        // Replacing the file needs a new file beside it.
        {"a file in a write-protected directory", 0644, 0555,
         "cannot create a file in its directory DIR"
         " (the new content is written there first, then put"
         " in place): Permission denied"},
    };
    const uid_t user = unprivilegedUid();
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("in"), "r(X)<-p(X)\n\np(a)\nnot a number\n");
        writeFile(dir.file("out"), kOld);
        ASSERT_EQ(chown(dir.file("out").c_str(), user, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chown(dir.path().c_str(), user, static_cast<gid_t>(-1)), 0);
        chmod(dir.file("in").c_str(), 0644);
        chmod(dir.file("out").c_str(), c.fileMode);
        chmod(dir.path().c_str(), c.dirMode);
        const RunResult r = runDeduce({dir.file("in"), dir.file("out")}, unprivileged);
        chmod(dir.path().c_str(), 0755);
        EXPECT_EQ(r.status, 1) << c.name;
        // Refused at once: the bad input line is never reached.
        std::string why = c.why;
        if (const std::size_t at = why.find("DIR"); at != std::string::npos) why.replace(at, 3, dir.path());
        EXPECT_EQ(r.err, "deduce: cannot write " + dir.file("out") + ": " + why + "\n") << c.name;
        // The --stats file is checked the same way before the run.
        chmod(dir.path().c_str(), c.dirMode);
        const RunResult stats = runDeduce({"--stats=" + dir.file("out"), dir.file("in"), "/dev/null"}, unprivileged);
        chmod(dir.path().c_str(), 0755);
        EXPECT_EQ(stats.status, 1) << c.name;
        EXPECT_EQ(stats.err, r.err) << c.name;
        EXPECT_EQ(readFile(dir.file("out")), kOld) << c.name;
        EXPECT_EQ(entriesIn(dir.path()), (std::vector<std::string>{"in", "out"})) << c.name;
    }
}

// Output names up to the longest a directory allows work, new or replaced;
// one byte more is refused before the input is read.
TEST(Hostile, OutputNamesUpToTheLongestAllowed) {
    struct Case {
        std::size_t length;
        bool existing;
        int status;
    };
    const std::vector<Case> cases = {{241, false, 0}, {241, true, 0}, {255, false, 0}, {255, true, 0}, {256, false, 1}};
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("in"), kInput);
        const std::string out = dir.file(std::string(c.length, 'o'));
        if (c.existing) writeFile(out, kOld);
        const RunResult r = runDeduce({dir.file("in"), out});
        EXPECT_EQ(r.status, c.status) << c.length << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(readFile(out), kOutput) << c.length;
            EXPECT_EQ(entriesIn(dir.path()).size(), 2u) << c.length;
        } else {
            EXPECT_EQ(r.err, "deduce: cannot write " + out + ": File name too long\n");
            EXPECT_EQ(entriesIn(dir.path()).size(), 1u);
        }
    }
}

// The output is synced before it gets its name, and its directory after, so
// that a finished run survives a power loss.
TEST(Hostile, OutputAndItsDirectoryAreSyncedInOrder) {
    for (const bool existing : {false, true}) {
        TempDir dir;
        writeFile(dir.file("in"), kInput);
        if (existing) writeFile(dir.file("out"), kOld);
        RunOptions options;
        options.binary = plainBinary();
        options.environment = {"LD_PRELOAD=" DEDUCE_SYNCLOG, "DEDUCE_SYNCLOG_FILE=" + dir.file("log")};
        const RunResult r = runDeduce({dir.file("in"), dir.file("out")}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.file("out")), kOutput);
        std::istringstream log(readFile(dir.file("log")));
        std::vector<std::string> calls;
        // "fsync file", "fsync directory", "link", "rename": names left out.
        for (std::string line; std::getline(log, line);)
            calls.push_back(line.rfind("fsync", 0) == 0 ? line : line.substr(0, line.find(' ')));
        ASSERT_FALSE(calls.empty()) << "nothing logged: was the library preloaded?";
        const std::vector<std::string> expected =
            existing ? std::vector<std::string>{"fsync file", "link", "rename", "fsync directory"}
                     : std::vector<std::string>{"fsync file", "link", "fsync directory"};
        EXPECT_EQ(calls, expected) << (existing ? "replacing" : "creating");
    }
}

// The --stats file is replaced the same way, after the output: a run
// stopped while it is written leaves the old report whole.
TEST(Hostile, StatisticsFileIsReplacedLikeTheOutput) {
    TempDir dir;
    writeFile(dir.file("in"), kInput);
    writeFile(dir.file("out"), kOld);
    writeFile(dir.file("stats.json"), "old report\n");
    RunOptions options;
    options.binary = plainBinary();
    options.environment = {"LD_PRELOAD=" DEDUCE_SYNCLOG, "DEDUCE_SYNCLOG_FILE=" + dir.file("log")};
    const RunResult r = runDeduce({"--stats=" + dir.file("stats.json"), dir.file("in"), dir.file("out")}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("stats.json")).rfind("{", 0), 0u);
    std::istringstream log(readFile(dir.file("log")));
    std::vector<std::string> calls;
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("rename", 0) == 0) line = "rename to " + line.substr(line.rfind(' ') + 1);
        calls.push_back(line.rfind("link", 0) == 0 ? "link" : line);
    }
    const std::vector<std::string> expected = {"fsync file", "link", "rename to out",        "fsync directory",
                                               "fsync file", "link", "rename to stats.json", "fsync directory"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(entriesIn(dir.path()).size(), 4u);  // in, out, stats.json, log
}

// A symbolic link as output: the file it names is created if missing, and
// the links stay links.
TEST(Hostile, DanglingSymbolicLinksCreateTheirTarget) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> links;  // link, what it points to
        std::string target;
    };
    const std::vector<Case> cases = {
        {"absolute", {{"out", "@/target"}}, "target"},
        {"relative", {{"out", "sub/target"}}, "sub/target"},
        {"a chain", {{"out", "hop"}, {"hop", "@/sub/target"}}, "sub/target"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        writeFile(dir.file("in"), kInput);
        for (const auto& [link, to] : c.links) {
            const std::string text = to[0] == '@' ? dir.path() + to.substr(1) : to;
            ASSERT_EQ(symlink(text.c_str(), dir.file(link).c_str()), 0);
        }
        const RunResult r = runDeduce({dir.file("in"), dir.file("out")});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(readFile(dir.file(c.target)), kOutput) << c.name;
        for (const auto& link : c.links) {
            struct stat st {};
            ASSERT_EQ(lstat(dir.file(link.first).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name << ": " << link.first;
        }
        EXPECT_EQ(entriesIn(dir.file("sub")).size(), c.target.rfind("sub/", 0) == 0 ? 1u : 0u) << c.name;
    }
}

// A replaced file keeps its owner and group, which only a privileged run can
// give to another user.
TEST(Hostile, ReplacedOutputKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    TempDir dir;
    writeFile(dir.file("in"), kInput);
    writeFile(dir.file("out"), kOld);
    ASSERT_EQ(chown(dir.file("out").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.file("out").c_str(), 0640), 0);
    const RunResult r = runDeduce({dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("out")), kOutput);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
