// The parts that several threads use at once: the worker pool itself, and
// rows inserted into one relation by several workers. Also built with
// ThreadSanitizer (scripts/test.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/WorkerPool.h"
#include "relational/Relation.h"
#include "relational/RowTable.h"

namespace {

TEST(WorkerPool, EveryItemOnceForAnyGrain) {
    for (unsigned workers : {1u, 2u, 4u}) {
        WorkerPool pool(workers);
        for (std::size_t grain : {1u, 3u, 64u}) {
            std::vector<std::atomic<int>> seen(1000);
            std::atomic<unsigned> highestWorker{0};
            pool.forEach(
                seen.size(),
                [&](std::size_t i, unsigned w) {
                    seen[i].fetch_add(1);
                    unsigned h = highestWorker.load();
                    while (w > h && !highestWorker.compare_exchange_weak(h, w)) {
                    }
                },
                grain);
            for (std::size_t i = 0; i < seen.size(); ++i)
                ASSERT_EQ(seen[i].load(), 1) << "item " << i << ", " << workers << " workers, grain " << grain;
            EXPECT_LT(highestWorker.load(), workers);
        }
    }
}

TEST(WorkerPool, RethrowsWhatATaskThrewAndStaysUsable) {
    WorkerPool pool(3);
    EXPECT_THROW(pool.forEach(1000,
                              [](std::size_t i, unsigned) {
                                  if (i == 500) throw std::runtime_error("item 500");
                              }),
                 std::runtime_error);
    std::atomic<std::size_t> done{0};
    pool.forEach(1000, [&](std::size_t, unsigned) { done.fetch_add(1); });
    EXPECT_EQ(done.load(), 1000u);
}

// A worker joins a task only through the word run() opens it with. A task
// number held in 32 bits stopped matching the 64-bit generation after 2^32
// tasks, and every later task ran on the caller alone; so the word is checked
// past that boundary and past its own field's width, where it must wrap.
TEST(WorkerPool, TaskWordOpensEveryGeneration) {
    constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
    constexpr std::uint64_t kField = std::uint64_t{1} << TaskWord::kNumberBits;
    for (const std::uint64_t number :
         {std::uint64_t{1}, k32 - 1, k32, k32 + 1, 3 * k32 + 7, kField - 1, kField, kField + k32, ~std::uint64_t{0}}) {
        SCOPED_TRACE(number);
        const std::uint64_t open = TaskWord::opened(number);
        EXPECT_TRUE(TaskWord::joinable(open, number));
        EXPECT_TRUE(TaskWord::joinable(open + 5, number));  // with workers inside
        EXPECT_EQ(TaskWord::inside(open + 5), 5u);
        EXPECT_FALSE(TaskWord::joinable(open | TaskWord::kClosed, number));
        EXPECT_FALSE(TaskWord::joinable(open, number + 1));  // a worker that saw the next task
        EXPECT_FALSE(TaskWord::joinable(TaskWord::opened(number + 1), number));
    }
}

// Tasks in quick succession, as the rounds of an evaluation come: workers
// that join late must not run a task that is over, nor hold up the next.
TEST(WorkerPool, ManyShortTasksEachDoneOnce) {
    WorkerPool pool(3);
    std::vector<int> counts(20000, 0);
    for (std::size_t t = 0; t < counts.size(); ++t) {
        std::atomic<int> claimed{0};
        pool.run([&](unsigned) {
            if (claimed.fetch_add(1) == 0) ++counts[t];
        });
        ASSERT_GE(claimed.load(), 1);
    }
    for (std::size_t t = 0; t < counts.size(); ++t) ASSERT_EQ(counts[t], 1) << "task " << t;
}

// Workers insert overlapping batches of rows at once, through a split of the
// table's shards between rounds; every distinct row must be added exactly
// once, and come out once in order.
TEST(ConcurrentInsert, EveryRowAddedOnceByExactlyOneWorker) {
    for (std::uint32_t width : {1u, 2u, 3u}) {
        const unsigned workers = 3;
        WorkerPool pool(workers);
        Relation r("p", std::vector<std::string>(width, "c"));
        r.startDeriving(false, 5000, workers);
        std::set<std::vector<CellId>> reference;
        std::size_t addedTotal = 0;
        for (int round = 0; round < 3; ++round) {
            const std::size_t heldBefore = r.size();
            // Each worker's rows: its own random draw, so workers overlap.
            std::vector<std::vector<CellId>> batches(workers);
            for (unsigned w = 0; w < workers; ++w) {
                std::mt19937 random(100 * round + w);
                for (int i = 0; i < 4000; ++i)
                    for (std::uint32_t c = 0; c < width; ++c)
                        batches[w].push_back(random() % (width == 1 ? 5000u : 60u));
            }
            for (const auto& batch : batches)
                for (std::size_t i = 0; i < batch.size(); i += width)
                    reference.emplace(batch.begin() + i, batch.begin() + i + width);
            std::vector<std::size_t> added(workers, 0);
            r.settle(round == 1);  // one shard, then split early, then split by size
            pool.forEach(batches.size(), [&](std::size_t b, unsigned w) {
                const auto& batch = batches[b];
                for (std::size_t at = 0; at < batch.size(); at += 300 * width) {
                    const std::size_t n = std::min<std::size_t>(300, (batch.size() - at) / width);
                    added[b] += r.insertManyShared(batch.data() + at, n, w);
                }
            });
            r.settle();
            for (std::size_t a : added) addedTotal += a;
            ASSERT_EQ(r.size(), reference.size()) << "width " << width << ", round " << round;
            ASSERT_EQ(addedTotal, reference.size());
            // The round's new rows, from every worker, are the delta of the next, each once.
            r.nextRound();
            std::set<std::vector<CellId>> delta;
            for (std::size_t i = 0; i < r.deltaRows(); ++i)
                delta.emplace(r.deltaData() + i * width, r.deltaData() + (i + 1) * width);
            EXPECT_EQ(delta.size(), r.deltaRows());
            EXPECT_EQ(r.deltaRows(), reference.size() - heldBefore);
        }
        r.finish(pool);
        std::vector<std::vector<CellId>> sorted;
        for (std::size_t run = 0; run < r.runCount(); ++run)
            for (std::size_t i = 0; i < r.runRows(run); ++i)
                sorted.emplace_back(r.runData(run) + i * width, r.runData(run) + (i + 1) * width);
        EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), reference.begin(), reference.end())) << "width " << width;
    }
}

}  // namespace
