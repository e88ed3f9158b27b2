// Relations: the row store's sort, the row set, and hash index chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "base/WorkerPool.h"
#include "relational/PrefixSearch.h"
#include "relational/Relation.h"
#include "relational/RowTable.h"
#include "relational/TupleSort.h"
#include "values/RowReader.h"

namespace {

// Sorting flat rows must agree with sorting vectors, for every width and for
// inputs with many repeats (which stress the partitioning).
TEST(TupleSort, MatchesAReferenceSortForEveryWidth) {
    std::mt19937 random(42);
    for (std::uint32_t width : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u}) {
        for (std::size_t rows : {0u, 1u, 2u, 17u, 100u, 5000u, 40000u}) {
            for (std::uint32_t domain : {2u, 50u, 100000u, 4000000000u}) {
                std::vector<CellId> cells(rows * width);
                for (CellId& c : cells) c = random() % domain;
                std::set<std::vector<CellId>> reference;
                for (std::size_t r = 0; r < rows; ++r)
                    reference.emplace(cells.begin() + r * width, cells.begin() + (r + 1) * width);
                const std::size_t kept = sortUniqueRows(cells.data(), rows, width);
                ASSERT_EQ(kept, reference.size());
                std::size_t r = 0;
                for (const auto& row : reference) {
                    ASSERT_TRUE(std::equal(row.begin(), row.end(), cells.begin() + r * width))
                        << "width " << width << " rows " << rows << " domain " << domain << " at " << r;
                    ++r;
                }
            }
        }
    }
}

TEST(TupleSort, SortedAndReversedInputs) {
    for (bool reversed : {false, true}) {
        std::vector<CellId> cells;
        for (CellId i = 0; i < 20000; ++i) {
            const CellId v = reversed ? 20000 - i : i;
            cells.insert(cells.end(), {v / 100, v % 100});
        }
        EXPECT_EQ(sortUniqueRows(cells.data(), 20000, 2), 20000u);
        for (std::size_t r = 1; r < 20000; ++r)
            ASSERT_TRUE(RowComparator{2}(cells.data() + (r - 1) * 2, cells.data() + r * 2));
    }
}

std::vector<std::vector<CellId>> rowsInOrder(const Relation& r) {
    std::vector<std::vector<CellId>> rows;
    for (std::size_t run = 0; run < r.runCount(); ++run)
        for (std::size_t i = 0; i < r.runRows(run); ++i) {
            const CellId* row = r.runData(run) + i * r.arity();
            rows.emplace_back(row, row + r.arity());
        }
    return rows;
}

// A derived relation keeps loaded rows, refuses repeats, tells the rows of
// each round apart (as a range of its log, or as delta rows without one), and
// writes everything sorted.
TEST(Relation, DerivingRefusesRepeatsAndTellsRoundsApart) {
    WorkerPool pool(1);
    const CellId loaded[] = {1, 2};
    const CellId rows[][2] = {{2, 1}, {1, 2}, {0, 5}, {2, 1}};
    for (const bool log : {true, false}) {
        Relation r("p", {"a", "b"});
        if (log) r.append(loaded);
        r.startDeriving(log, 10);
        EXPECT_EQ(r.hasStore(), log);
        EXPECT_EQ(r.insertMany(rows[0], 1), 1u);
        EXPECT_EQ(r.insertMany(rows[1], 1), log ? 0u : 1u);
        r.nextRound();
        EXPECT_EQ(r.insertMany(rows[2], 1), 1u);
        EXPECT_EQ(r.insertMany(rows[3], 1), 0u);
        EXPECT_EQ(r.size(), 3u);
        if (log) {
            ASSERT_EQ(r.storedRows(), 3u);
            EXPECT_EQ(r.row(2)[0], 0u);
        } else {
            // Rows of the round before only; the round's own rows come next.
            ASSERT_EQ(r.deltaRows(), 2u);
            EXPECT_EQ(r.deltaData()[0], 2u);
            r.nextRound();
            ASSERT_EQ(r.deltaRows(), 1u);
            EXPECT_EQ(r.deltaData()[1], 5u);
        }
        r.finish(pool);
        EXPECT_EQ(rowsInOrder(r), (std::vector<std::vector<CellId>>{{0, 5}, {1, 2}, {2, 1}}));
    }
}

