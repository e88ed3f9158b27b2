// The parts of a run that share their work among threads, outside the
// evaluation: writing the output in chunks formatted on every worker and
// written in order. Each must give what one thread gives. Built in the
// ThreadSanitizer build too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "relational/OrderedChunks.h"
#include "relational/WorkerPool.h"
#include "support/RunDeduce.h"

namespace {

// The text of chunk c: of varying length, so that chunks take varying time.
std::string chunkText(int c) { return std::to_string(c) + std::string(static_cast<std::size_t>(c % 7) * 50, '.') + "\n"; }

// Chunks 0..count-1 through formatInOrder: the text the sink received, in
// order. Checks that the sink never runs on two threads at once and that no
// more chunks are between claim and sink than the ring holds.
std::string pipeline(WorkerPool& pool, std::size_t slots, int count) {
    int next = 0;
    std::atomic<int> sunk{0}, inSink{0};
    int mostAhead = 0;
    std::string received;
    formatInOrder<int>(
        pool, slots,
        [&](int& chunk) {
            if (next == count) return false;
            chunk = next++;
            mostAhead = std::max(mostAhead, next - sunk.load());
            return true;
        },
        [&](const int& chunk, std::string& text) {
            text += chunkText(chunk);
            if (chunk % 5 == 0) std::this_thread::yield();
        },
        [&](const std::string& text) {
            EXPECT_EQ(inSink.fetch_add(1), 0) << "two threads in the sink at once";
            received += text;
            sunk.fetch_add(1);
            inSink.fetch_sub(1);
        });
    EXPECT_LE(mostAhead, static_cast<int>(pool.size() * slots));
    return received;
}

std::string chunksUpTo(int count) {
    std::string text;
    for (int c = 0; c < count; ++c) text += chunkText(c);
    return text;
}

TEST(ParallelWrite, ChunksReachTheSinkInOrder) {
    for (unsigned workers : {1u, 2u, 3u, 4u})
        for (std::size_t slots : {1u, 2u, 8u}) {
            WorkerPool pool(workers);
            for (int count : {0, 1, 3, 2000})
                EXPECT_EQ(pipeline(pool, slots, count), chunksUpTo(count))
                    << workers << " workers, " << slots << " slots, " << count << " chunks";
        }
}

// A failure in formatting or in writing reaches the caller; the sink has
// then got every chunk before the failed one and nothing after, and the pool
// is still usable.
TEST(ParallelWrite, AFailureStopsAtItsChunk) {
    for (unsigned workers : {1u, 2u, 3u})
        for (bool inSink : {false, true}) {
            WorkerPool pool(workers);
            int next = 0;
            std::string received;
            try {
                formatInOrder<int>(
                    pool, 2,
                    [&](int& chunk) {
                        if (next == 2000) return false;
                        chunk = next++;
                        return true;
                    },
                    [&](const int& chunk, std::string& text) {
                        if (!inSink && chunk == 700) throw std::runtime_error("format");
                        text = chunkText(chunk);
                    },
                    [&](const std::string& text) {
                        if (inSink && text == chunkText(700)) throw std::runtime_error("sink");
                        received += text;
                    });
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error&) {
            }
            EXPECT_EQ(received, chunksUpTo(700)) << workers << " workers, failing in " << (inSink ? "sink" : "format");
            EXPECT_EQ(pipeline(pool, 2, 50), chunksUpTo(50)) << workers << " workers";
        }
}

// A value as the output orders it: numbers first, by value, then strings by
// their bytes.
using Value = std::tuple<bool, long long, std::string>;
using Rows = std::set<std::vector<Value>>;

Value number(long long n) { return {false, n, ""}; }
Value text(std::string s) { return {true, 0, std::move(s)}; }

std::string printed(const Value& v) {
    return std::get<0>(v) ? "'" + std::get<2>(v) + "'" : std::to_string(std::get<1>(v));
}

std::string printedRows(const Rows& rows) {
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) out += (c == 0 ? "" : ",") + printed(row[c]);
        out += '\n';
    }
    return out;
}

// A run with several large relations, loaded and derived, of numbers,
// strings and both, with empty relations and a relation loaded in two blocks,
// writes the same output with any number of workers: the rows of every
// relation once, in value order.
TEST(ParallelWrite, OutputIsTheSameForEveryWorkerCount) {
    std::mt19937 random(11);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    Rows p, s, q;
    std::ostringstream firstP, secondP, block;
    for (int i = 0; i < 40000; ++i) {
        const int a = pick(-60000, 60000), b = pick(-2000000000, 2000000000);
        p.insert({number(a), number(b)});
        q.insert({number(b), number(a)});
        // Repeats, in both blocks.
        (i % 8 == 0 ? secondP : firstP) << a << ',' << b << '\n';
        if (i % 10 == 0) firstP << a << ',' << b << '\n';
    }
    for (int i = 0; i < 30000; ++i) {
        const std::string x = "s" + std::to_string(pick(0, 9000));
        const int y = pick(0, 3000);
        // The second column holds numbers and strings.
        const Value second = y % 3 == 0 ? text("t" + std::to_string(y)) : number(y - 1500);
        s.insert({text(x), second});
        block << "'" << x << "'," << printed(second) << '\n';
    }
    const std::string rules = "q(Y,X)<-p(X,Y)\nnone(X)<-e(X)\n";
    const std::string input = rules + "\np(a,b)\n" + firstP.str() + "\ns(x,y)\n" + block.str() + "\np(a,b)\n" +
                              secondP.str() + "\ne(k)\n";
    const std::string expected = rules + "\n" + "p(a,b)\n" + printedRows(p) + "\n" + "s(x,y)\n" + printedRows(s) +
                                 "\n" + "p(a,b)\n" + printedRows(p) + "\n" + "e(k)\n\n" + "q(Y,X)\n" +
                                 printedRows(q) + "\n" + "none(X)\n\n";
    TempDir dir;
    writeFile(dir.file("in"), input);
    for (const char* jobs : {"1", "2", "3"}) {
        const RunResult r = runDeduce({"-j", jobs, dir.file("in"), dir.file("out")});
        ASSERT_EQ(r.status, 0) << "-j " << jobs << ": " << r.err;
        const std::string out = readFile(dir.file("out"));
        EXPECT_TRUE(out == expected) << "-j " << jobs << ": output of " << out.size() << " bytes differs from the "
                                     << expected.size() << " expected";
    }
}

}  // namespace
