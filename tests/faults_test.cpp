// Runs of the built binary on inputs that once crashed it, lost data or gave
// a wrong result, each beside what it must do now.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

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
        {{"-D", "DIR/D", "--overwrite", "DIR/in.dl", "DIR/D/r.csv"},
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
        {{"-F", "DIR/D", "-D", "DIR/./D/", "--write", "r", "DIR/in.dl"},
         2,
         "deduce: -D DIR/./D/ and -F DIR/D are one directory: the results written there would be loaded as input by "
         "the next run; write them to another directory\n" +
             usage},
        {{"-F", "DIR/D", "-D", "DIR/E", "--write", "all", "DIR/in.dl"},
         2,
         "deduce: -D DIR/E's file DIR/E/e.csv names the file DIR/D/e.csv of -F DIR/D; relation e's rows would be "
         "written over it\n"},
        {{"--print", "r", "DIR/in.dl", "DIR/in.dl"},
         2,
         "deduce: OUTPUT DIR/in.dl names the input; the result would be written over it\n" + usage},
        // What the run does not read may be written beside what it does.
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
        // E, another directory, holds a link to a file of D.
        ASSERT_EQ(mkdir(dir.file("E").c_str(), 0755), 0);
        ASSERT_EQ(symlink(dir.file("D/e.csv").c_str(), dir.file("E/e.csv").c_str()), 0);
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
    const RunResult r =
        runDeduce({"-W", "no-unknown-relation", "-", "-"},
                  "r(S)<-nosuch(_),S=sum W*2:{w(W)}\nq(S)<-S=sum W*2:{w(W)}\n\nw(a)\n9223372036854775807\n1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "deduce: <stdin>:2:13: warning: 1 derivation dropped: W*2 overflows 64 bits (W=9223372036854775807) "
              "[-Warithmetic]\n"
              "    2 | q(S)<-S=sum W*2:{w(W)}\n"
              "      |             ^~~\n"
              "deduce: 0 errors, 1 warning\n");
}

