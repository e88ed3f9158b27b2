// The input and output files in process: the reader's limit on line length,
// and the named temporary file that file systems without unnamed files get,
// with its signal handling.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>

#include "app/LineReader.h"
#include "app/OutputFile.h"
#include "app/SharedOutput.h"
#include "support/RunDeduce.h"
#include "values/Text.h"

namespace {

// What one pass over a file gave: the lines delivered before the end or the error, then the
// reader's own account of that error. The lines are copies, so they stay valid after the reader is
// gone.
struct ReadOutcome {
    std::vector<std::string> lines;
    bool failed = false;
    std::size_t errorLine = 0;
    std::string error;
};

// Runs a LineReader over a real descriptor until next() returns false, which happens both at the
// end of input and on an error; only status() tells the two apart, so it is read after the loop.
ReadOutcome readAll(const std::string& text, std::size_t maxLine) {
    TempDir dir;
    writeFile(dir.file("in"), text);
    const int fd = open(dir.file("in").c_str(), O_RDONLY);
    LineReader reader(fd, maxLine);
    ReadOutcome outcome;
    std::string_view line;
    while (reader.next(line)) outcome.lines.emplace_back(line);
    outcome.failed = !reader.status().ok();
    outcome.errorLine = reader.errorLine();
    outcome.error = reader.status().message();
    close(fd);
    return outcome;
}

TEST(LineReader, LinesUpToTheLimitAreReadAndLongerOnesAreErrorsAtTheirLine) {
    struct Case {
        std::size_t limit;
        std::string text;
        std::size_t lines;      // lines read before the end or the error
        std::size_t errorLine;  // 0: no error
    };
    const std::string big(300000, 'x');
    const std::vector<Case> cases = {
        {8, "12345678\n", 1, 0},
        {8, "12345678\r\n", 1, 0},
        {8, "12345678", 1, 0},
        {8, "1234567\r", 1, 0},
        {8, "123456789\n", 0, 1},
        {8, "ok\n123456789", 1, 2},
        {8, "ok\n12345678\r\r\n", 1, 2},
        {8, "ok\nok\n" + std::string(100, 'x'), 2, 3},
        // Past the reader's first buffer, which then grows to the limit.
        {big.size(), big + "\n" + big, 2, 0},
        {big.size(), "ok\n" + big + "x\nok\n", 1, 2},
    };
    for (const Case& c : cases) {
        const ReadOutcome r = readAll(c.text, c.limit);
        // Only the first 20 bytes go into the message, since the largest inputs run to hundreds of
        // thousands.
        const std::string what = c.text.substr(0, 20) + " (limit " + std::to_string(c.limit) + ")";
        EXPECT_EQ(r.lines.size(), c.lines) << what;
        EXPECT_EQ(r.failed, c.errorLine != 0) << what;
        EXPECT_EQ(r.errorLine, c.errorLine) << what;
        for (const std::string& line : r.lines) EXPECT_LE(line.size(), c.limit) << what;
        if (c.errorLine != 0) {
            EXPECT_EQ(r.error, "line longer than " + grouped(c.limit) + " bytes, the most one line may hold");
        }
    }
}

using Handler = void (*)(int);

// This is the type the standard lets a signal handler write; volatile makes the test read the new
// value after raise().
volatile sig_atomic_t handled = 0;
extern "C" void countSignal(int) { handled = handled + 1; }

// With a null new action, sigaction only reports the current one, so asking changes nothing.
Handler handlerOf(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler;
}

// Puts back the actions of the signals an OutputFile watches.
class SavedSignals {
public:
    // Declare this first in a test: locals are destroyed in reverse order, so the saved actions
    // return after any OutputFile is gone, even when an ASSERT leaves the test early.
    SavedSignals() {
        for (int i = 0; i < 3; ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
    }
    ~SavedSignals() {
        for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    }

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved_[3];
};

// The named temporary file beside `target` in the directory: the one other
// entry, or empty.
std::string temporaryBeside(const std::string& dir, const std::string& target) {
    // If there were several other entries, the last one listed would win.
    std::string found;
    for (const std::string& name : entriesIn(dir))
        if (name != target) found = name;
    return found;
}

TEST(NamedTemporaryFile, IgnoredSignalsStayIgnoredAndPreviousActionsComeBack) {
    SavedSignals saved;
    // One signal for each kind of earlier action: ignored, default and a handler of the program's
    // own.
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, countSignal);
    // The actions are set once, outside the loop, so the abandon pass starts from what the commit
    // pass put back.
    for (const bool commit : {true, false}) {
        TempDir dir;
        writeFile(dir.file("out"), "old\n");
        OutputFile output(OutputFile::Temporary::Named);
        const Status opened = output.open(dir.file("out"));
        ASSERT_TRUE(opened.ok()) << opened.message();
        const std::string temporary = temporaryBeside(dir.path(), "out");
        ASSERT_FALSE(temporary.empty());
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(temporary.rfind(".out.deduce-", 0), 0u) << temporary;
        EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
        EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
        EXPECT_NE(handlerOf(SIGTERM), countSignal);
        output.write("new\n");
        if (commit) {
            const Status committed = output.commit();
            ASSERT_TRUE(committed.ok()) << committed.message();
        } else {
            output.abandon();
        }
        EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
        EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
        EXPECT_EQ(handlerOf(SIGTERM), countSignal);
        EXPECT_EQ(readFile(dir.file("out")), commit ? "new\n" : "old\n");
        // Only "out" may remain: commit and abandon both leave no temporary name behind.
        EXPECT_EQ(entriesIn(dir.path()).size(), 1u);
    }
}

TEST(NamedTemporaryFile, ASignalRemovesItAndThenTakesItsPreviousAction) {
    SavedSignals saved;
    signal(SIGTERM, countSignal);
    // The counter is shared by the whole program, so it is cleared before the count is checked.
    handled = 0;
    TempDir dir;
    OutputFile output(OutputFile::Temporary::Named);
    const Status opened = output.open(dir.file("out"));
    ASSERT_TRUE(opened.ok()) << opened.message();
    ASSERT_FALSE(temporaryBeside(dir.path(), "out").empty());
    // raise() returns only after the handler has run, and countSignal returns instead of ending
    // the process, so the results can be checked right here. No "out" was ever created, so an
    // empty directory means the temporary file is gone.
    raise(SIGTERM);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(entriesIn(dir.path()).size(), 0u);
    EXPECT_EQ(handlerOf(SIGTERM), countSignal);
}

TEST(NamedTemporaryFile, FitsBesideTheLongestNames) {
    // A name of the form ".<target>.deduce-" adds 9 bytes before any suffix: 250 for a target of
    // 241, and more than NAME_MAX for a target that already has that length. The longest targets
    // therefore cannot appear whole in the temporary name.
    for (const std::size_t length : {std::size_t{241}, std::size_t{NAME_MAX}}) {
        for (const bool existing : {false, true}) {
            TempDir dir;
            const std::string path = dir.file(std::string(length, 'n'));
            if (existing) writeFile(path, "old\n");
            OutputFile output(OutputFile::Temporary::Named);
            const Status opened = output.open(path);
            ASSERT_TRUE(opened.ok()) << length << ": " << opened.message();
            const std::string temporary = temporaryBeside(dir.path(), std::string(length, 'n'));
            ASSERT_FALSE(temporary.empty());
            EXPECT_LE(temporary.size(), std::size_t{NAME_MAX});
            output.write("new\n");
            const Status committed = output.commit();
            ASSERT_TRUE(committed.ok()) << length << ": " << committed.message();
            EXPECT_EQ(readFile(path), "new\n");
            EXPECT_EQ(entriesIn(dir.path()).size(), 1u);
        }
    }
}

}  // namespace

