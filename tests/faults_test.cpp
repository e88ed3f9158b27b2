// Runs of the built binary on inputs that once crashed it, lost data or gave
// a wrong result, each beside what it must do now.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/RunDeduce.h"

namespace {

// The rows of relation `name` in a whole output, one line each.
std::string blockOf(const std::string& output, const std::string& name) {
    // Every block follows an empty line; rule lines do not.
    const std::size_t at = output.find("\n\n" + name + "(");
    if (at == std::string::npos) return "<no block " + name + ">";
    const std::size_t start = output.find('\n', at + 2) + 1;
    const std::size_t end = output.find("\n\n", start - 1);
    return output.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// A recursive relation that grows past the point where its stratum's joins
// are planned again, in the stratum of a negated atom that probes an index
// of the same columns as a join step planned before.
TEST(Faults, ReplanningKeepsTheIndexesOfNegatedAtoms) {
    std::ostringstream in;
    in << "d(X)<-s(X)\nd(Y)<-d(X),n(X,Y)\nx(A)<-f(A,B),t(A,B)\nq(X)<-d(X),t(X,Y),!f(X,Y)\n\ns(a)\n0\n\nn(a,b)\n";
    for (int i = 0; i < 1100; ++i) in << i << ',' << i + 1 << '\n';
    in << "\nf(a,b)\n";
    for (int i = 0; i <= 1100; i += 2) in << i << ',' << i % 7 << '\n';
    in << "\nt(a,b)\n";
    for (int i = 0; i <= 1100; i += 3) in << i << ',' << i % 7 << '\n';
    // q: the multiples of three that f leaves out (the odd ones).
    std::ostringstream q;
    for (int i = 3; i <= 1100; i += 6) q << i << '\n';
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const RunResult r = runDeduce({"-j", jobs, "-", "-"}, in.str());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(blockOf(r.out, "q"), q.str());
    }
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every file a run reads, whatever path leads there, is refused as a file it
// writes, before anything is read or written; so is one file written twice.
TEST(Faults, NoRunWritesOverAFileItReads) {
    const std::string usage = "usage: deduce [OPTION]... INPUT OUTPUT\n";
    const std::string program = "r(X)<-e(X)\n\n";
    struct Case {
        std::vector<std::string> args;  // DIR stands for the test's directory
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-D", "DIR/D", "DIR/in.dl", "DIR/D/r.csv"},
         2,
         "deduce: -D DIR/D's file DIR/D/r.csv names OUTPUT; relation r's rows would be written over the result\n"},
        {{"-D", "DIR/D", "DIR/D/r.csv"},
         2,
         "deduce: -D DIR/D's file DIR/D/r.csv names the input; relation r's rows would be written over it\n"},
        {{"-D", "DIR/D/", "DIR/link.dl"},
         2,
         "deduce: -D DIR/D/'s file DIR/D/r.csv names the input; relation r's rows would be written over it\n"},
        {{"--load", "e=DIR/data.csv", "DIR/in.dl", "DIR/data.csv"},
         2,
         "deduce: OUTPUT DIR/data.csv names the file of --load e=DIR/data.csv; the result would be written over "
         "it\n" +
             usage},
        {{"--load", "e=DIR/data.csv", "--stats=DIR/./data.csv", "DIR/in.dl", "DIR/out.dl"},
         2,
         "deduce: --stats=DIR/./data.csv names the file of --load e=DIR/data.csv; the report would be written over "
         "it\n" +
             usage},
        {{"--load", "e=DIR/D/r.csv", "-D", "DIR/D", "DIR/in.dl"},
         2,
         "deduce: -D DIR/D's file DIR/D/r.csv names the file of --load e=DIR/D/r.csv; relation r's rows would be "
         "written over it\n"},
        {{"-F", "DIR/D", "-D", "DIR/D", "DIR/in.dl"},
         2,
         "deduce: -D DIR/D's file DIR/D/e.csv names the file DIR/D/e.csv of -F DIR/D; relation e's rows would be "
         "written over it\n"},
        {{"--print", "r", "DIR/in.dl", "DIR/in.dl"},
         2,
         "deduce: OUTPUT DIR/in.dl names the input; the result would be written over it\n" + usage},
        // What the run does not read may be written beside what it does.
        {{"-F", "DIR/D", "-D", "DIR/D", "--write", "r", "DIR/in.dl"}, 0, ""},
        {{"--load", "e=DIR/data.csv", "-D", "DIR/D", "--write", "r", "DIR/in.dl", "DIR/in.dl"}, 0, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("D").c_str(), 0755), 0);
        // D/r.csv doubles as a program for the cases that read it as INPUT.
        const std::string inD = program + "e(a)\n1\n";
        writeFile(dir.file("in.dl"), program);
        writeFile(dir.file("D/r.csv"), inD);
        writeFile(dir.file("D/e.csv"), "1\n2\n");
        writeFile(dir.file("data.csv"), "1\n2\n");
        ASSERT_EQ(symlink(dir.file("D/r.csv").c_str(), dir.file("link.dl").c_str()), 0);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(replaceAll(arg, "DIR", dir.path()));
        const RunResult r = runDeduce(args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, replaceAll(c.err, "DIR", dir.path()));
        // Every file read is as it was.
        EXPECT_EQ(readFile(dir.file("D/e.csv")), "1\n2\n");
        EXPECT_EQ(readFile(dir.file("data.csv")), "1\n2\n");
        if (c.status != 0) {
            EXPECT_EQ(readFile(dir.file("in.dl")), program);
            EXPECT_EQ(readFile(dir.file("D/r.csv")), inD);
        }
    }
}

// Ten thousand strata in a chain, each negating the one before: memory in
// proportion to the program (each stratum once sized a table to every
// relation: 3.1 GB), checked as a limit on the address space.
TEST(Faults, ManyStrataNeedMemoryInProportion) {
    std::ostringstream in;
    const int strata = 10000;
    for (int i = 1; i <= strata; ++i) in << "s" << i << "(X)<-b(X),!s" << i - 1 << "(X)\n";
    in << "\nb(a)\n1\n2\n\ns0(a)\n1\n";
    RunOptions options;
    options.binary = plainBinary();
    options.addressSpaceLimit = 400ul << 20;
    options.stdinText = in.str();
    const RunResult r = runDeduce({"-j", "1", "--print", "s10000", "-", "-"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    // s_i holds 2 when i is odd, 1 when it is even.
    EXPECT_EQ(r.out, "s10000(X)\n1\n\n");
}

// A rule that can match nothing (its atom names no relation) is never
// applied, so the arithmetic of its aggregate is not reported either: one
// warning, the other rule's, in one process as on several ranks.
TEST(Faults, ARuleThatNeverAppliesDropsNothing) {
    const RunResult r = runDeduce({"-W", "no-unknown-relation", "-", "-"},
                                  "r(S)<-nosuch(_),S=sum W*2:{w(W)}\nq(S)<-S=sum W*2:{w(W)}\n\nw(a)\n2147483647\n1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "deduce: <stdin>:2:13: warning: 1 derivation dropped: W*2 overflows 32 bits (W=2147483647) "
              "[-Warithmetic]\n"
              "    2 | q(S)<-S=sum W*2:{w(W)}\n"
              "      |             ^~~\n"
              "deduce: 0 errors, 1 warning\n");
}

}  // namespace
