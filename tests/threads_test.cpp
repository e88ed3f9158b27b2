// Loading on several threads: interning from several threads gives each
// value one id. Built in the ThreadSanitizer build too.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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
                cell.number = static_cast<std::int32_t>(k % 5000) - 2500;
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
                    pool.internMany(requests, ids[t].data(), shared);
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

}  // namespace
