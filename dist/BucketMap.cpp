#include "dist/BucketMap.h"

#include <algorithm>
#include <numeric>

BucketMap::BucketMap(int ranks) : ranks_(std::max(ranks, 1)), rank_(kBuckets), hot_(kBuckets, false) {
    for (std::size_t b = 0; b < kBuckets; ++b) rank_[b] = static_cast<int>(b % static_cast<std::size_t>(ranks_));
}

bool BucketMap::rebalance(const std::vector<std::uint64_t>& bucketRows) {
    const std::uint64_t total = std::accumulate(bucketRows.begin(), bucketRows.end(), std::uint64_t{0});
    const auto ranks = static_cast<std::uint64_t>(ranks_);
    if (ranks == 1 || total == 0) return false;
    bool changed = false;
    // Hot buckets count towards every rank's load alike.
    std::uint64_t spread = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        if (!hot_[b] && bucketRows[b] * 2 * ranks > total) {
            hot_[b] = true;
            changed = true;
        }
        if (hot_[b]) spread += bucketRows[b];
    }
    std::vector<std::uint64_t> load(ranks, spread / ranks);
    // The others, largest first (ties by number, so every rank deals alike),
    // each to the least loaded rank; empty buckets keep their rank.
    std::vector<std::size_t> order;
    for (std::size_t b = 0; b < kBuckets; ++b)
        if (!hot_[b] && bucketRows[b] != 0) order.push_back(b);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return bucketRows[a] != bucketRows[b] ? bucketRows[a] > bucketRows[b] : a < b;
    });
    std::vector<int> dealt(rank_);
    for (const std::size_t b : order) {
        const auto least = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
        dealt[b] = least;
        load[static_cast<std::size_t>(least)] += bucketRows[b];
    }
    // Dealing moves rows; it is worth it only when it makes the largest
    // share clearly smaller than it is now.
    std::vector<std::uint64_t> now(ranks, spread / ranks);
    for (const std::size_t b : order) now[static_cast<std::size_t>(rank_[b])] += bucketRows[b];
    const std::uint64_t before = *std::max_element(now.begin(), now.end());
    const std::uint64_t after = *std::max_element(load.begin(), load.end());
    if (after * 10 < before * 9) {
        rank_ = std::move(dealt);
        changed = true;
    }
    return changed;
}