std::string gzipped(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Data files that were read short, read as something else, or passed over
// in silence are errors that say so; a -D file reads back as written.
TEST(Faults, DataFilesAreReadWholeOrRefused) {
    const std::string program = "r(X,Y)<-e(X,Y)\n\n";
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> files;
        std::vector<std::string> args;  // DIR stands for the directory
        int status;
        std::string err, out;
    };
    const std::vector<Case> cases = {
        {"bytes after the last gzip member",
         [](const TempDir& d) { writeFile(d.file("e.csv.gz"), gzipped("1,2\n") + "3,4\n"); },
         {"--load", "e=DIR/e.csv.gz", "--print", "r", "DIR/in.dl", "-"},
         1,
         "deduce: DIR/e.csv.gz: error: cannot read it: bytes that are not gzip-compressed follow the compressed "
         "data\ndeduce: 1 error, 0 warnings\n",
         ""},
        {"gzip members one after another",
         [](const TempDir& d) { writeFile(d.file("e.csv.gz"), gzipped("1,2\n") + gzipped("3,4\n")); },
         {"--load", "e=DIR/e.csv.gz", "--print", "r", "DIR/in.dl", "-"},
         0,
         "",
         "r(X,Y)\n1,2\n3,4\n\n"},
        {"a .gz file that is not gzip",
         [](const TempDir& d) { writeFile(d.file("e.csv.gz"), "1,2\n"); },
         {"--load", "e=DIR/e.csv.gz", "--print", "r", "DIR/in.dl", "-"},
         1,
         "deduce: DIR/e.csv.gz: error: cannot read it: not gzip-compressed, though its name ends in .gz\n"
         "deduce: 1 error, 0 warnings\n",
         ""},
        {"damaged compressed data",
         [](const TempDir& d) {
             std::string z = gzipped("1,2\n3,4\n");
             z[z.size() - 6] = static_cast<char>(z[z.size() - 6] ^ 0x55);  // the checksum
             writeFile(d.file("e.csv.gz"), z);
         },
         {"--load", "e=DIR/e.csv.gz", "--print", "r", "DIR/in.dl", "-"},
         1,
         "deduce: DIR/e.csv.gz: error: cannot read it: gzip: incorrect data check\ndeduce: 1 error, 0 warnings\n",
         ""},
        {"a directory where -F looks for a file",
         [](const TempDir& d) { ASSERT_EQ(mkdir(d.file("F/e.csv").c_str(), 0755), 0); },
         {"-F", "DIR/F", "--print", "r", "DIR/in.dl", "-"},
         1,
         "deduce: DIR/F/e.csv: error: is a directory, not a data file (-F)\ndeduce: 1 error, 0 warnings\n",
         ""},
        {"a dangling link where -F looks for a file",
         [](const TempDir& d) { ASSERT_EQ(symlink("nowhere.csv", d.file("F/e.csv").c_str()), 0); },
         {"-F", "DIR/F", "--print", "r", "DIR/in.dl", "-"},
         1,
         "deduce: DIR/F/e.csv: error: is a symbolic link to nothing (-F)\ndeduce: 1 error, 0 warnings\n",
         ""},
        {"a symbolic link loop where -F looks for a file",
         [](const TempDir& d) { ASSERT_EQ(symlink("e.csv", d.file("F/e.csv").c_str()), 0); },
         {"-F", "DIR/F", "--print", "r", "DIR/in.dl", "-"},
         1,
         "deduce: DIR/F/e.csv: error: cannot open it (-F): Too many levels of symbolic links\n"
         "deduce: 1 error, 0 warnings\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("F").c_str(), 0755), 0);
        writeFile(dir.file("in.dl"), program);
        c.files(dir);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(replaceAll(arg, "DIR", dir.path()));
        const RunResult r = runDeduce(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, replaceAll(c.err, "DIR", dir.path()));
        EXPECT_EQ(r.out, c.out);
    }
}

// A value or column name that begins with the bytes of a byte order mark,
// written first in a -D file, reads back with them.
TEST(Faults, LeadingByteOrderMarkBytesReadBack) {
    const std::string mark = "\xEF\xBB\xBF";
    for (const char* format : {"csv", "tsv"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        const std::string input = "r(X)<-e(X)\n\ne(" + mark + "a)\n'" + mark + "x'\n";
        writeFile(dir.file("in.dl"), input);
        ASSERT_EQ(mkdir(dir.file("D").c_str(), 0755), 0);
        RunResult r = runDeduce({"-D", dir.file("D"), "--write", "e", "--output-format", format, dir.file("in.dl")});
        ASSERT_EQ(r.status, 0) << r.err;
        writeFile(dir.file("q.dl"), "q(X)<-e(X)\n\n");
        const std::string file = dir.file(std::string("D/e.") + format);
        r = runDeduce({"--header", format == std::string("csv") ? "yes" : "no", "--load", "e=" + file, "--print", "e",
                       dir.file("q.dl"), "-"});
        ASSERT_EQ(r.status, 0) << r.err;
        // TSV has no header row: the columns are named c1, c2...
        EXPECT_EQ(r.out, (format == std::string("csv") ? "e(" + mark + "a)\n" : std::string("e(c1)\n")) + "'" + mark +
                             "x'\n\n");
    }
}

// One row repeated a hundred million times in a 2 MB gzip file: the repeats
// are dropped while loading (they were all kept until the sort: 1.6 GB).
TEST(Faults, RepeatedRowsOfAGzipBombAreDroppedWhileLoading) {
    TempDir dir;
    std::string rows;
    rows.reserve(400u << 20);
    while (rows.size() < (400u << 20)) rows += "1,2\n";
    writeFile(dir.file("e.csv.gz"), gzipped(rows));
    std::string().swap(rows);
    writeFile(dir.file("in.dl"), "r(X,Y)<-e(X,Y)\n\n");
    RunOptions options;
    options.binary = plainBinary();
    const RunResult r =
        runDeduce({"-j", "2", "--load", "e=" + dir.file("e.csv.gz"), "--print", "r", dir.file("in.dl"), "-"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "r(X,Y)\n1,2\n\n");
    // Room reserved for the rows the file's size promises is address space
    // only: what is held stays far below the 800 MB of the repeats.
    EXPECT_LT(r.peakKiB, 200u << 10);
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Terms nested past the limit are errors at the place where the limit is
// passed (they exhausted the call stack); terms up to it work. A minus before
// a minus or a parenthesis is arithmetic, not part of a literal.
TEST(Faults, DeepTermsAreErrorsAndMinusSignsArithmetic) {
    std::string sum = "X";
    for (int i = 1; i < 40000; ++i) sum += "+X";
    std::string fits = "X";
    for (int i = 1; i < 1000; ++i) fits += "+X";
    const std::string deep =
        "the term nests more than 1,000 levels of operators, parentheses and minus signs; compute "
        "it in steps (A=X+Y,B=A+Z)";
    struct Case {
        std::string name, term;
        int status;
        std::string rows;     // of r, when the run succeeds
        std::size_t column;   // of the error or warning, 0: none
        std::string warning;  // the warning's message, if any
    };
    const std::vector<Case> cases = {
        {"5,000 parentheses", repeated("(", 5000) + "X" + repeated(")", 5000), 1, "", 14 + 1000, ""},
        {"100,000 minus signs", repeated("-", 100000) + "X", 1, "", 14 + 1000, ""},
        {"a sum of 40,000 terms", sum, 1, "", 14 + 2 * 1000 - 1, ""},
        {"1,000 parentheses", repeated("(", 1000) + "X" + repeated(")", 1000), 0, "1\n", 0, ""},
        {"a sum of 1,000 terms", fits, 0, "1000\n", 0, ""},
        {"a negative literal", "-9223372036854775808+X", 0, "-9223372036854775807\n", 0, ""},
        {"a minus before a negative literal", "--9223372036854775808+X", 0, "", 14,
         "1 derivation dropped: --9223372036854775808 overflows 64 bits"},
        {"a minus before a parenthesis", "-(-9223372036854775808)+X", 0, "", 14,
         "1 derivation dropped: -(-9223372036854775808) overflows 64 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = "r(Y)<-e(X),Y=" + c.term + "\n\ne(a)\n1\n";
        const RunResult r = runDeduce({"--print", "r", "-", "-"}, input);
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 500);
        if (c.status == 0) {
            EXPECT_EQ(r.out, "r(Y)\n" + c.rows + "\n");
        }
        const std::string place = "<stdin>:1:" + std::to_string(c.column) + ": ";
        if (c.status != 0) {
            EXPECT_EQ(r.err.rfind("deduce: " + place + "error: comparison ", 0), 0u) << r.err.substr(0, 300);
            EXPECT_NE(r.err.find("\": " + deep + "\n"), std::string::npos) << r.err.substr(0, 500);
        } else if (!c.warning.empty()) {
            EXPECT_EQ(r.err.rfind("deduce: " + place + "warning: " + c.warning + " [-Warithmetic]\n", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// --print with -D and no OUTPUT had nowhere to print and was passed over.
TEST(Faults, PrintWithoutOutputIsAUsageError) {
    TempDir dir;
    writeFile(dir.file("in.dl"), "r(X)<-e(X)\n\ne(a)\n1\n");
    const RunResult r = runDeduce({"--print", "r", "-D", dir.path(), dir.file("in.dl")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "deduce: --print writes the relations it names to OUTPUT, which is missing after '" +
                         dir.file("in.dl") + "' ('-' for standard output)\nusage: deduce [OPTION]... INPUT OUTPUT\n");
    EXPECT_FALSE(fileExists(dir.file("r.csv")));
}

// The derivations of a rule with a correlated aggregate count the rows its
// braces' join yields for every group, not one per outer binding.
TEST(Faults, CorrelatedAggregatesCountTheirInnerJoins) {
    TempDir dir;
    std::ostringstream in;
    in << "c(X,N)<-a(X),N=count:{a(Y),Y<X}\n\na(x)\n";
    for (int i = 0; i < 200; ++i) in << i << "\n";
    writeFile(dir.file("in.dl"), in.str());
    const RunResult r = runDeduce({"--stats=" + dir.file("stats.json"), dir.file("in.dl"), dir.file("out.dl")});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json stats = nlohmann::json::parse(readFile(dir.file("stats.json")));
    // 200 rows of a outside, and for X the X rows of a below it inside.
    EXPECT_EQ(stats["rules"][0]["derivations"].get<std::uint64_t>(), 200u + 199u * 200u / 2);
}

// A sum past 64 bits, or over a string, is arithmetic that fails: the rule's
// derivations that read it are dropped with the warning (they vanished
// without a word). The total decides, not the partial sums, and a sum with
// floats in it is their exact sum rounded once, whatever the order.
TEST(Faults, SumsOutOfRangeFailAsArithmetic) {
    const std::string input =
        "c(S)<-S=sum V:{v(V)}\nd(X,S)<-k(X),S=sum V:{w(X,V)}\ne(S)<-S=sum V:{u(V)}\n"
        "f(S)<-S=sum V:{x(V)}\ng(S,T)<-S=sum V:{y(V)},T=sum V:{z(V)}\n\n"
        "v(a)\n9223372036854775807\n1\n\nk(a)\n1\n2\n\nw(a,b)\n1,9223372036854775807\n1,5\n2,3\n\nu(a)\n1\n'x'\n\n"
        "x(a)\n9223372036854775807\n10\n-20\n\ny(a)\n0.1\n0.2\n0.3\n\nz(a)\n1e100\n1\n-1e100\n";
    const RunResult r = runDeduce({"--print", "d", "--print", "f", "--print", "g", "-", "-"}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "d(X,S)\n2,3\n\nf(S)\n9223372036854775797\n\ng(S,T)\n0.6,1.0\n\n");
    EXPECT_EQ(r.err,
              "deduce: <stdin>:1:9: warning: 1 derivation dropped: sum V:{v(V)} overflows 64 bits [-Warithmetic]\n"
              "    1 | c(S)<-S=sum V:{v(V)}\n"
              "      |         ^~~~~~~~~~~~\n"
              "deduce: <stdin>:2:16: warning: 1 derivation dropped: sum V:{w(X,V)} overflows 64 bits (X=1) "
              "[-Warithmetic]\n"
              "    2 | d(X,S)<-k(X),S=sum V:{w(X,V)}\n"
              "      |                ^~~~~~~~~~~~~~\n"
              "deduce: <stdin>:3:9: warning: 1 derivation dropped: sum V:{u(V)} has a string operand [-Warithmetic]\n"
              "    3 | e(S)<-S=sum V:{u(V)}\n"
              "      |         ^~~~~~~~~~~~\n"
              "deduce: 0 errors, 3 warnings\n");
}

// Atoms in an aggregate's braces that share no variable are a cross product
// there too, warned about as in a body.
TEST(Faults, CrossProductsInsideBracesAreWarnedAbout) {
    const RunResult r = runDeduce({"-W", "no-singleton-variable", "-", "-"},
                                  "c(N)<-N=count:{p(X),q(Y)}\ne(N)<-N=count:{p(X),q(X)}\n\np(a)\n1\n\nq(a)\n1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "deduce: <stdin>:1:21: warning: atoms \"p(X)\" and \"q(Y)\" of the aggregate \"N=count:{p(X),q(Y)}\" "
              "share no variable, not even through other atoms, so its braces pair each row of one with every row of "
              "the other (a cross product) [-Wcross-product]\n"
              "    1 | c(N)<-N=count:{p(X),q(Y)}\n"
              "      |                     ^~~~\n"
              "deduce: 0 errors, 1 warning\n");
}

// A quote opens a string only where a term starts, and the string ends at
// the first later quote that a term could end at: 'it's', ''' (a lone quote)
// and 'O'Brien, Sam' are strings in comparisons, and X' is a variable.
TEST(Faults, QuotesInComparisonsAreReadAsStrings) {
    struct Case {
        std::string rule, head, rows;
    };
    const std::vector<Case> cases = {
        {"r(S)<-n(S),S='it's'", "r(S)", "'it's'\n"},
        {"r(S)<-n(S),S='''", "r(S)", "'''\n"},
        {"r(S)<-n(S),S!='O'Brien, Sam',S>'a'", "r(S)", "'it's'\n"},
        {"r(S)<-n(S),S<'j'", "r(S)", "'''\n'it's'\n"},
        {"r(X')<-m(X'),X'<6", "r(X')", "5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const RunResult r =
            runDeduce({"-W", "none", "--print", "r", "-", "-"}, c.rule + "\n\nn(a)\n'it's'\n'''\n1\n\nm(a)\n5\n7\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.head + "\n" + c.rows + "\n");
    }
}

// An atom in braces with fewer arguments than its relation has columns binds
// only those: rows that differ in the other columns are one binding, whether
// the relation is loaded or derived, the aggregate grouped or correlated, and
// whichever stratum reads the atom first.
TEST(Faults, ShortAtomsInBracesCountBindingsNotRows) {
    const std::string input =
        "h(M,N)<-M=count:{k(_)},N=count:{r(_)}\n"
        "k(N,X)<-N=count:{r(_)},r(X,_)\n"
        "n(N)<-N=count:{r(_)}\n"
        "s(S)<-S=sum X:{r(X)}\n"
        "c(X,N)<-q(X),N=count:{r(X)}\n"
        "m(X,N)<-q(X),N=count:{r(Y),Y<X}\n"
        "t(X,Y)<-r(X,Y)\n"
        "d(N)<-N=count:{t(_)}\n\n"
        "r(a,b)\n1,1\n1,2\n2,3\n\nq(x)\n1\n2\n3\n";
    struct Case {
        std::string relation, rows;
    };
    const std::vector<Case> cases = {
        {"n", "2\n"},   {"s", "3\n"}, {"c", "1,1\n2,1\n3,0\n"}, {"m", "1,0\n2,1\n3,2\n"}, {"k", "2,1\n2,2\n"},
        {"h", "1,2\n"}, {"d", "2\n"},
    };
    for (const std::string jobs : {"1", "3"}) {
        const RunResult r = runDeduce({"-W", "none", "-j", jobs, "-", "-"}, input);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const Case& c : cases) EXPECT_EQ(blockOf(r.out, c.relation), c.rows) << c.relation << " with -j " << jobs;
    }
}

}  // namespace
