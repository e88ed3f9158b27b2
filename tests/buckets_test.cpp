// How a split relation's buckets are dealt to ranks: hot buckets spread by
// row, the others to the least loaded rank, and no move when nothing gains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "dist/BucketMap.h"

namespace {

constexpr std::size_t kBuckets = BucketMap::kBuckets;

// The rows each rank would hold under the map, hot buckets shared evenly.
std::vector<double> loads(const BucketMap& map, const std::vector<std::uint64_t>& rows, int ranks) {
    std::vector<double> load(static_cast<std::size_t>(ranks), 0);
    for (std::size_t b = 0; b < kBuckets; ++b) {
        if (map.hot(b))
            for (double& l : load) l += static_cast<double>(rows[b]) / ranks;
        else
            load[static_cast<std::size_t>(map.rankOfBucket(b))] += static_cast<double>(rows[b]);
    }
    return load;
}

double maxOverMean(const std::vector<double>& load) {
    const double total = std::accumulate(load.begin(), load.end(), 0.0);
    return *std::max_element(load.begin(), load.end()) * static_cast<double>(load.size()) / total;
}

TEST(BucketMap, DealsSkewedBucketsEvenly) {
    struct Case {
        const char* name;
        int ranks;
        std::vector<std::uint64_t> rows;
        std::size_t hot;  // buckets expected hot
    };
    std::vector<Case> cases;
    {
        std::vector<std::uint64_t> one(kBuckets, 0);
        one[17] = 100000;  // a one-source closure: one key holds every row
        cases.push_back({"one key", 3, one, 1});
    }
    {
        std::vector<std::uint64_t> two(kBuckets, 10);
        two[5] = 50000;
        two[900] = 30000;
        cases.push_back({"two heavy keys among light ones", 4, two, 2});
    }
    {
        // Buckets 0, 2, 4... all on rank 0 at first: uneven, none hot.
        std::vector<std::uint64_t> even(kBuckets, 0);
        for (std::size_t b = 0; b < kBuckets; b += 2) even[b] = 100 + b % 7;
        cases.push_back({"light buckets on one rank", 2, even, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BucketMap map(c.ranks);
        EXPECT_GT(maxOverMean(loads(map, c.rows, c.ranks)), 1.5);
        EXPECT_TRUE(map.rebalance(c.rows));
        std::size_t hot = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) hot += map.hot(b) ? 1 : 0;
        EXPECT_EQ(hot, c.hot);
        EXPECT_LE(maxOverMean(loads(map, c.rows, c.ranks)), 1.5);
        // Dealt again from the same counts, nothing moves.
        EXPECT_FALSE(map.rebalance(c.rows));
    }
}

TEST(BucketMap, HotRowsSpreadByTheirOwnHash) {
    BucketMap map(4);
    std::vector<std::uint64_t> rows(kBuckets, 0);
    const std::uint64_t keyHash = std::uint64_t{321} << 54;
    rows[BucketMap::bucketOf(keyHash)] = 1000;
    ASSERT_TRUE(map.rebalance(rows));
    std::vector<int> seen(4, 0);
    for (std::uint64_t rowHash = 0; rowHash < 400; ++rowHash) ++seen[map.rankOf(keyHash, [&] { return rowHash; })];
    EXPECT_EQ(seen, (std::vector<int>{100, 100, 100, 100}));
    // A bucket that is not hot never asks for the row's hash.
    const std::uint64_t cold = std::uint64_t{5} << 54;
    EXPECT_EQ(map.rankOf(cold,
                         [&]() -> std::uint64_t {
                             ADD_FAILURE();
                             return 0;
                         }),
              5 % 4);
}

TEST(BucketMap, OneRankOrNoRowsChangeNothing) {
    BucketMap one(1);
    std::vector<std::uint64_t> rows(kBuckets, 0);
    EXPECT_FALSE(BucketMap(3).rebalance(rows));
    rows[0] = 5;
    EXPECT_FALSE(one.rebalance(rows));
}

}  // namespace
