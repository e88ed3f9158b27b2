// Loading on several threads: a run with -j 3 reads every input, good or bad,
// into the same output, the same messages and the same exit status as a run
// with -j 1; interning from several threads gives each value one id. Built
// in the ThreadSanitizer build too, where the runs' binary is instrumented.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/WorkerPool.h"
#include "support/RunDeduce.h"
#include "values/CellPool.h"

namespace {

// Interning many values at once, from several threads, gives each distinct
// value one id, the same a lone intern() finds afterwards.
TEST(ParallelLoad, InternManyGivesEachValueOneId) {
    for (const bool shared : {false, true}) {
        CellPool pool;
        const unsigned threads = shared ? 4 : 1;
        constexpr std::uint32_t kValues = 20000;
        std::vector<std::vector<CellId>> ids(threads, std::vector<CellId>(kValues));
        std::vector<std::string> texts;
        for (std::uint32_t v = 0; v < kValues / 2; ++v) texts.push_back("s" + std::to_string(v % 3000));
        const auto valueOf = [&](std::uint32_t k) {
            DataCell cell;
            if (k % 2 == 0) {
                cell.type = CellType::String;
                cell.text = texts[k / 2];
            } else {
                cell.type = CellType::Number;
                cell.number = Number::integer(static_cast<std::int64_t>(k % 5000) - 2500);
            }
            return cell;
        };
        auto work = [&](unsigned t) {
            std::vector<CellPool::Request> requests;
            for (std::uint32_t v = 0; v < kValues; ++v) {
                // Each thread in an order of its own, strings and numbers mixed.
                const std::uint32_t k = (v * 7919 + t * 101) % kValues;
                const DataCell cell = valueOf(k);
                requests.push_back(CellPool::Request{cell, CellPool::hashOf(cell), k});
                if (requests.size() == 1000 || v + 1 == kValues) {
                    shared ? pool.internManyShared(requests, ids[t].data()) : pool.internMany(requests, ids[t].data());
                    requests.clear();
                }
            }
        };
        std::vector<std::thread> running;
        for (unsigned t = 1; t < threads; ++t) running.emplace_back(work, t);
        work(0);
        for (std::thread& t : running) t.join();
        EXPECT_EQ(pool.size(), 3000u + 2500u) << "shared " << shared;
        for (unsigned t = 1; t < threads; ++t) EXPECT_EQ(ids[t], ids[0]) << "thread " << t;
        for (std::uint32_t k = 0; k < kValues; ++k) {
            ASSERT_EQ(pool.cell(ids[0][k]), valueOf(k)) << k;
            ASSERT_EQ(pool.intern(valueOf(k)), ids[0][k]) << k;
        }
    }
}

using Value = std::variant<std::int32_t, std::string>;

std::string text(const Value& v) {
    if (const auto* n = std::get_if<std::int32_t>(&v)) return std::to_string(*n);
    return "'" + std::get<std::string>(v) + "'";
}

// Value order: numbers by value before strings by their bytes.
bool before(const Value& a, const Value& b) {
    if (a.index() != b.index()) return a.index() < b.index();
    if (a.index() == 0) return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
}

// A block of rows, and the output of a run that loads only it: its rows in
// value order, each once.
struct Block {
    std::string header;
    std::vector<std::vector<Value>> rows;

    std::string lines() const {
        std::string out = header + "\n";
        for (const auto& row : rows) {
            for (std::size_t c = 0; c < row.size(); ++c) out += (c == 0 ? "" : ",") + text(row[c]);
            out += "\n";
        }
        return out;
    }
    std::string output() const {
        std::vector<std::vector<Value>> sorted = rows;
        const auto less = [](const auto& a, const auto& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), before);
        };
        std::sort(sorted.begin(), sorted.end(), less);
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        Block unique{header, sorted};
        return "\n" + unique.lines() + "\n";
    }
};

// `rows` rows of three columns: a number, a string out of a few thousand and
// a number; the number columns get a string at the rows listed.
Block mixedBlock(const std::string& header, int rows, std::uint32_t seed, const std::vector<int>& stringInFirst,
                 const std::vector<int>& stringInLast) {
    std::mt19937 random(seed);
    Block block{header, {}};
    for (int r = 0; r < rows; ++r) {
        std::vector<Value> row = {static_cast<std::int32_t>(random() % 2000001) - 1000000,
                                  "s" + std::to_string(random() % 5000), static_cast<std::int32_t>(random() % 1000)};
        if (std::count(stringInFirst.begin(), stringInFirst.end(), r)) row[0] = "late" + std::to_string(r);
        if (std::count(stringInLast.begin(), stringInLast.end(), r)) row[2] = std::to_string(r % 1000);
        block.rows.push_back(std::move(row));
    }
    return block;
}

// Where two texts first differ, line by line: "" when they are equal, so
// that a failure shows the lines that differ rather than megabytes.
std::string firstDifference(const std::string& got, const std::string& wanted) {
    if (got == wanted) return "";
    std::istringstream a(got), b(wanted);
    std::string x, y;
    for (std::size_t line = 1;; ++line) {
        const bool moreA = static_cast<bool>(std::getline(a, x)), moreB = static_cast<bool>(std::getline(b, y));
        if (!moreA || !moreB || x != y)
            return "line " + std::to_string(line) + ": " + (moreA ? "\"" + x + "\"" : "(end)") + " instead of " +
                   (moreB ? "\"" + y + "\"" : "(end)");
    }
}

// Inserts `line` before data line `row` (counted from 0) of the block's text.
std::string withLine(const std::string& lines, int row, const std::string& line) {
    std::size_t at = lines.find('\n') + 1;
    for (int r = 0; r < row; ++r) at = lines.find('\n', at) + 1;
    return lines.substr(0, at) + line + "\n" + lines.substr(at);
}

