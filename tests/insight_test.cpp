// Seeing inside a run: progress on standard error (in-process and under a
// pseudo-terminal), the --stats report, --explain trees, and their option
// errors. None of them may change the output file or the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/Progress.h"
#include "support/ExplainCheck.h"
#include "support/RunDeduce.h"

namespace {

using nlohmann::json;

const std::string kUsage = "usage: deduce [OPTION]... INPUT OUTPUT\n";

std::string example() { return readFile(std::string(DEDUCE_TEST_DATA) + "/../examples/paths.dl"); }

// The output of a run without any of the options.
std::string plainOutput(const std::string& input) {
    TempDir dir;
    writeFile(dir.file("in"), input);
    EXPECT_EQ(runDeduce({dir.file("in"), dir.file("out")}).status, 0);
    return readFile(dir.file("out"));
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

bool hasControlCharacters(const std::string& text) {
    for (const char c : text)
        if (c != '\n' && static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

// The phase named by each line "deduce: PHASE[ round N]: ...".
std::vector<std::string> phasesOf(const std::string& err) {
    std::vector<std::string> phases;
    for (const std::string& line : linesOf(err)) {
        EXPECT_EQ(line.rfind("deduce: ", 0), 0u) << line;
        const std::string rest = line.substr(8);
        std::string phase = rest.substr(0, rest.find_first_of(" :"));
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    return phases;
}

// A chain of n edges as input on standard input, split so that the first
// part holds the rules, the header and the first `firstRows` rows.
std::pair<std::string, std::string> chainInput(int firstRows, int rows) {
    std::string first = "path(X,Y)<-edge(X,Y)\n\nedge(a,b)\n", rest;
    for (int i = 0; i < rows; ++i)
        (i < firstRows ? first : rest) += std::to_string(i) + "," + std::to_string(i + 1) + "\n";
    return {first, rest};
}

TEST(Progress, ReporterWritesALineForEveryPhaseInOrder) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ProgressCounters counters;
    const std::vector<Phase> phases = {Phase::Reading, Phase::Checking, Phase::Sorting, Phase::Evaluating,
                                       Phase::Sorting, Phase::Writing,  Phase::Done};
    {
        ProgressReporter reporter(counters, fds[1], ProgressReporter::Style::Lines);
        for (const Phase phase : phases) {
            counters.phase.store(static_cast<int>(phase), std::memory_order_relaxed);
            reporter.phaseChanged(phase);
            // What the working thread publishes while the reporter samples it.
            for (int i = 0; i < 1000; ++i) {
                counters.rowsRead.fetch_add(1, std::memory_order_relaxed);
                counters.rowsDerived.fetch_add(2, std::memory_order_relaxed);
                counters.round.store(static_cast<std::uint64_t>(i), std::memory_order_relaxed);
            }
        }
    }
    close(fds[1]);
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    EXPECT_FALSE(hasControlCharacters(err)) << err;
    const std::vector<std::string> expected = {"reading", "checking", "sorting", "evaluating",
                                               "sorting", "writing",  "done"};
    EXPECT_EQ(phasesOf(err), expected) << err;
}

// --progress writes plain lines wherever standard error goes; --quiet wins.
TEST(Progress, PlainLinesOnRequestAndNothingWhenQuiet) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    const RunResult r = runDeduce({"--progress", dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(hasControlCharacters(r.err)) << r.err;
    const std::vector<std::string> expected = {"reading", "checking", "sorting", "evaluating",
                                               "sorting", "writing",  "done"};
    EXPECT_EQ(phasesOf(r.err), expected) << r.err;
    EXPECT_NE(r.err.find("deduce: done: 4 rows read, 14 rows derived"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir.file("out")), plainOutput(example()));

    const RunResult quiet = runDeduce({"--progress", "--quiet", dir.file("in"), dir.file("out")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// On a terminal, a run that lasts (here: one that waits for its input) gets
// one status line redrawn in place, cleared at the end; with --progress the
// terminal gets plain lines instead.
TEST(Progress, TerminalGetsOneLineRedrawnAndClearedAtTheEnd) {
    TempDir dir;
    const auto [first, rest] = chainInput(10000, 12000);
    const std::string expected = plainOutput(first + rest);

    const RunResult r = runDeduceOnTerminal({"-", dir.file("out")}, first, "rows read", rest);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("out")), expected);
    EXPECT_NE(r.err.find("\rdeduce: reading: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
    ASSERT_GE(r.err.size(), 4u);
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\x1b[K") << "the status line is not cleared";

    const RunResult lines = runDeduceOnTerminal({"--progress", "-", dir.file("out")}, first, "deduce: reading", rest);
    ASSERT_EQ(lines.status, 0) << lines.err;
    EXPECT_FALSE(hasControlCharacters(lines.err)) << lines.err;
    EXPECT_EQ(phasesOf(lines.err).back(), "done");
    EXPECT_EQ(readFile(dir.file("out")), expected);

    // A terminal one column wide has no room for the line: it stays empty
    // rather than wrapping into dozens of rows at every redraw.
    const RunResult narrow = runDeduceOnTerminal({"-", dir.file("out")}, first, "\x1b[K", rest, 1);
    ASSERT_EQ(narrow.status, 0) << narrow.err;
    EXPECT_EQ(narrow.err.find("deduce"), std::string::npos) << narrow.err;
    EXPECT_EQ(readFile(dir.file("out")), expected);

    // In 40 columns each line gives up whole parts: the longest that fit.
    const RunResult forty = runDeduceOnTerminal({"-", dir.file("out")}, first, "rows read", rest, 40);
    ASSERT_EQ(forty.status, 0) << forty.err;
    std::size_t drawn = 0;
    for (std::size_t at = forty.err.find('\r'); at != std::string::npos; at = forty.err.find('\r', at + 1)) {
        const std::string text = forty.err.substr(at + 1, forty.err.find("\x1b[K", at) - at - 1);
        if (text.empty()) continue;
        ++drawn;
        EXPECT_LE(text.size(), 39u) << text;
        EXPECT_TRUE(text.starts_with("deduce: reading: ") || text.starts_with("reading: ")) << text;
        EXPECT_TRUE(text.ends_with(" rows read") || text.ends_with(" rows/s") || text.ends_with(" MiB")) << text;
    }
    EXPECT_GT(drawn, 0u) << forty.err;
}

TEST(Stats, JsonReportHasEveryFigure) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    const RunResult r = runDeduce({dir.file("in"), dir.file("out"), "--stats=" + dir.file("stats.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir.file("out")), plainOutput(example()));
    const json stats = json::parse(readFile(dir.file("stats.json")));

    struct RelationCase {
        std::string name;
        std::size_t loaded, derived;
    };
    const std::vector<RelationCase> relations = {{"edge", 4, 0}, {"path", 0, 10}, {"far", 0, 4}};
    ASSERT_EQ(stats.at("relations").size(), relations.size());
    for (std::size_t i = 0; i < relations.size(); ++i) {
        const json& r = stats["relations"][i];
        EXPECT_EQ(r.at("name"), relations[i].name);
        EXPECT_EQ(r.at("rows_loaded"), relations[i].loaded);
        EXPECT_EQ(r.at("rows_derived"), relations[i].derived);
        EXPECT_GT(r.at("bytes_held").get<std::size_t>(), 0u);
    }

    // Rows added per rule add up to the rows derived; every derivation tried
    // counts, repeats included.
    struct RuleCase {
        std::size_t line, added, rounds;
    };
    const std::vector<RuleCase> rules = {{1, 4, 1}, {2, 6, 3}, {3, 4, 3}};
    ASSERT_EQ(stats.at("rules").size(), rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const json& rule = stats["rules"][i];
        EXPECT_EQ(rule.at("line"), rules[i].line);
        EXPECT_EQ(rule.at("rows_added"), rules[i].added);
        EXPECT_EQ(rule.at("rounds_adding_rows"), rules[i].rounds);
        EXPECT_GE(rule.at("derivations").get<std::size_t>(), rules[i].added);
        EXPECT_GE(rule.at("seconds").get<double>(), 0.0);
        EXPECT_FALSE(rule.at("never_applied").get<bool>());
    }
    // The recursive rule: a variant reading path's new rows, where edge is
    // looked up by its first column, bound by path; a first-round variant
    // only where path has rows to start from.
    const json& recursive = stats["rules"][1]["variants"];
    ASSERT_FALSE(recursive.empty());
    EXPECT_EQ(recursive.back().at("new_rows_of"), 0);
    EXPECT_EQ(recursive.back()["steps"][0].at("rows"), "new");
    for (const json& variant : recursive) {
        ASSERT_EQ(variant.at("steps").size(), 2u);
        EXPECT_EQ(variant["steps"][0].at("atom"), "path(X,Y)");
        EXPECT_EQ(variant["steps"][1].at("atom"), "edge(Y,Z)");
        EXPECT_EQ(variant["steps"][1].at("lookup_columns"), json::array({0}));
        EXPECT_EQ(variant["steps"][1].at("lookup_arguments"), json::array({"Y"}));
    }
    // Both comparisons of line 3 are checked where path binds their variables.
    for (const json& variant : stats["rules"][2]["variants"])
        EXPECT_EQ(variant["steps"][0].at("checks"), json::array({"X<3", "Y>=4"}));

    EXPECT_EQ(stats.at("rounds"), 6);
    for (const char* phase : {"reading", "checking", "sorting", "evaluating", "writing", "total"})
        EXPECT_GE(stats.at("seconds").at(phase).get<double>(), 0.0) << phase;
    EXPECT_GT(stats.at("peak_memory_bytes").get<std::uint64_t>(), 0u);
}

// Each step says which rows it reads: a later round's variant reads one
// atom's new rows, the atoms written before it their older rows where the
// stratum grows their relation, and all rows of a relation it does not grow
// (a loaded one: its older rows are all of them).
TEST(Stats, StepsSayWhichRowsTheyRead) {
    TempDir dir;
    writeFile(dir.file("in"),
              "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),path(Y,Z)\nq(X,Z)<-edge(X,Y),path(Y,Z),edge(Z,_)\n\n"
              "edge(a,b)\n1,2\n2,3\n3,4\n4,5\n");
    const RunResult r = runDeduce({"--stats=" + dir.file("stats.json"), "--stats", dir.file("in"), dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    const json stats = json::parse(readFile(dir.file("stats.json")));
    struct Case {
        std::size_t rule;
        int newRowsOf;
        std::vector<std::pair<std::string, std::string>> steps;  // atom, rows
    };
    const std::vector<Case> cases = {
        {1, 0, {{"path(X,Y)", "new"}, {"path(Y,Z)", "all"}}},
        {1, 1, {{"path(Y,Z)", "new"}, {"path(X,Y)", "older"}}},
        {2, 1, {{"path(Y,Z)", "new"}, {"edge(X,Y)", "all"}, {"edge(Z,_)", "all"}}},
    };
    for (const Case& c : cases) {
        const json* found = nullptr;
        for (const json& variant : stats["rules"][c.rule]["variants"])
            if (variant.at("new_rows_of") == c.newRowsOf) found = &variant;
        ASSERT_NE(found, nullptr) << c.rule << " " << c.newRowsOf;
        std::vector<std::pair<std::string, std::string>> steps;
        for (const json& step : found->at("steps")) steps.emplace_back(step.at("atom"), step.at("rows"));
        EXPECT_EQ(steps, c.steps) << c.rule << " " << c.newRowsOf;
    }
    EXPECT_NE(r.err.find("; edge(X,Y) all rows looked up by Y"), std::string::npos) << r.err;
}

// A later round whose new rows are many beside what the other atoms yield
// looks them up after scanning the small relation, through indexes other
// variants keep anyway: out's variant for big's new rows reads small, then
// mid by W, then big's new rows by P (about 2 rows a round instead of 50
// times 200), and derives the same rows.
TEST(Stats, ManyNewRowsAreLookedUpAfterTheSmallRelations) {
    TempDir dir;
    std::string input =
        "big(P,O)<-seed(P,O)\nbig(P,O)<-big(P,Q),next(Q,O)\ntick(W)<-small(_,W)\nprobe(P)<-tick(W),mid(W,P)\n"
        "pair(O,R)<-big(P,O),big(P,R)\nout(V,O)<-small(V,W),mid(W,P),big(P,O)\n\nseed(p,o)\n";
    for (int p = 1; p <= 50; ++p) input += std::to_string(p) + ",1\n";
    input += "\nnext(q,o)\n";
    for (int o = 1; o <= 30; ++o) input += std::to_string(o) + "," + std::to_string(o + 1) + "\n";
    input += "\nmid(w,p)\n";
    for (int w = 1; w <= 200; ++w)
        for (int p = 1; p <= 50; ++p) input += std::to_string(w) + "," + std::to_string(p) + "\n";
    input += "\nsmall(v,w)\n1,1\n2,2\n";
    writeFile(dir.file("in"), input);
    const RunResult r = runDeduce({"--stats=" + dir.file("stats.json"), dir.file("in"), dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    const json stats = json::parse(readFile(dir.file("stats.json")));
    const json& out = stats["rules"][5];
    ASSERT_EQ(out.at("variants").size(), 1u);
    std::vector<std::pair<std::string, std::string>> steps;
    for (const json& step : out["variants"][0].at("steps")) steps.emplace_back(step.at("atom"), step.at("rows"));
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::string>>{
                         {"small(V,W)", "all"}, {"mid(W,P)", "all"}, {"big(P,O)", "new"}}));
    EXPECT_LT(out.at("derivations").get<std::uint64_t>(), 20000u);
    // Every (V,O) with V in small and O reached along next: 2 times 31.
    EXPECT_EQ(out.at("rows_added"), 62);
}

// Text that is not UTF-8 is written as {"hex": ...}; other text as it is.
TEST(Stats, TextThatIsNotUtf8IsWrittenAsHex) {
    TempDir dir;
    const std::string input = "caf\xc3\xa9(X)<-r\xff(X)\n\nr\xff(a)\n'\xfe'\n";
    writeFile(dir.file("in"), input);
    const RunResult r = runDeduce({dir.file("in"), dir.file("out"), "--stats=" + dir.file("stats.json"),
                                   "--explain-format=json", "--explain", "caf\xc3\xa9(_)"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json stats = json::parse(readFile(dir.file("stats.json")));
    EXPECT_EQ(stats["relations"][0].at("name"), json({{"hex", "72ff"}}));
    EXPECT_EQ(stats["relations"][1].at("name"), "caf\xc3\xa9");
    EXPECT_EQ(stats["rules"][0].at("text"), json({{"hex",
                                                   "636166c3a9285829"
                                                   "3c2d72ff285829"}}));
    const json explained = json::parse(r.out);
    EXPECT_EQ(explained["explanations"][0]["trees"][0]["values"][0], json({{"hex", "fe"}}));
    EXPECT_EQ(checkExplanations(input, r.out), "");
}

TEST(Stats, ReadableReportGoesToStandardError) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    const RunResult r = runDeduce({"--stats", dir.file("in"), dir.file("out")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir.file("out")), plainOutput(example()));
    for (const char* part :
         {"rows loaded", "rule at line 2: path(X,Z)<-path(X,Y),edge(Y,Z)", "added 6 rows in 3 rounds",
          "edge(Y,Z) all rows looked up by Y", "path(X,Y) new rows scanned, checking X<3, Y>=4",
          "6 rounds; seconds: reading", "peak memory"})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
}

// --stats and --stats=FILE are two reports, in either order.
TEST(Stats, ReadableReportAndJsonFileTogether) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    for (const bool readableFirst : {true, false}) {
        const std::string statsFile = "--stats=" + dir.file("stats.json");
        const RunResult r = runDeduce({readableFirst ? "--stats" : statsFile.c_str(),
                                       readableFirst ? statsFile.c_str() : "--stats", dir.file("in"), dir.file("out")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("added 6 rows in 3 rounds"), std::string::npos) << r.err;
        EXPECT_EQ(json::parse(readFile(dir.file("stats.json")))["rounds"], 6) << readableFirst;
        std::remove(dir.file("stats.json").c_str());
    }
}

// The report is never written over the input or the output, however the
// path reaches them; a directory is refused before the run.
TEST(Stats, ReportCannotTakeThePlaceOfInputOrOutput) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    writeFile(dir.file("out"), "old(x)\n");
    ASSERT_EQ(link(dir.file("in").c_str(), dir.file("hard-in").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("out").c_str(), dir.file("link-out").c_str()), 0);
    const std::string in = dir.file("in"), out = dir.file("out");
    struct Case {
        std::string stats, output;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {in, out, 2, "deduce: --stats=" + in + " names the input; the report would be written over it\n" + kUsage},
        {dir.file("hard-in"), out, 2,
         "deduce: --stats=" + dir.file("hard-in") + " names the input; the report would be written over it\n" + kUsage},
        {out, out, 2,
         "deduce: --stats=" + out + " names OUTPUT; the report would be written over the result\n" + kUsage},
        {dir.file("link-out"), out, 2,
         "deduce: --stats=" + dir.file("link-out") + " names OUTPUT; the report would be written over the result\n" +
             kUsage},
        // OUTPUT does not exist yet: the same path, written differently.
        {dir.path() + "/./new", dir.file("new"), 2,
         "deduce: --stats=" + dir.path() + "/./new names OUTPUT; the report would be written over the result\n" +
             kUsage},
        {"-", "-", 2, "deduce: --stats=- writes to standard output, which OUTPUT is already\n" + kUsage},
        {dir.path(), out, 1, "deduce: cannot write " + dir.path() + ": it is a directory\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = runDeduce({"--stats=" + c.stats, in, c.output});
        EXPECT_EQ(r.status, c.status) << c.stats;
        EXPECT_EQ(r.err, c.err) << c.stats;
        EXPECT_EQ(r.out, "") << c.stats;
        EXPECT_EQ(readFile(in), example()) << c.stats;
        EXPECT_EQ(readFile(out), "old(x)\n") << c.stats;
        EXPECT_FALSE(fileExists(dir.file("new"))) << c.stats;
    }
}

// "-" is standard output; a report that cannot be written after the output
// was is a failure that says the output was written.
TEST(Stats, ReportToStandardOutputOrAFailingDevice) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    const RunResult toStdout = runDeduce({"--stats=-", dir.file("in"), dir.file("out")});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(json::parse(toStdout.out).at("relations").size(), 3u) << toStdout.out;
    EXPECT_EQ(readFile(dir.file("out")), plainOutput(example()));

    if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const RunResult full = runDeduce({"--stats=/dev/full", dir.file("in"), dir.file("out2")});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err,
              "deduce: cannot write /dev/full: No space left on device (" + dir.file("out2") + " was written)\n");
    EXPECT_EQ(readFile(dir.file("out2")), plainOutput(example()));
}

TEST(Explain, TreeOfAPathRow) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    const RunResult r = runDeduce({dir.file("in"), dir.file("out"), "--explain", "path(1,3)"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "path(1,3): 1 row holds\n"
              "  path(1,3)  round 2, rule at line 2: path(X,Z)<-path(X,Y),edge(Y,Z)  with X=1, Y=2, Z=3\n"
              "    path(1,2)  round 1, rule at line 1: path(X,Y)<-edge(X,Y)  with X=1, Y=2\n"
              "      edge(1,2)  loaded\n"
              "    edge(2,3)  loaded\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir.file("out")), plainOutput(example()));
}

// An aggregate's group is shown in the order of its slots: the variables of
// the braces' atoms, then of their negated atoms, then of their comparisons,
// however the braces are written (here the comparison on A comes before the
// negated atom on B, and neither order is the alphabetical one).
TEST(Explain, AnAggregatesGroupComesInTheOrderOfItsSlots) {
    TempDir dir;
    const std::string input =
        "r(A,B,N)<-e(A,B),N=count:{f(Z,_),Z<A,!g(B)}\n\ne(a,b)\n3,1\n3,2\n\nf(a,b)\n1,1\n2,2\n5,5\n\ng(a)\n2\n";
    writeFile(dir.file("in"), input);
    const RunResult r = runDeduce({dir.file("in"), dir.file("out"), "--explain", "r(3,_,_)"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "r(3,_,_): 2 rows hold\n"
              "  r(3,1,2)  round 1, rule at line 1: r(A,B,N)<-e(A,B),N=count:{f(Z,_),Z<A,!g(B)}  with A=3, B=1, N=2\n"
              "    N=count:{f(Z,_),Z<A,!g(B)}  N=2, over 2 bindings with B=1, A=3\n"
              "    e(3,1)  loaded\n"
              "  r(3,2,0)  round 1, rule at line 1: r(A,B,N)<-e(A,B),N=count:{f(Z,_),Z<A,!g(B)}  with A=3, B=2, N=0\n"
              "    N=count:{f(Z,_),Z<A,!g(B)}  N=0, over 0 bindings with B=2, A=3\n"
              "    e(3,2)  loaded\n");
    EXPECT_EQ(r.err, "");
}

// Names and rule text reach the readable report, which goes to a terminal,
// with their control bytes escaped (a name could otherwise set the terminal's
// title); explanations to a pipe keep values as they are, since they are data.
TEST(Stats, ControlBytesFromTheInputAreEscapedInTheReport) {
    TempDir dir;
    writeFile(dir.file("in"), "q\x1b]0;pwned\x07(X)<-e(X)\n\ne(a)\n'\x1b[2J'\n");
    const RunResult r = runDeduce({"--stats", "--explain", "e(_)", dir.file("in"), dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  q\\x1b]0;pwned\\x07 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rule at line 1: q\\x1b]0;pwned\\x07(X)<-e(X)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("e('\x1b[2J')  loaded\n"), std::string::npos) << r.out;
}

// reach(N) derived in round N of a chain of N edges from 0.
std::string reachChain(std::size_t depth) {
    std::string input = "reach(Y)<-reach(X),edge(X,Y)\n\nreach(a)\n0\n\nedge(a,b)\n";
    for (std::size_t i = 0; i < depth; ++i) input += std::to_string(i) + "," + std::to_string(i + 1) + "\n";
    return input;
}

// A derivation 100,000 rounds deep: explained without a call per level (the
// search and the printing used to recurse, and overflowed the stack), with
// text that grows with the number of rows, not with the square of the depth.
TEST(Explain, DeepDerivationsNeedNoDeepCallStackAndLinearText) {
    constexpr std::size_t kDepth = 100000;
    TempDir dir;
    writeFile(dir.file("in"), reachChain(kDepth));
    RunOptions options;
    options.binary = plainBinary();  // the depth, not the sanitizers' larger frames, is what is tested
    const std::string query = "reach(" + std::to_string(kDepth) + ")";

    const RunResult text = runDeduce({"-j", "1", dir.file("in"), dir.file("out"), "--explain", query}, options);
    ASSERT_EQ(text.status, 0) << text.err;
    // A line per reach row and per edge row, and the query's own.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), static_cast<long>(2 * kDepth + 2));
    EXPECT_LT(text.out.size(), 250 * (2 * kDepth + 2)) << "lines no longer than about 250 bytes";
    EXPECT_NE(text.out.find("[depth " + std::to_string(kDepth) + "] reach(0)  loaded\n"), std::string::npos);

    const RunResult asJson =
        runDeduce({"-j", "1", dir.file("in"), dir.file("out"), "--explain-format=json", "--explain", query}, options);
    ASSERT_EQ(asJson.status, 0) << asJson.err;
    const json doc = json::parse(asJson.out);
    // Down the chain of reach rows, each used by the one above it.
    const json* node = &doc.at("explanations").at(0).at("trees").at(0);
    std::size_t reachRows = 1;
    while (node->contains("uses")) {
        node = &node->at("uses").at(0);
        ++reachRows;
    }
    EXPECT_EQ(reachRows, kDepth + 1);
    EXPECT_EQ(node->at("row"), "reach(0)");
    EXPECT_EQ(node->at("round"), 0);
}

// Running out of memory while explaining is reported as that, not as a
// failure of the evaluation, which fits in the same limit.
TEST(Explain, OutOfMemoryWhileExplainingNamesThatStage) {
    constexpr std::size_t kDepth = 100000;
    TempDir dir;
    writeFile(dir.file("in"), reachChain(kDepth));
    RunOptions options;
    options.binary = plainBinary();
    options.addressSpaceLimit = 48ul << 20;
    const RunResult plain = runDeduce({"-j", "1", dir.file("in"), dir.file("out")}, options);
    ASSERT_EQ(plain.status, 0) << "the evaluation alone must fit: " << plain.err;
    const RunResult r = runDeduce(
        {"-j", "1", "--explain", "reach(" + std::to_string(kDepth) + ")", dir.file("in"), dir.file("out2")}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "deduce: " + dir.file("in") + ": out of memory while explaining rows (--explain)\n");
    EXPECT_FALSE(fileExists(dir.file("out2")));
}

// Every tree of the example is valid, and the counts are those of the output.
TEST(Explain, EveryRowOfTheExampleHasAValidTree) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    struct Case {
        std::string query;
        std::size_t matched;
    };
    const std::vector<Case> cases = {{"path(_,_)", 10}, {"far(_,_)", 4},  {"path(1,5)", 1},
                                     {"path(5,1)", 0},  {"edge(_,3)", 1}, {"far(2,_)", 2}};
    std::vector<std::string> args = {dir.file("in"), dir.file("out"), "--explain-format=json"};
    for (const Case& c : cases) args.insert(args.end(), {"--explain", c.query});
    const RunResult r = runDeduce(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(checkExplanations(example(), r.out), "") << r.out;
    const json doc = json::parse(r.out);
    ASSERT_EQ(doc.at("explanations").size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const json& e = doc["explanations"][i];
        EXPECT_EQ(e.at("query"), cases[i].query);
        EXPECT_EQ(e.at("matched"), cases[i].matched);
        EXPECT_EQ(e.at("trees").size(), cases[i].matched);
    }
}

TEST(Explain, RowUsedTwiceIsReferredToAndWildcardsStopAtTen) {
    TempDir dir;
    std::string input = "a(X)<-c(X)\nb(X)<-c(X)\nr(X)<-a(X),b(X)\n\nc(v)\n7\n\ne(x,y)\n";
    for (int i = 0; i < 12; ++i) input += std::to_string(i) + ",0\n";
    writeFile(dir.file("in"), input);
    const RunResult json_ = runDeduce(
        {dir.file("in"), dir.file("out"), "--explain-format=json", "--explain", "r(7)", "--explain", "e(_,0)"});
    ASSERT_EQ(json_.status, 0) << json_.err;
    EXPECT_EQ(checkExplanations(input, json_.out), "") << json_.out;
    const json doc = json::parse(json_.out);
    const json& uses = doc["explanations"][0]["trees"][0]["uses"];
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[1]["uses"][0].at("explained_above"), true) << "c(7) is explained under a(7) already";
    EXPECT_EQ(doc["explanations"][1].at("matched"), 12);
    EXPECT_EQ(doc["explanations"][1].at("explained"), 10);

    const RunResult text = runDeduce({dir.file("in"), dir.file("out"), "--explain", "r(7)", "--explain", "e(_,0)"});
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("    c(7)  (explained above)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("e(_,0): 12 rows hold, the first 10 explained\n  e(0,0)  loaded\n  e(1,0)  loaded\n"),
              std::string::npos)
        << text.out;
}

// What the negated atoms and aggregates of a derivation found, on the binding
// the tree shows: a negated atom with every argument bound, one with a
// wildcard, one over a relation with no rows; an aggregate whose result the
// head gives, one whose result a body atom binds first, one whose group
// comes from outside its braces (joined per group); and an assignment to a
// head variable, which records nothing.
TEST(Explain, NegatedAtomsAndAggregatesTellWhatTheyFound) {
    TempDir dir;
    const std::string input =
        "far(X,Y)<-node(X),node(Y),X<Y,!edge(X,Y),!edge(_,X)\n"
        "deg(X,N)<-node(X),N=count:{edge(X,_)}\n"
        "low(X,M)<-edge(X,M),M=min W:{edge(X,W)}\n"
        "below(X,N)<-node(X),N=count:{node(Y),Y<X}\n"
        "next(X,Y)<-node(X),Y=X+1,node(Y)\n"
        "quiet(X)<-node(X),!alarm(_)\n"
        "\nnode(x)\n1\n2\n3\n4\n\nedge(a,b)\n1,2\n1,3\n2,3\n3,4\n\nalarm(x)\n";
    writeFile(dir.file("in"), input);
    const std::vector<std::string> queries = {"--explain", "far(_,_)",  "--explain", "deg(4,_)",
                                              "--explain", "low(1,_)",  "--explain", "below(3,_)",
                                              "--explain", "next(2,3)", "--explain", "quiet(1)"};
    std::vector<std::string> args = {dir.file("in"), dir.file("out")};
    args.insert(args.end(), queries.begin(), queries.end());
    const RunResult text = runDeduce(args);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(
        text.out,
        "far(_,_): 1 row holds\n"
        "  far(1,4)  round 1, rule at line 1: far(X,Y)<-node(X),node(Y),X<Y,!edge(X,Y),!edge(_,X)  with X=1, Y=4\n"
        "    !edge(1,4)  holds: no row of edge matches\n"
        "    !edge(_,1)  holds: no row of edge matches\n"
        "    node(1)  loaded\n"
        "    node(4)  loaded\n"
        "\n"
        "deg(4,_): 1 row holds\n"
        "  deg(4,0)  round 1, rule at line 2: deg(X,N)<-node(X),N=count:{edge(X,_)}  with X=4, N=0\n"
        "    N=count:{edge(X,_)}  N=0, over 0 bindings with X=4\n"
        "    node(4)  loaded\n"
        "\n"
        "low(1,_): 1 row holds\n"
        "  low(1,2)  round 1, rule at line 3: low(X,M)<-edge(X,M),M=min W:{edge(X,W)}  with X=1, M=2\n"
        "    M=min W:{edge(X,W)}  M=2, over 2 bindings with X=1\n"
        "    edge(1,2)  loaded\n"
        "\n"
        "below(3,_): 1 row holds\n"
        "  below(3,2)  round 1, rule at line 4: below(X,N)<-node(X),N=count:{node(Y),Y<X}  with X=3, N=2\n"
        "    N=count:{node(Y),Y<X}  N=2, over 2 bindings with X=3\n"
        "    node(3)  loaded\n"
        "\n"
        "next(2,3): 1 row holds\n"
        "  next(2,3)  round 1, rule at line 5: next(X,Y)<-node(X),Y=X+1,node(Y)  with X=2, Y=3\n"
        "    node(2)  loaded\n"
        "    node(3)  loaded\n"
        "\n"
        "quiet(1): 1 row holds\n"
        "  quiet(1)  round 1, rule at line 6: quiet(X)<-node(X),!alarm(_)  with X=1\n"
        "    !alarm(_)  holds: no row of alarm matches\n"
        "    node(1)  loaded\n");

    args = {dir.file("in"), dir.file("out"), "--explain-format=json"};
    args.insert(args.end(), queries.begin(), queries.end());
    const RunResult asJson = runDeduce(args);
    ASSERT_EQ(asJson.status, 0) << asJson.err;
    const json doc = json::parse(asJson.out);
    auto factsOf = [&](std::size_t query) {
        return doc["explanations"][query]["trees"][0]["rule"].value("facts", json());
    };
    EXPECT_EQ(factsOf(0), json::parse(R"j([
        {"item": "!edge(X,Y)", "kind": "negation", "relation": "edge", "values": [1, 4]},
        {"item": "!edge(_,X)", "kind": "negation", "relation": "edge", "values": [null, 1]}])j"));
    EXPECT_EQ(factsOf(1), json::parse(R"j([
        {"bindings": 0, "group": [4], "item": "N=count:{edge(X,_)}", "kind": "aggregate", "value": 0}])j"));
    EXPECT_EQ(factsOf(2), json::parse(R"j([
        {"bindings": 2, "group": [1], "item": "M=min W:{edge(X,W)}", "kind": "aggregate", "value": 2}])j"));
    EXPECT_EQ(factsOf(3), json::parse(R"j([
        {"bindings": 2, "group": [3], "item": "N=count:{node(Y),Y<X}", "kind": "aggregate", "value": 2}])j"));
    EXPECT_EQ(factsOf(4), json());
    EXPECT_EQ(factsOf(5), json::parse(R"j([
        {"item": "!alarm(_)", "kind": "negation", "relation": "alarm", "values": [null]}])j"));
}

TEST(Explain, RowsThatDoNotHold) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    const RunResult r = runDeduce({dir.file("in"), dir.file("out"), "--explain", "path(5,1)", "--explain", "nope(1)",
                                   "--explain", "edge(1,2,3)", "--explain", "path('1',_)"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "path(5,1): does not hold\n\n"
              "nope(1): does not hold: no relation is named \"nope\"\n\n"
              "edge(1,2,3): does not hold: relation \"edge\" has 2 columns\n\n"
              "path('1',_): does not hold\n");
}

// A query reads its values as a rule's atom does: a quoted string may hold
// commas, and blanks next to the parentheses and commas are dropped.
TEST(Explain, QueryValuesAreReadAsInRules) {
    TempDir dir;
    writeFile(dir.file("in"), "within(A,P)<-part(A,P)\n");
    writeFile(dir.file("part.csv"), "a,p\nassembly 0-00000,\"M6 bolt, PVC #289\"\nx, 7\n");
    mkdir(dir.file("d").c_str(), 0755);
    const std::string held = "within('assembly 0-00000','M6 bolt, PVC #289')";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {held, held + ": 1 row holds\n"},
        {"within( 'assembly 0-00000' , 'M6 bolt, PVC #289' )",
         "within( 'assembly 0-00000' , 'M6 bolt, PVC #289' ): 1 row holds\n"},
        {"within('x', 7)", "within('x', 7): 1 row holds\n"},
        {"within('M6 bolt, PVC #289',_)", "within('M6 bolt, PVC #289',_): does not hold\n"},
    };
    for (const auto& [query, first] : cases) {
        const RunResult r = runDeduce(
            {"--load", "part=" + dir.file("part.csv"), "--explain", query, "-D", dir.file("d"), dir.file("in")});
        EXPECT_EQ(r.status, 0) << query;
        EXPECT_EQ(r.err, "") << query;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), first) << query;
    }
}

TEST(Options, BadOptionArguments) {
    TempDir dir;
    writeFile(dir.file("in"), example());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--explain", "path(1", dir.file("in"), dir.file("out")},
         2,
         "deduce: --explain \"path(1\": the argument list is not closed by \")\"\n" + kUsage},
        {{"--explain", "path(X,1)", dir.file("in"), dir.file("out")},
         2,
         "deduce: --explain \"path(X,1)\": argument \"X\" is neither a value nor _\n" + kUsage},
        {{"--explain", "path(1,2)", dir.file("in"), "-"},
         2,
         "deduce: --explain prints to standard output, so OUTPUT cannot be '-'\n" + kUsage},
        {{"--explain", "path(1,2)", dir.file("in"), "/dev/stdout"},
         2,
         "deduce: --explain prints to standard output, so OUTPUT cannot be '/dev/stdout' (it is standard output)\n" +
             kUsage},
        {{"--explain-format=xml", dir.file("in"), dir.file("out")},
         2,
         "deduce: invalid --explain-format 'xml' (text or json)\n" + kUsage},
        // What is echoed from the command line reaches a terminal escaped.
        {{"--explain", "p(\x1b[2J)", dir.file("in"), dir.file("out")},
         2,
         "deduce: --explain \"p(\\x1b[2J)\": argument \"\\x1b[2J\" is neither a value nor _\n" + kUsage},
        {{"-\x01", dir.file("in"), dir.file("out")}, 2, "deduce: invalid option -- '\\x01'\n" + kUsage},
        {{"--progress=1", dir.file("in"), dir.file("out")},
         2,
         "deduce: option '--progress' takes no argument\n" + kUsage},
        {{"--stats=", dir.file("in"), dir.file("out")}, 2, "deduce: --stats= needs a file name\n" + kUsage},
        {{"-j", "0", dir.file("in"), dir.file("out")},
         2,
         "deduce: invalid number of jobs '0' (a whole number from 1 to 4096)\n" + kUsage},
        {{"--jobs=4097", dir.file("in"), dir.file("out")},
         2,
         "deduce: invalid number of jobs '4097' (a whole number from 1 to 4096)\n" + kUsage},
        {{"-j", "-2", dir.file("in"), dir.file("out")},
         2,
         "deduce: invalid number of jobs '-2' (a whole number from 1 to 4096)\n" + kUsage},
        {{"-j2x", dir.file("in"), dir.file("out")},
         2,
         "deduce: invalid number of jobs '2x' (a whole number from 1 to 4096)\n" + kUsage},
        {{dir.file("in"), dir.file("out"), "-j"}, 2, "deduce: option '-j' requires an argument\n" + kUsage},
        {{dir.file("in"), dir.file("out"), "--explain"},
         2,
         "deduce: option '--explain' requires an argument\n" + kUsage},
        {{"--stats=" + dir.file("no/such/stats.json"), dir.file("in"), dir.file("out")},
         1,
         "deduce: cannot write " + dir.file("no/such/stats.json") + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = runDeduce(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_FALSE(fileExists(dir.file("out"))) << c.args[0];
    }
}

}  // namespace

// The rate is that of about the last second: rows that arrived fast at
// first and slowly since show the slow rate, not the phase's average.
TEST(Progress, RateIsTheRecentOneNotThePhaseAverage) {
    using namespace std::chrono_literals;
    RecentRate rate;
    const RecentRate::Clock::time_point start{};
    EXPECT_LT(rate.add(start, 0), 0) << "no rate from one sample";
    EXPECT_LT(rate.add(start + 100ms, 2000), 0) << "no rate over a tenth of the window";
    EXPECT_DOUBLE_EQ(rate.add(start + 1s, 20000), 20000);
    // Then 100 rows a second, sampled four times a second.
    std::uint64_t rows = 20000;
    double last = 0;
    for (auto t = start + 1250ms; t <= start + 5s; t += 250ms) last = rate.add(t, rows += 25);
    EXPECT_NEAR(last, 100, 1);
    rate.reset();
    EXPECT_LT(rate.add(start + 6s, rows), 0) << "a new phase starts without a rate";
}

// On a terminal the status line fits its width: the parts worth least give
// way first, so that 80 columns keep the rate and the memory, and no width
// cuts a word.
TEST(Progress, StatusLineFitsTheTerminalWithoutCuttingWords) {
    const StatusLine line{"evaluating round 12",
                          "3,456,789 rows derived",
                          "4,012,345 derivations tried",
                          "1,234,000 rows/s",
                          "4.2 s",
                          "512 MiB"};
    const std::string full =
        "deduce: evaluating round 12: 3,456,789 rows derived, 4,012,345 derivations tried, "
        "1,234,000 rows/s, 4.2 s, 512 MiB in use";
    EXPECT_EQ(line.text(), full);
    struct Case {
        std::size_t width;  // the terminal's columns less the one left free
        std::string shown;
    };
    const std::vector<Case> cases = {
        {200, full},
        {121, full},
        {119,
         "deduce: evaluating round 12: 3,456,789 rows derived, 4,012,345 derivations tried, 1,234,000 rows/s, 4.2 s, "
         "512 MiB"},
        {100, "deduce: evaluating round 12: 3,456,789 rows derived, 1,234,000 rows/s, 4.2 s, 512 MiB"},
        {79, "deduce: evaluating round 12: 3,456,789 rows derived, 1,234,000 rows/s, 512 MiB"},
        {72, "evaluating round 12: 3,456,789 rows derived, 1,234,000 rows/s, 512 MiB"},
        {61, "evaluating round 12: 3,456,789 rows derived, 1,234,000 rows/s"},
        {60, "evaluating round 12: 3,456,789 rows derived"},
        {30, "evaluating round 12: 3,456,789"},
        {12, "evaluating"},
        {5, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(line.fitted(c.width), c.shown) << c.width;

    // Every width: within it, and made of the full line's words.
    std::set<std::string> words;
    std::istringstream all(full);
    for (std::string word; all >> word;) words.insert(word);
    for (std::size_t width = 0; width <= 130; ++width) {
        const std::string shown = line.fitted(width);
        EXPECT_LE(shown.size(), width);
        std::istringstream in(shown);
        for (std::string word; in >> word;)
            EXPECT_TRUE(words.count(word) == 1 || words.count(word + ",") == 1) << width << ": " << shown;
        if (width >= 79) {
            EXPECT_NE(shown.find("rows/s"), std::string::npos) << width;
            EXPECT_NE(shown.find("512 MiB"), std::string::npos) << width;
        }
    }
}

// Counts in the readable report have thousands separators.
TEST(Stats, ReadableReportGroupsDigits) {
    TempDir dir;
    std::string input = "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\nedge(a,b)\n";
    for (int i = 1; i <= 1100; ++i) input += std::to_string(i) + "," + std::to_string(i + 1) + "\n";
    writeFile(dir.file("in"), input);
    const RunResult r = runDeduce({"--stats", dir.file("in"), dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* part : {"         1,100              0", "             0        605,550",
                             "added 1,100 rows in 1 round", "added 604,450 rows in 1,099 rounds", "1,101 rounds"})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
}