// An index made between two rounds of a relation without a log (its rows
// only in the table) numbers the rows of the round before last, so that a
// lookup tells the older rows from the new ones; rows of later rounds join it
// as they do any index. Enough rows that the table has split into shards.
TEST(Relation, AnIndexMadeBetweenRoundsKeepsTheNewRowsApart) {
    Relation r("p", {"a", "b"});
    r.startDeriving(false, 100000);
    std::vector<CellId> first, second;
    for (CellId i = 0; i < 6000; ++i) first.insert(first.end(), {i % 7, i});
    for (CellId i = 6000; i < 9000; ++i) second.insert(second.end(), {i % 7, i});
    r.insertMany(first.data(), 6000);
    r.nextRound();
    r.insertMany(second.data(), 3000);
    r.nextRound();
    const HashIndex& index = r.index({0});
    std::set<CellId> older, newer, all;
    for (CellId key = 0; key < 7; ++key) {
        index.forEach(&key, 0, 6000, nullptr, [&](const CellId* payload) { older.insert(payload[0]); });
        index.forEach(&key, 6000, 9000, nullptr, [&](const CellId* payload) { newer.insert(payload[0]); });
    }
    EXPECT_EQ(older.size(), 6000u);
    EXPECT_EQ(*older.rbegin(), 5999u);
    EXPECT_EQ(newer.size(), 3000u);
    EXPECT_EQ(*newer.begin(), 6000u);
    const CellId third[] = {3, 9000};
    r.insertMany(third, 1);
    r.nextRound();
    const CellId key = 3;
    index.forEach(&key, 9000, 9001, nullptr, [&](const CellId* payload) { all.insert(payload[0]); });
    EXPECT_EQ(all, std::set<CellId>{9000});
}

// Many rows with repeats, through growth of the table's shards, for rows of
// one to five cells; then every row comes out once, in order.
TEST(Relation, InsertManyKeepsExactlyTheDistinctRows) {
    WorkerPool pool(1);
    std::mt19937 random(5);
    for (std::uint32_t width : {1u, 2u, 3u, 5u}) {
        std::vector<std::string> columns(width, "c");
        Relation r("p", columns);
        r.startDeriving(false, 70000);
        std::set<std::vector<CellId>> reference;
        std::vector<CellId> batch;
        for (int i = 0; i < 100000; ++i) {
            std::vector<CellId> row(width);
            for (CellId& c : row) c = random() % (width == 1 ? 70000u : 400u);
            reference.insert(row);
            batch.insert(batch.end(), row.begin(), row.end());
        }
        const std::size_t added = r.insertMany(batch.data(), batch.size() / width);
        EXPECT_EQ(added, reference.size()) << "width " << width;
        EXPECT_EQ(r.size(), reference.size());
        for (const auto& row : reference) EXPECT_EQ(r.insertMany(row.data(), 1), 0u);
        r.finish(pool);
        const auto sorted = rowsInOrder(r);
        EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), reference.begin(), reference.end())) << "width " << width;
    }
}

TEST(Relation, SortUniqueAndRemap) {
    Relation r("p", {"a"});
    for (CellId v : {5u, 3u, 5u, 1u}) r.append(&v);
    CellPool pool;
    WorkerPool workers(1);
    r.remapCells({0, 30, 0, 10, 0, 20}, pool, workers);
    r.sortUnique(workers);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.row(0)[0], 10u);
    EXPECT_EQ(r.row(1)[0], 20u);
    EXPECT_EQ(r.row(2)[0], 30u);
}

// Columns of numbers are held raw while loading; a string turns its column
// into interned ids; ordering gives every value its id in value order.
TEST(Relation, RawNumberColumnsGetTheIdsOfTheirValues) {
    CellPool pool;
    RowReader reader(pool);
    Relation r("p", {"a", "b", "c"});
    r.rawColumns().assign(3, 1);
    RowReader::Rows rows;
    for (const char* line : {"5,'a',-7\n", "-3,'b',2000000000\n", "'x',7,5\n", "5,'a',-7\n"}) {
        // A line at a time: a string in a raw column is its only cell there.
        reader.read(line, 3, r.rawColumns(), rows);
        ASSERT_EQ(rows.count, 1u);
        for (std::uint32_t c = 0; c < 3; ++c)
            if (!rows.strings[c].empty()) {
                r.rawColumns()[c] = 0;
                r.internColumn(c, pool);
            }
        r.append(rows.cells.data());
    }
    EXPECT_EQ(r.rawColumns(), (std::vector<std::uint8_t>{0, 0, 1}));
    pool.closeLookups();
    std::vector<std::uint32_t> raw;
    WorkerPool workers(1);
    r.appendRawColumn(2, raw, workers);
    std::sort(raw.begin(), raw.end());
    const std::vector<CellId> map = pool.orderByValue(std::move(raw));
    r.remapCells(map, pool, workers);
    r.sortUnique(workers);
    std::vector<std::string> printed;
    for (std::size_t i = 0; i < r.storedRows(); ++i) {
        printed.emplace_back();
        appendRow(printed.back(), r.row(i), pool);
    }
    EXPECT_EQ(printed, (std::vector<std::string>{"-3,'b',2000000000", "5,'a',-7", "'x',7,5"}));
}