// Ranks of one run write their parts of the output into rank 0's temporary
// file through the path it shares, named or unnamed; the file appears whole
// at commit, and a file that does not begin with rank 0's mark is refused.
TEST(SharedOutput, PartsWrittenThroughTheSharedPathAppearAtCommit) {
    for (const auto kind : {OutputFile::Temporary::Unnamed, OutputFile::Temporary::Named}) {
        TempDir dir;
        writeFile(dir.file("out"), "old\n");
        OutputFile output(kind);
        ASSERT_TRUE(output.open(dir.file("out")).ok());
        const std::string path = output.sharedPath();
        ASSERT_FALSE(path.empty());
        SharedOutput first, second, stranger;
        ASSERT_TRUE(first.open(path, "", output.name()).ok());
        std::string token;
        // The mark must be written before the second open, which checks the file against the token
        // that mark() fills in.
        ASSERT_TRUE(first.mark(token).ok());
        ASSERT_EQ(token.size(), SharedOutput::kTokenSize);
        ASSERT_TRUE(second.open(path, token, path).ok());
        // Dropping the first character and adding one keeps the length, so the refusal has to come
        // from the content.
        writeFile(dir.file("other"), token.substr(1) + "x");
        EXPECT_FALSE(stranger.open(dir.file("other"), token, "other").ok());
        // The parts are written out of order on purpose: "world\n" takes bytes 6 to 11 and
        // "hello," bytes 0 to 5. Resizing to 12 then cuts off whatever the mark left beyond them.
        second.writeAt(6, "world\n", 6);
        first.writeAt(0, "hello,", 6);
        first.resize(12);
        ASSERT_TRUE(second.finish().ok());
        ASSERT_TRUE(first.finish().ok());
        // Finishing the parts does not touch the target; only commit replaces it.
        EXPECT_EQ(readFile(dir.file("out")), "old\n");
        ASSERT_TRUE(output.commit().ok());
        EXPECT_EQ(readFile(dir.file("out")), "hello,world\n");
    }
}

TEST(SharedOutput, AFailedWriteIsReportedAtFinish) {
    SharedOutput full;
    // On Linux, writes to /dev/full fail with ENOSPC. The error text names the third argument,
    // "OUT", and not the path opened.
    ASSERT_TRUE(full.open("/dev/full", "", "OUT").ok());
    // The write itself returns nothing that is checked here; its failure is kept until finish().
    full.writeAt(0, "x", 1);
    const Status finished = full.finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_NE(finished.message().find("cannot write OUT: No space left on device"), std::string::npos)
        << finished.message();
}

// When some rank cannot reach the file, rank 0 writes the output alone from
// the start, so its mark must go first, or a short output ends in the mark.
TEST(SharedOutput, AMarkUndoneLeavesNothingBehindAShortOutput) {
    TempDir dir;
    OutputFile output;
    ASSERT_TRUE(output.open(dir.file("out")).ok());
    SharedOutput part;
    ASSERT_TRUE(part.open(output.sharedPath(), "", output.name()).ok());
    std::string token;
    ASSERT_TRUE(part.mark(token).ok());
    // Cutting the file to zero removes the mark, and the part is finished before rank 0 writes
    // through its own OutputFile.
    part.resize(0);
    ASSERT_TRUE(part.finish().ok());
    output.write("r(a)\n\n");
    ASSERT_TRUE(output.commit().ok());
    EXPECT_EQ(readFile(dir.file("out")), "r(a)\n\n");
}
