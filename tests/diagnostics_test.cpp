// Diagnostics of hostile input, which a case table cannot hold: NUL and
// control bytes, lines of many megabytes, one line with a hundred thousand
// bad fields; and colour, which only a terminal gets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/RunDeduce.h"

namespace {

using namespace std::string_literals;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A NUL byte neither cuts a message nor glues the next one onto it: it is
// shown as \x00, like every control byte, in the message and in the line.
TEST(HostileInput, ControlBytesAreShownEscapedAndCutNothing) {
    TempDir dir;
    writeFile(dir.file("in"), "h(X)<-p(X),X<a\0b\n\np(a)\n1\0x,2\n\t\x1b[31m\n"s);
    const RunResult r = runDeduce({dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    const std::string in = dir.file("in");
    EXPECT_EQ(r.err,
              "deduce: " + in +
                  ":1:14: error: comparison \"X<a\\x00b\": variable \"a\\x00b\" is not bound by the body (no "
                  "body atom has it as an argument and no equality sets it)\n"
                  "    1 | h(X)<-p(X),X<a\\x00b\n"
                  "      |              ^~~~~~\n"
                  "deduce: " +
                  in +
                  ":4:2: warning: \"1\\x00x\" is read as the number 1: the characters \"\\x00x\" after its digits "
                  "are ignored [-Wtruncated-number]\n"
                  "    4 | 1\\x00x,2\n"
                  "      |  ^~~~~\n"
                  "deduce: " +
                  in +
                  ":4:4: warning: the line has 2 fields, the header 1 column; the rest of the line is ignored "
                  "[-Wextra-fields]\n"
                  "    4 | 1\\x00x,2\n"
                  "      |       ^~\n"
                  "deduce: " +
                  in +
                  ":5:2: error: field 1 \"\\x1b[31m\": not a number or a quoted string\n"
                  "    5 | \\t\\x1b[31m\n"
                  "      |   ^~~~~~~~\n"
                  "deduce: 2 errors, 2 warnings\n");
    EXPECT_FALSE(fileExists(dir.file("out")));
}

// Bytes that are not UTF-8 are escaped; UTF-8 characters stay and count as
// one column each, so the caret stands under the right character.
TEST(HostileInput, CaretCountsCharactersNotBytes) {
    TempDir dir;
    writeFile(dir.file("in"), "\np(a)\n'\xc3\xa9\xff',x\n");
    const RunResult r = runDeduce({dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = linesOf(r.err);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[1], "    3 | '\xc3\xa9\\xff',x");
    EXPECT_EQ(lines[2], "      |        ^~");
}

// A line of megabytes gives messages of a few hundred bytes: quoted text is
// cut, and the line is shown as a window around the column, with the caret
// under the offending text.
TEST(HostileInput, HugeLinesGiveShortMessages) {
    const std::size_t n = 4 << 20;
    TempDir dir;
    writeFile(dir.file("in"), "h(X)<-p(X)," + std::string(n, 'V') + "<3bob+1," + std::string(n, 'w') + "\n\np(a)\n1\n");
    const RunResult r = runDeduce({dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.err.size(), 3000u);
    const std::vector<std::string> lines = linesOf(r.err);
    ASSERT_EQ(lines.size(), 7u) << r.err.substr(0, 3000);
    EXPECT_NE(lines[0].find(":1:" + std::to_string(11 + n + 2) + ": error: comparison \"VVV"), std::string::npos);
    EXPECT_NE(lines[0].find("VVV...\": number \"3bob\" has characters other than digits"), std::string::npos);
    EXPECT_NE(lines[3].find(":1:" + std::to_string(11 + n + 9) + ": error: item \"www"), std::string::npos);
    for (const std::size_t at : {std::size_t{1}, std::size_t{4}}) {
        const std::string& source = lines[at];
        const std::string& caret = lines[at + 1];
        EXPECT_EQ(source.substr(0, 11), "    1 | ...");
        EXPECT_EQ(source.substr(source.size() - 3), "...");
        EXPECT_LT(source.size(), 220u);
        const std::size_t column = caret.find('^');
        ASSERT_NE(column, std::string::npos);
        EXPECT_EQ(source.substr(column, 4), at == 1 ? "3bob" : "wwww");
        EXPECT_EQ(source[column - 1], at == 1 ? '<' : ',');
    }
    EXPECT_EQ(lines[6], "deduce: 2 errors, 0 warnings");
}

// One data line with a hundred thousand bad fields gives twenty messages,
// then a count.
TEST(HostileInput, ManyProblemsOnOneLineAreCapped) {
    const std::size_t n = 100000;
    std::string header = "\np(", data;
    for (std::size_t i = 0; i < n; ++i) {
        header += (i == 0 ? "c" : ",c") + std::to_string(i);
        data += i == 0 ? "x" : ",x";
    }
    TempDir dir;
    writeFile(dir.file("in"), header + ")\n" + data + "\n");
    const RunResult r = runDeduce({dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = linesOf(r.err);
    ASSERT_EQ(lines.size(), 20u * 3 + 2);
    EXPECT_NE(lines[57].find(":3:39: error: field 20 \"x\""), std::string::npos);
    EXPECT_EQ(lines[60], "deduce: ... and 99,980 more like this");
    EXPECT_EQ(lines[61], "deduce: 100,000 errors, 0 warnings");
}

// Runs deduce with standard error on a terminal; returns what it wrote there.
// environment: NAME=VALUE entries set in deduce's, NAME= entries removed.
std::string runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
    const std::string slaveName = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0) _exit(127);
        dup2(slave, 2);
        close(slave);
        close(master);
        for (const std::string& entry : environment) {
            const std::size_t eq = entry.find('=');
            const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        std::string binary = DEDUCE_BINARY;
        std::vector<std::string> copy = args;
        std::vector<char*> argv{binary.data()};
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the child has closed the terminal
        text.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return text;
}

TEST(Colour, OnlyOnATerminalAndNotUnderNoColorOrADumbTerminal) {
    TempDir dir;
    writeFile(dir.file("in"), "r(X)<-p(X),X<bob\n\np(a)\n9.5x\n");
    const std::vector<std::string> args = {dir.file("in"), dir.file("out")};
    const std::string coloured = runOnTerminal(args, {"NO_COLOR=", "TERM=xterm"});
    if (coloured == "no terminal") GTEST_SKIP() << "no pseudo-terminal";
    EXPECT_NE(coloured.find("\033[1;31merror:\033[0m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\033[1;35mwarning:\033[0m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\033[1;32m^~~\033[0m"), std::string::npos) << coloured;

    // NO_COLOR set, or a terminal that cannot show colour.
    for (const std::vector<std::string>& environment :
         {std::vector<std::string>{"NO_COLOR=1", "TERM=xterm"}, std::vector<std::string>{"NO_COLOR=", "TERM=dumb"}}) {
        const std::string plain = runOnTerminal(args, environment);
        EXPECT_NE(plain.find("error: comparison"), std::string::npos) << environment[1] << plain;
        EXPECT_EQ(plain.find('\033'), std::string::npos) << environment[1] << plain;
    }

    // Not a terminal: no colour whatever the environment says.
    unsetenv("NO_COLOR");
    const RunResult piped = runDeduce(args);
    EXPECT_EQ(piped.err.find('\033'), std::string::npos);
}

}  // namespace
