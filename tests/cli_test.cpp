// Command line and file handling of the built binary: arguments, standard
// streams, and the guarantee that a failed run leaves the output untouched.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/RunDeduce.h"
#include "values/Problem.h"

namespace {

// The rows of p are out of order and 3 stands twice, so a run over this text shows sorting and the
// dropping of duplicates as well as the rule itself.
const std::string kInput = "r(X)<-p(X),X>1\n\np(a)\n3\n1\n2\n3\n";
// What kInput must give: the rule text as it was, then a block for p and one for r, each closed by
// an empty line. p's 3,1,2,3 becomes 1,2,3; of these X>1 lets 2 and 3 into r.
const std::string kOutput = "r(X)<-p(X),X>1\n\np(a)\n1\n2\n3\n\nr(X)\n2\n3\n\n";
// Fails on its fourth line: a bare word is neither a number nor a quoted string. The tests use it
// where a run has to fail after its paths were accepted, or where reading it at all would show.
const std::string kBadInput = "r(X)<-p(X)\n\np(a)\nnope\n";

// Masks off the file type bits, leaving the permissions with the setuid, setgid and sticky bits.
// The struct starts zeroed, so a path that stat cannot reach gives 0, which equals none of the
// modes the tests expect.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Says which path is missing, and what it is for.
TEST(CommandLine, TooFewPathsIsAUsageError) {
    // Each message lacks the usage line, which the loop appends. The third case shows that an
    // option does not count as a path: after --quiet, in.txt is still INPUT and OUTPUT is what is
    // missing.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{},
         "deduce: missing INPUT and OUTPUT: the file to read rules and relations from, and the file to write the "
         "result to ('-' for standard input or output; --help says more)\n"},
        {{"in.txt"},
         "deduce: missing OUTPUT after 'in.txt': the file to write the result to ('-' for standard output)\n"},
        {{"--quiet", "in.txt"},
         "deduce: missing OUTPUT after 'in.txt': the file to write the result to ('-' for standard output)\n"},
    };
    for (const auto& [args, err] : cases) {
        const RunResult r = runDeduce(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, err + "usage: deduce [OPTION]... INPUT OUTPUT\n");
        EXPECT_EQ(r.out, "");
    }
}