// The rows of a key in [lo, hi) as the index hands them over.
std::vector<std::vector<CellId>> rowsOf(const HashIndex& index, const CellId* key, std::uint32_t width,
                                        const RowStore* store = nullptr, std::size_t lo = 0,
                                        std::size_t hi = std::size_t{1} << 40) {
    std::vector<std::vector<CellId>> found;
    index.forEach(key, lo, hi, store, [&](const CellId* row) { found.emplace_back(row, row + width); });
    return found;
}

// The calls a RowTable allows only in some phases fail in debug builds when
// made outside them (release builds check nothing, and the calls would
// corrupt the table or read a stale size).
TEST(RowTable, PhaseRulesAreAssertedInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "the phase rules are checked in debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CellId row[2] = {1, 2};
    std::uint8_t added = 0;
    struct Case {
        const char* what;
        std::function<void(RowTable&)> calls;
    };
    const Case cases[] = {
        {"a shared insert before settle()", [&](RowTable& t) { t.insertManyShared(row, 1, &added); }},
        {"a shared insert after an insert since settle()",
         [&](RowTable& t) {
             t.settle();
             t.insert(row);
             t.insertManyShared(row, 1, &added);
         }},
        {"size() after shared inserts, before settle()",
         [&](RowTable& t) {
             t.settle();
             t.insertManyShared(row, 1, &added);
             (void)t.size();
         }},
        {"an insert after shared inserts, before settle()",
         [&](RowTable& t) {
             t.settle();
             t.insertManyShared(row, 1, &added);
             t.insert(row);
         }},
        {"an insert after sort()",
         [&](RowTable& t) {
             WorkerPool pool(1);
             t.insert(row);
             t.sort(pool);
             t.insert(row);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                RowTable table(2, 100);
                c.calls(table);
            },
            "Assertion");
    }
    // The same calls in their phases pass.
    RowTable table(2, 100);
    table.insert(row);
    table.settle();
    EXPECT_EQ(table.insertManyShared(row + 0, 1, &added), 0u);
    table.settle();
    EXPECT_EQ(table.size(), 1u);
#endif
}

// Sorted rows with long runs of one prefix that cross the sampled rows, and
// gaps between prefixes, with first ids close together (found through the
// table by first id) and far apart (through the samples): every prefix, and
// every one between and beyond them, is found exactly when some row starts
// with it, and a lookup yields exactly the rows that start with it.
TEST(PrefixSearch, FindsEveryLeadingRunAsAScanWould) {
    std::mt19937 random(11);
    for (const CellId spread : {CellId{2}, CellId{1000}})
        for (const std::size_t count :
             {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{1000}}) {
            std::set<std::vector<CellId>> distinct;
            while (distinct.size() < count)
                distinct.insert({static_cast<CellId>(random() % 40 * spread), static_cast<CellId>(random() % 300),
                                 static_cast<CellId>(random() % 5)});
            std::vector<CellId> rows;
            for (const std::vector<CellId>& row : distinct) rows.insert(rows.end(), row.begin(), row.end());
            std::vector<CellId> firsts;
            for (CellId a = 0; a <= 40 * spread; a += spread) firsts.insert(firsts.end(), {a, a + 1});
            for (std::uint32_t keyWidth = 1; keyWidth <= 3; ++keyWidth) {
                const PrefixSearch search(rows.data(), count, 3, keyWidth);
                for (const CellId a : firsts)
                    for (CellId b = 0; b < (keyWidth == 1 ? 1u : 301u); b += keyWidth == 3 ? 7 : 1)
                        for (CellId c = 0; c < (keyWidth == 3 ? 6u : 1u); ++c) {
                            const CellId key[3] = {a, b, c};
                            std::size_t expected = 0;
                            for (std::size_t r = 0; r < count; ++r)
                                expected += std::equal(key, key + keyWidth, rows.data() + r * 3) ? 1 : 0;
                            std::size_t found = 0, wrong = 0;
                            search.forEach(key, [&](const CellId* row) {
                                ++found;
                                wrong += std::equal(key, key + keyWidth, row) ? 0 : 1;
                            });
                            ASSERT_EQ(wrong, 0u);
                            ASSERT_EQ(found, expected) << count << " rows, spread " << spread << ", key width "
                                                       << keyWidth << ": " << a << "," << b << "," << c;
                            ASSERT_EQ(search.hasPrefix(key), expected != 0);
                        }
            }
        }
}

