// The parts of a run that share their work among threads, outside the
// evaluation: writing the output in chunks formatted on every worker and
// written in order, and sorting (rows partitioned by their first cells,
// strings sorted in parts and merged). Each must give what one thread gives.
// Built in the ThreadSanitizer build too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/OrderedChunks.h"
#include "base/WorkerPool.h"
#include "relational/Relation.h"
#include "relational/TupleSort.h"
#include "support/RunDeduce.h"
#include "values/CellPool.h"
#include "values/DataCell.h"

namespace {

// The text of chunk c: of varying length, so that chunks take varying time.
std::string chunkText(int c) {
    return std::to_string(c) + std::string(static_cast<std::size_t>(c % 7) * 50, '.') + "\n";
}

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
    const std::string input =
        rules + "\np(a,b)\n" + firstP.str() + "\ns(x,y)\n" + block.str() + "\np(a,b)\n" + secondP.str() + "\ne(k)\n";
    const std::string expected = rules + "\n" + "p(a,b)\n" + printedRows(p) + "\n" + "s(x,y)\n" + printedRows(s) +
                                 "\n" + "p(a,b)\n" + printedRows(p) + "\n" + "e(k)\n\n" + "q(Y,X)\n" + printedRows(q) +
                                 "\n" + "none(X)\n\n";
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

// Rows of one case: `rows` rows of `width` cells made by cell(row, column).
struct SortCase {
    const char* name;
    std::size_t rows;
    std::uint32_t width;
    std::function<CellId(std::mt19937&, std::size_t, std::uint32_t)> cell;
};

TEST(ParallelSort, GivesTheRowsOfAReferenceSort) {
    auto below = [](CellId limit) {
        return [limit](std::mt19937& r, std::size_t, std::uint32_t) { return r() % limit; };
    };
    const std::vector<SortCase> cases = {
        {"few rows", 1000, 2, below(100)},
        {"many rows", 100000, 3, below(1u << 20)},
        {"many repeats", 80000, 2, below(60)},
        {"wide rows", 40000, 5, below(40)},
        {"rows wider than the widths compiled for", 40000, 11, below(3)},
        {"the whole id range", 200000, 1, [](std::mt19937& r, std::size_t, std::uint32_t) { return CellId(r()); }},
        {"the top of the id range", 60000, 1,
         [](std::mt19937& r, std::size_t, std::uint32_t) { return CellId(0xffffffffu - r() % 1000); }},
        {"first column the same", 50000, 2,
         [](std::mt19937& r, std::size_t, std::uint32_t c) { return c == 0 ? CellId(7) : CellId(r() % 100000); }},
        {"every row the same", 40000, 3, [](std::mt19937&, std::size_t, std::uint32_t c) { return CellId(c + 3); }},
        {"one first cell in most rows", 60000, 2,
         [](std::mt19937& r, std::size_t, std::uint32_t c) {
             return c == 0 && r() % 10 != 0 ? CellId(5) : CellId(r() % 70000);
         }},
        {"sorted already", 50000, 2,
         [](std::mt19937&, std::size_t row, std::uint32_t c) { return CellId(c == 0 ? row / 3 : row % 3); }},
    };
    std::mt19937 random(5);
    for (const SortCase& c : cases) {
        std::vector<CellId> cells(c.rows * c.width);
        for (std::size_t r = 0; r < c.rows; ++r)
            for (std::uint32_t k = 0; k < c.width; ++k) cells[r * c.width + k] = c.cell(random, r, k);
        std::set<std::vector<CellId>> reference;
        for (std::size_t r = 0; r < c.rows; ++r)
            reference.emplace(cells.begin() + r * c.width, cells.begin() + (r + 1) * c.width);
        for (unsigned workers : {1u, 2u, 3u})
            for (bool spare : {false, true}) {
                WorkerPool pool(workers);
                std::vector<CellId> sorted = cells;
                const std::size_t kept =
                    sortUniqueRows(pool, sorted.data(), c.rows, c.width, spare ? cells.size() * sizeof(CellId) : 0);
                const std::string what = std::string(c.name) + ", " + std::to_string(workers) + " workers" +
                                         (spare ? ", room for a copy" : "");
                ASSERT_EQ(kept, reference.size()) << what;
                std::size_t r = 0;
                for (const auto& row : reference) {
                    ASSERT_TRUE(std::equal(row.begin(), row.end(), sorted.begin() + r * c.width))
                        << what << ": row " << r;
                    ++r;
                }
            }
    }
}

// Gathering a raw column for its distinct numbers may leave repeats out, but
// never a number: columns of few and of many distinct numbers, over many
// blocks of rows.
TEST(ParallelSort, RawColumnsGiveEveryDistinctNumber) {
    struct Column {
        const char* name;
        std::function<std::uint32_t(std::mt19937&, std::uint32_t)> number;
    };
    const std::vector<Column> columns = {
        {"few distinct", [](std::mt19937& r, std::uint32_t) { return r() % 300; }},
        {"many distinct", [](std::mt19937& r, std::uint32_t) { return r(); }},
        {"ascending", [](std::mt19937&, std::uint32_t row) { return row; }},
        {"few, then many", [](std::mt19937& r, std::uint32_t row) { return row < 50000 ? r() % 5 : r(); }},
    };
    std::mt19937 random(9);
    for (const Column& column : columns)
        for (unsigned workers : {1u, 2u, 3u}) {
            Relation relation("r", {"a", "b"});
            relation.rawColumns().assign(2, 1);
            std::set<std::uint32_t> expected;
            for (std::uint32_t row = 0; row < 100000; ++row) {
                const CellId cells[2] = {row, column.number(random, row)};
                expected.insert(cells[1]);
                relation.append(cells);
            }
            WorkerPool pool(workers);
            std::vector<std::uint32_t> gathered = {7};  // appended to what is there
            relation.appendRawColumn(1, gathered, pool);
            ASSERT_EQ(gathered.front(), 7u);
            gathered.erase(gathered.begin());
            EXPECT_LE(gathered.size(), 100000u);
            EXPECT_EQ(std::set<std::uint32_t>(gathered.begin(), gathered.end()), expected)
                << column.name << ", " << workers << " workers";
        }
}

// Strings sorted in parts and merged get their ids in byte order, as when
// sorted whole.
TEST(ParallelSort, StringsGetIdsInByteOrder) {
    std::mt19937 random(3);
    std::vector<std::string> texts;
    for (int i = 0; i < 40000; ++i) {
        std::string t(static_cast<std::size_t>(random() % 6), ' ');
        for (char& ch : t) ch = static_cast<char>("aAz\x80\xff~0"[random() % 7]);
        texts.push_back(t);
    }
    for (unsigned workers : {1u, 2u, 3u}) {
        WorkerPool pool(workers);
        CellPool cells;
        std::vector<CellId> ids;
        for (const std::string& t : texts) ids.push_back(cells.intern(DataCell{CellType::String, {}, t}));
        cells.closeLookups();
        const std::vector<CellId> map = cells.orderByValue({}, &pool);
        for (std::size_t i = 0; i < texts.size(); ++i)
            ASSERT_EQ(cells.cell(map[ids[i]]).text, texts[i]) << workers << " workers";
        std::set<std::string> distinct(texts.begin(), texts.end());
        ASSERT_EQ(cells.size(), distinct.size());
        CellId id = 0;
        for (const std::string& t : distinct) ASSERT_EQ(cells.cell(id++).text, t) << workers << " workers";
    }
}

}  // namespace