// An empty path is a mistake in the command line, reported before anything
// is opened or read (the bad input is never reached).
TEST(CommandLine, EmptyPathsAreUsageErrors) {
    TempDir dir;
    // Were this file read, the run would end with status 1 and a message about "nope"; status 2
    // with the message on the path shows that the paths were looked at first.
    writeFile(dir.file("in"), kBadInput);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{dir.file("in"), ""}, "deduce: the output path is empty\n"},
        {{"", dir.file("out")}, "deduce: the input path is empty\n"},
    };
    for (const auto& [args, err] : cases) {
        const RunResult r = runDeduce(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, err + "usage: deduce [OPTION]... INPUT OUTPUT\n");
        // The one entry is the input written above, so the run created neither an output nor a
        // temporary file.
        EXPECT_EQ(entriesIn(dir.path()).size(), 1u);
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    const RunResult help = runDeduce({"--help"});
    EXPECT_EQ(help.status, 0);
    const RunResult shortHelp = runDeduce({"-h"});
    EXPECT_EQ(shortHelp.status, 0);
    EXPECT_EQ(shortHelp.out, help.out);
    EXPECT_NE(help.out.find("--print NAME"), std::string::npos);
    EXPECT_NE(help.out.find("usage: deduce [OPTION]... INPUT OUTPUT"), std::string::npos);
    EXPECT_NE(help.out.find("-W error"), std::string::npos);
    EXPECT_NE(help.out.find("e.g. -W no-cross-product"), std::string::npos);
    // The rules' syntax, in short.
    for (const char* part : {"path(X,Y)<-edge(X,Y)", "!edge(X,_)", "X<Y+1", "Y=X*2", "N=count:{edge(X,_)}",
                             "S=sum W:{cost(X,W)}", "edge(from,to)"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    // Every warning name, wrapped as everything else is: no line wider than
    // a terminal of 80 columns.
    for (std::size_t c = static_cast<std::size_t>(kFirstWarning); c < kCheckCount; ++c) {
        // Runs over the checks from kFirstWarning to the last. The space in front keeps a name
        // from matching as the tail of a longer one, and the mark behind it is a comma, or a full
        // stop for the last name of the list.
        const std::string name(warningName(static_cast<Check>(c)));
        EXPECT_NE(help.out.find(" " + name + (c + 1 == kCheckCount ? "." : ",")), std::string::npos) << name;
    }
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(help.err, "");
    // One path without an OUTPUT would be a usage error on its own; with --version the run still
    // succeeds, so the option wins over the path check.
    const RunResult version = runDeduce({"--version", "ignored"});
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 can match at the very start only, which makes it a test for a prefix.
    EXPECT_EQ(version.out.rfind("deduce ", 0), 0u);
}

// A third path is no data file to load (nor one to pass over): a command
// line error, before anything is read or written.
TEST(CommandLine, FurtherPathsAreRefused) {
    TempDir dir;
    // A good input: without the third path this run would succeed and write out, so the missing
    // file at the end shows that the refusal came first.
    writeFile(dir.file("in"), kInput);
    const RunResult r = runDeduce({dir.file("in"), dir.file("out"), "extra"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "deduce: unexpected 'extra' after INPUT '" + dir.file("in") + "' and OUTPUT '" + dir.file("out") +
                         "': load data files with --load NAME=FILE, or a folder of them with -F\nusage: deduce "
                         "[OPTION]... INPUT OUTPUT\n");
    EXPECT_FALSE(fileExists(dir.file("out")));
}

// Options are read the GNU way: anywhere among the paths, "--" ends them.
TEST(CommandLine, OptionsAreReadAnywhereUntilDoubleDash) {
    TempDir dir;
    writeFile(dir.file("in"), kInput);
    writeFile(dir.file("--quiet"), kInput);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The refused options stand before the paths as well as after them, and -W comes last once,
    // where no argument is left to be its value. A bare "no-" is reported whole, just as an
    // unknown name is. The last two cases must run to the end and print nothing.
    const std::vector<Case> cases = {
        {{"--foo", dir.file("in"), dir.file("out")},
         2,
         "deduce: unrecognized option '--foo'\nusage: deduce [OPTION]... INPUT OUTPUT\n"},
        {{dir.file("in"), dir.file("out"), "-x"},
         2,
         "deduce: invalid option -- 'x'\nusage: deduce [OPTION]... INPUT OUTPUT\n"},
        {{dir.file("in"), dir.file("out"), "-W"},
         2,
         "deduce: option '-W' requires an argument\nusage: deduce [OPTION]... INPUT OUTPUT\n"},
        {{"-W", "bogus", dir.file("in"), dir.file("out")},
         2,
         "deduce: unknown warning 'bogus' for -W (use error, none, all, NAME or no-NAME; NAME is arrow, "
         "trailing-text, truncated-number, extra-fields, unknown-relation, cross-product, singleton-variable, "
         "short-atom, double-quoted, "
         "byte-order-mark, header-row or arithmetic)\n"
         "usage: deduce [OPTION]... INPUT OUTPUT\n"},
        {{"-W", "no-", dir.file("in"), dir.file("out")},
         2,
         "deduce: unknown warning 'no-' for -W (use error, none, all, NAME or no-NAME; NAME is arrow, "
         "trailing-text, truncated-number, extra-fields, unknown-relation, cross-product, singleton-variable, "
         "short-atom, double-quoted, "
         "byte-order-mark, header-row or arithmetic)\n"
         "usage: deduce [OPTION]... INPUT OUTPUT\n"},
        {{"--", dir.file("--quiet"), dir.file("out")}, 0, ""},
        {{dir.file("in"), "--quiet", dir.file("out")}, 0, ""},
    };
    for (const Case& c : cases) {
        const RunResult r = runDeduce(c.args);
        // The first argument labels a failure, as the cases carry no name of their own.
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // Two complete paths stand before --help, yet the help is printed and the status is 0: the
    // options are read to the end before a run begins.
    const RunResult help = runDeduce({dir.file("in"), dir.file("out"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: deduce", 0), 0u);
}

// Status 1 marks a run that failed, where 2 marks a mistake in the command line; accordingly no
// usage line follows the message.
TEST(Files, MissingInputIsReportedAndNothingIsWritten) {
    TempDir dir;
    const RunResult r = runDeduce({dir.file("missing"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "deduce: cannot open " + dir.file("missing") + ": No such file or directory\n");
    EXPECT_FALSE(fileExists(dir.file("out")));
}

// A problem of the whole file has no line: "deduce: FILE: error: ...".
TEST(Files, UnreadableInputIsReportedForTheWholeFile) {
    TempDir dir;
    // On Linux a directory can be opened for reading and fails at the first read, so the expected
    // message speaks of reading, not of opening.
    const RunResult r = runDeduce({dir.path(), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "deduce: " + dir.path() +
                         ": error: cannot read the input: Is a directory\n"
                         "deduce: 1 error, 0 warnings\n");
    EXPECT_FALSE(fileExists(dir.file("out")));
}

TEST(Files, UnwritableOutputIsReported) {
    TempDir dir;
    writeFile(dir.file("in"), kInput);
    // The input is good, so the output path is the one thing that can fail: first a folder that
    // does not exist, then a folder where a file should be.
    const RunResult missingDir = runDeduce({dir.file("in"), dir.file("no/such/dir/out")});
    EXPECT_EQ(missingDir.status, 1);
    EXPECT_EQ(missingDir.err, "deduce: cannot write " + dir.file("no/such/dir/out") + ": No such file or directory\n");
    const RunResult isDir = runDeduce({dir.file("in"), dir.path()});
    EXPECT_EQ(isDir.status, 1);
    EXPECT_NE(isDir.err.find("it is a directory"), std::string::npos);
}

TEST(Files, FullDeviceIsAFailedWrite) {
    // Linux's /dev/full accepts being opened but fails every write with "No space left on device";
    // a system without it has no such simple way to fill a disk, so the test is skipped there.
    if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    writeFile(dir.file("in"), kInput);
    const RunResult r = runDeduce({dir.file("in"), "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "deduce: cannot write /dev/full: No space left on device\n");
}

TEST(Files, BadInputLeavesAnExistingOutputAsItWas) {
    TempDir dir;
    writeFile(dir.file("in"), kBadInput);
    writeFile(dir.file("out"), "precious(x)\n");
    // chmod is not subject to the umask, so the mode is exactly 0640 whatever the environment, and
    // the check below can compare for equality.
    chmod(dir.file("out").c_str(), 0640);
    const RunResult r = runDeduce({dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir.file("out")), "precious(x)\n");
    EXPECT_EQ(modeOf(dir.file("out")), 0640u);
    // Two entries are in and out.
    EXPECT_EQ(entriesIn(dir.path()).size(), 2u) << "a temporary file was left behind";
}

TEST(Files, ReplacedOutputKeepsItsPermissionsAndNewOneFollowsTheUmask) {
    TempDir dir;
    writeFile(dir.file("in"), kInput);
    writeFile(dir.file("old"), "old(content)\n");
    // A newly created file would get 0604 only under a most unusual umask, so finding this mode
    // after the run means it was carried over from the old file.
    chmod(dir.file("old").c_str(), 0604);
    EXPECT_EQ(runDeduce({dir.file("in"), dir.file("old")}).status, 0);
    EXPECT_EQ(readFile(dir.file("old")), kOutput);
    EXPECT_EQ(modeOf(dir.file("old")), 0604u);

    // A child process inherits the umask, so it is set here for the run and put back at once,
    // before it can affect files made later. A new file's 0666 without the bits of 027 is 0640.
    const mode_t previous = umask(027);
    const RunResult r = runDeduce({dir.file("in"), dir.file("new")});
    umask(previous);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(modeOf(dir.file("new")), 0640u);
    // The three are in, old and new; a fourth would be a leftover temporary file.
    EXPECT_EQ(entriesIn(dir.path()).size(), 3u);
}

// Works only if the input has been read in full before its file is replaced.
TEST(Files, InputAndOutputMayBeTheSameFile) {
    TempDir dir;
    writeFile(dir.file("db"), kInput);
    EXPECT_EQ(runDeduce({dir.file("db"), dir.file("db")}).status, 0);
    EXPECT_EQ(readFile(dir.file("db")), kOutput);
    // Running again on its own output changes nothing.
    EXPECT_EQ(runDeduce({dir.file("db"), dir.file("db")}).status, 0);
    // This time r's rows 2 and 3 are loaded from its block and derived by the rule as well;
    // duplicates fall together, so the text is the same.
    EXPECT_EQ(readFile(dir.file("db")), kOutput);
}

TEST(Files, ASymbolicLinkedOutputReplacesTheFileItNames) {
    TempDir dir;
    writeFile(dir.file("in"), kInput);
    writeFile(dir.file("target"), "old(x)\n");
    // An assertion that ends the test, since without the link the run would simply create a plain
    // file of that name.
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(runDeduce({dir.file("in"), dir.file("link")}).status, 0);
    EXPECT_EQ(readFile(dir.file("target")), kOutput);
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. Had the run put its new file in
    // the link's place, target would keep its old row and link would be a regular file.
    ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Files, DashMeansTheStandardStreams) {
    const RunResult r = runDeduce({"-", "-"}, kInput);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOutput);
    EXPECT_EQ(r.err, "");

    // A failed run must leave standard output empty, so that a reader further down a pipe never
    // takes part of a result for the whole.
    const RunResult bad = runDeduce({"-", "-"}, kBadInput);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err,
              "deduce: <stdin>:4:1: error: field 1 \"nope\": not a number or a quoted string; write 'nope' for the "
              "string nope\n"
              "    4 | nope\n"
              "      | ^~~~\n"
              "deduce: 1 error, 0 warnings\n");
}

// An OUTPUT that is the file open as standard output, by whatever path, is
// written through it like "-": what was written there before and after stays.
TEST(Files, OutputThatIsStandardOutputIsWrittenInPlace) {
    struct Case {
        std::string output;  // "LOG" stands for the log file's own path
        // Added to the open flags: O_APPEND acts like the shell's >>, while 0 acts like >, where
        // each write lands at the current offset.
        int flags;
    };
    const std::vector<Case> cases = {
        {"/dev/stdout", O_APPEND},  // deduce in /dev/stdout >> log
        {"/dev/stdout", 0},         // (echo before; deduce in /dev/stdout; echo after) > log
        {"/proc/self/fd/1", O_APPEND},
        {"LOG", O_APPEND},  // deduce in log >> log
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("in"), kInput);
        writeFile(dir.file("log"), "before\n");
        const int fd = open(dir.file("log").c_str(), O_WRONLY | O_CLOEXEC | c.flags);
        ASSERT_GE(fd, 0);
        // Without O_APPEND a fresh descriptor starts at offset 0, and the result would overwrite
        // "before".
        lseek(fd, 0, SEEK_END);
        RunOptions options;
        options.stdoutFd = fd;
        const std::string output = c.output == "LOG" ? dir.file("log") : c.output;
        const RunResult r = runDeduce({dir.file("in"), output}, options);
        // Written through the same open file after the run. In the case without O_APPEND it lands
        // behind the result only because the run moved the shared offset on.
        EXPECT_EQ(write(fd, "after\n", 6), 6);
        // The explanations would go to the same place as the result.
        const RunResult explain = runDeduce({"--explain", "r(2)", dir.file("in"), output}, options);
        // Closed only now, as the --explain run also has this descriptor for its standard output.
        close(fd);
        EXPECT_EQ(r.status, 0) << output << ": " << r.err;
        // Read after both runs, so it also shows that the refused --explain run added nothing to
        // the log.
        EXPECT_EQ(readFile(dir.file("log")), "before\n" + kOutput + "after\n") << output;
        EXPECT_EQ(entriesIn(dir.path()), (std::vector<std::string>{"in", "log"})) << output;
        EXPECT_EQ(explain.status, 2) << output;
        EXPECT_EQ(explain.err, "deduce: --explain prints to standard output, so OUTPUT cannot be '" + output +
                                   "' (it is standard output)\nusage: deduce [OPTION]... INPUT OUTPUT\n");
    }
}

// Writing to a closed standard output fails, named as such, and nothing
// else receives what was meant for it.
TEST(Files, ClosedStandardOutputIsAFailedWrite) {
    TempDir dir;
    writeFile(dir.file("in"), kInput);
    RunOptions options;
    options.stdoutClosed = true;
    const RunResult r = runDeduce({dir.file("in"), "-"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "deduce: cannot write standard output: Bad file descriptor\n");
    // POSIX gives a newly opened file the lowest free descriptor, so with standard output closed
    // the input itself could become descriptor 1. Its unchanged content shows that the result did
    // not go there.
    EXPECT_EQ(readFile(dir.file("in")), kInput);
}

TEST(Files, NonRegularOutputIsWrittenDirectly) {
    TempDir dir;
    writeFile(dir.file("in"), kInput);
    // The device must be written to as it is; a regular file cannot be put in its place as is done
    // for an ordinary output.
    EXPECT_EQ(runDeduce({dir.file("in"), "/dev/null"}).status, 0);
    EXPECT_TRUE(fileExists("/dev/null"));
}

TEST(Rules, ManyRulesAreAllKeptAndEvaluated) {
    std::string input;
    for (int i = 0; i < 150; ++i) {
        // Builds a chain: r0 reads p, r1 reads r0, and so on to r149, so p's single row must pass
        // through 150 rules to reach the last.
        const std::string rule =
            "r" + std::to_string(i) + "(X)<-" + (i == 0 ? std::string("p") : "r" + std::to_string(i - 1)) + "(X)\n";
        input += rule;
    }
    input += "\np(a)\n1\n";
    TempDir dir;
    writeFile(dir.file("in"), input);
    EXPECT_EQ(runDeduce({dir.file("in"), dir.file("out")}).status, 0);
    const std::string out = readFile(dir.file("out"));
    // The line break right after "r149(X)" tells the relation's block from the rule with that
    // head, where "<-" follows.
    EXPECT_NE(out.find("\nr149(X)\n1\n\n"), std::string::npos);
    // The output must begin with the whole rule text, up to and including the empty line that ends
    // it.
    EXPECT_EQ(out.rfind(input.substr(0, input.find("\n\n") + 2), 0), 0u);
}

// A rule that scans a loaded relation in full while it derives into it: on
// one thread the new rows go straight into the relation's store, which grows
// (and may move) under the scan.
TEST(Rules, ARuleMayScanTheRelationItAddsTo) {
    std::string input = "p(X,Y)<-p(Y,X)\n\np(a,b)\n";
    std::string expected = "p(X,Y)<-p(Y,X)\n\np(a,b)\n";
    // Each row i,i+1 derives i+1,i, which is not among the loaded rows, so the relation grows from
    // 20000 rows to 40000.
    const int n = 20000;
    for (int i = 0; i < n; ++i) input += std::to_string(i) + "," + std::to_string(i + 1) + "\n";
    // Sorted: row i,i+1 and its mirror i,i-1 for every i, numbers in value order.
    for (int i = 0; i <= n; ++i) {
        // The smaller partner comes first: for 1 this gives 1,0 and then 1,2. The ends have one
        // partner each, 0,1 and 20000,19999.
        if (i > 0) expected += std::to_string(i) + "," + std::to_string(i - 1) + "\n";
        if (i < n) expected += std::to_string(i) + "," + std::to_string(i + 1) + "\n";
    }
    expected += "\n";
    TempDir dir;
    writeFile(dir.file("in"), input);
    for (const char* jobs : {"1", "2"}) {
        const RunResult r = runDeduce({"-j", jobs, dir.file("in"), dir.file("out")});
        ASSERT_EQ(r.status, 0) << "-j " << jobs << ": " << r.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 40000 rows.
        EXPECT_TRUE(readFile(dir.file("out")) == expected) << "-j " << jobs;
    }
}

}  // namespace