// Every input gives the same output, messages and exit status with -j 1 and
// -j 3, from a file and from standard input (whose size is not known ahead).
// The inputs span many batches of lines; where a case knows what the output
// must be, it is checked too.
TEST(ParallelLoad, SameOutcomeAsOneThread) {
    // About 0.9 MB: batches of 64 KiB.
    const Block mixed = mixedBlock("t(a,b,c)", 40000, 1, {}, {});
    const Block lateStrings = mixedBlock("t(a,b,c)", 40000, 2, {33000, 39999}, {5});
    const std::string longString(100000, 'x');
    Block longLine = mixedBlock("t(a,b,c)", 30000, 3, {}, {});
    longLine.rows[15000][1] = longString;
    longLine.rows[15001][0] = longString;

    std::string manyBlocks;
    for (int b = 0; b < 300; ++b) {
        manyBlocks += "\n" + (b % 7 == 3 ? std::string("bad header(") : "r" + std::to_string(b % 40) + "(x,y)") + "\n";
        for (int r = 0; r < 50; ++r) manyBlocks += std::to_string(b * r) + ",'v" + std::to_string(r % 9) + "'\n";
        if (b % 11 == 0) manyBlocks += "1\n";
    }

    struct Case {
        std::string name;
        std::string input;
        std::string output;   // empty: not known here
        std::string message;  // a line standard error must hold (IN: the input), if any
    };
    const std::vector<Case> cases = {
        {"one large block", "\n" + mixed.lines(), mixed.output(), ""},
        {"strings late in columns of numbers", "\n" + lateStrings.lines(), lateStrings.output(), ""},
        {"a line longer than a batch", "\n" + longLine.lines(), longLine.output(), ""},
        {"an error amid a large block", "\n" + withLine(mixed.lines(), 21000, "1,'x'"), "",
         "deduce: IN:21003:6: error: the line has 2 fields, the header 3 columns\n"},
        {"warnings all through a block, more than are shown",
         [&] {
             std::string lines = mixed.lines();
             for (int k = 0; k < 50; ++k) lines = withLine(lines, 39500 - 780 * k, k % 2 ? "7,'b',2,3" : "5.5x,'a',1");
             return "\n" + lines;
         }(),
         "", "deduce: IN:31742:4: warning: \"5.5x\" is read as the number 5.5"},
        {"errors everywhere",
         [&] {
             std::string lines = mixed.lines();
             for (int k = 0; k < 23; ++k) lines = withLine(lines, 39000 - 1700 * k, k % 2 ? "x,y,z" : "1,2");
             return "\n" + lines;
         }(),
         "", "deduce: IN:39025:4: error: the line has 2 fields, the header 3 columns\n"},
        {"several blocks of one relation, the second with strings where the first had none",
         "q(A)<-t(A,B,C),B='s7'\n\n" + mixed.lines() + "\n" +
             mixedBlock("t(d,e,f)", 20000, 4, {10000}, {15000}).lines(),
         "", ""},
        {"many small blocks, some rejected", "p(X)<-r3(X,'v1')\n" + manyBlocks, "", ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        writeFile(dir.file("in"), c.input);
        RunOptions fromStdin;
        fromStdin.stdinText = c.input;
        const RunResult one = runDeduce({"-j", "1", dir.file("in"), "-"});
        if (!c.output.empty()) {
            EXPECT_EQ(one.status, 0) << c.name << ": " << one.err;
            EXPECT_EQ(firstDifference(one.out, c.output), "") << c.name;
        }
        if (!c.message.empty()) {
            std::string message = c.message;
            message.replace(message.find("IN"), 2, dir.file("in"));
            EXPECT_NE(one.err.find(message), std::string::npos) << c.name << ": " << one.err;
        }
        for (const std::string& path : {dir.file("in"), std::string("-")}) {
            const RunResult three = runDeduce({"-j", "3", path, "-"}, path == "-" ? fromStdin : RunOptions{});
            EXPECT_EQ(three.status, one.status) << c.name << " " << path;
            EXPECT_EQ(firstDifference(three.out, one.out), "") << c.name << " " << path;
            std::string err = three.err;
            for (std::size_t at; path == "-" && (at = err.find("<stdin>")) != std::string::npos;)
                err.replace(at, 7, dir.file("in"));
            EXPECT_EQ(firstDifference(err, one.err), "") << c.name << " " << path;
        }
    }
}

}  // namespace

namespace {

// Teams far larger than the cores (most workers asleep, woken only as the
// cores allow) write what one worker writes: a closure of many rounds, each
// a task that only some workers join.
TEST(LargeTeams, SameOutputAsOneWorker) {
    std::ostringstream input;
    input << "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\nedge(a,b)\n";
    for (int i = 1; i < 300; ++i) input << i << ',' << i + 1 << '\n';
    TempDir dir;
    writeFile(dir.file("in"), input.str());
    RunOptions plain;
    plain.binary = plainBinary();
    const RunResult one = runDeduce({"-j", "1", dir.file("in"), "-"}, plain);
    ASSERT_EQ(one.status, 0) << one.err;
    for (const std::string& jobs :
         {std::to_string(WorkerPool::coresAvailable() + 1), std::string("64"), std::string("4096")}) {
        const RunResult many = runDeduce({"-j", jobs, dir.file("in"), "-"}, plain);
        EXPECT_EQ(many.status, 0) << "-j " << jobs << ": " << many.err;
        EXPECT_EQ(firstDifference(many.out, one.out), "") << "-j " << jobs;
        EXPECT_EQ(many.err, "") << "-j " << jobs;
    }
}

}  // namespace