TEST(HashIndex, FindsRowsWithEqualKeysNewestFirstInARange) {
    const CellId rows[] = {1, 10, 100, 2, 20, 200, 1, 11, 110, 1, 12, 120};
    const CellId one = 1, three = 3;
    using Rows = std::vector<std::vector<CellId>>;
    // Copying rows: the other columns come out, and a range of row numbers
    // keeps only the rows numbered in it.
    HashIndex byFirst({0}, 3, true);
    byFirst.add(rows, 4);
    EXPECT_EQ(rowsOf(byFirst, &one, 2), (Rows{{12, 120}, {11, 110}, {10, 100}}));
    EXPECT_EQ(rowsOf(byFirst, &one, 2, nullptr, 1, 3), (Rows{{11, 110}}));
    EXPECT_EQ(rowsOf(byFirst, &three, 2), Rows{});
    EXPECT_EQ(byFirst.payloadPosition(2), 1u);

    // Row numbers only: whole rows come from the store.
    RowStore store;
    store.append(rows, 12);
    HashIndex numbersOnly({0}, 3, false);
    numbersOnly.add(rows, 4);
    EXPECT_EQ(rowsOf(numbersOnly, &one, 3, &store, 0, 4), (Rows{{1, 12, 120}, {1, 11, 110}, {1, 10, 100}}));

    // Rows added later are numbered on; many rows of one key span blocks of
    // growing size; keys of two columns compare both cells.
    HashIndex byBoth({0, 2}, 3, true);
    Rows expected, recent;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const CellId row[] = {i % 3 == 0 ? 7u : 1000 + i, i, i % 2};
        byBoth.add(row, 1);
        if (i % 3 == 0 && i % 2 == 1) {
            expected.insert(expected.begin(), {i});
            if (i >= 200) recent.insert(recent.begin(), {i});
        }
    }
    const CellId both[] = {7, 1};
    EXPECT_EQ(rowsOf(byBoth, both, 1), expected);
    EXPECT_EQ(rowsOf(byBoth, both, 1, nullptr, 200, 300), recent);
}

TEST(HashIndex, AKeyOfEveryColumnFindsTheOneRowInTheStore) {
    // Rows of a relation's store: free of repeats, keyed whole (the key in
    // another column order than the row's), added in two steps.
    const CellId rows[] = {1, 10, 2, 20, 1, 20, 3, 10};
    RowStore store;
    store.append(rows, 4);
    HashIndex whole({1, 0}, 2, false);
    whole.add(rows, 2, &store);
    store.append(rows + 4, 4);
    whole.add(rows + 4, 2, &store);
    using Rows = std::vector<std::vector<CellId>>;
    const CellId key[] = {20, 1}, absent[] = {10, 2};
    EXPECT_EQ(rowsOf(whole, key, 2, &store), (Rows{{1, 20}}));
    EXPECT_EQ(rowsOf(whole, key, 2, &store, 0, 2), Rows{});  // row 2 is outside [0, 2)
    EXPECT_EQ(rowsOf(whole, absent, 2, &store), Rows{});
    std::vector<std::uint32_t> seen;
    EXPECT_TRUE(whole.findOldest(key, 3, &store, [&](std::uint32_t r) {
        seen.push_back(r);
        return true;
    }));
    EXPECT_FALSE(whole.findOldest(key, 2, &store, [](std::uint32_t) { return true; }));
    EXPECT_EQ(seen, std::vector<std::uint32_t>{2});

    // With blocks, the oldest row of a key comes first, and a caller may stop.
    HashIndex byFirst({0}, 2, false);
    byFirst.add(rows, 4, &store);
    seen.clear();
    EXPECT_FALSE(byFirst.findOldest(&rows[0], 4, &store, [&](std::uint32_t r) {
        seen.push_back(r);
        return false;
    }));
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 2}));
}

}  // namespace
