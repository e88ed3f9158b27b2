// BucketMap: which rank holds each row of one split relation (Placement.h)
// on a run over several ranks. A row's key (its split column) hashes to one
// of kBuckets buckets, and each bucket belongs to a rank; a *hot* bucket, one
// that alone holds more than half a rank's fair share of rows (a key most
// rows have, such as the start of a one-source closure), belongs to no rank:
// its rows are spread by the hash of the whole row instead.
//
// rebalance() takes the rows every bucket holds, summed over the ranks, and
// deals the buckets out again: hot ones split, the others to ranks largest
// first, each to the rank holding least so far, so no rank ends up with more
// than about one and a half times its share. Every rank calls it with the
// same counts and gets the same map; the caller moves the rows that changed
// rank. A bucket once hot stays hot, so rows only move when the map changes.
//
// Value type. Threads: rankOf() and the other const calls only read, and may
// run on any number of threads at once while nothing changes the map (a
// round's workers route the rows they derive through it); rebalance()
// changes it, on one thread between rounds with no reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BucketMap {
public:
    static constexpr std::size_t kBuckets = 1024;

    // Bucket b starts on rank b % ranks.
    explicit BucketMap(int ranks = 1);

    static std::size_t bucketOf(std::uint64_t keyHash) { return static_cast<std::size_t>(keyHash >> 54); }

    // The rank of a row whose key hashes to keyHash; rowHash() (the hash of
    // the whole row) is called only for a row in a hot bucket.
    template <class RowHash>
    int rankOf(std::uint64_t keyHash, RowHash&& rowHash) const {
        const std::size_t bucket = bucketOf(keyHash);
        if (hot_[bucket]) return static_cast<int>(rowHash() % static_cast<std::uint64_t>(ranks_));
        return rank_[bucket];
    }

    // Deals the buckets out again from the rows each holds on all ranks
    // (kBuckets counts); returns whether any bucket changed hands or became hot.
    bool rebalance(const std::vector<std::uint64_t>& bucketRows);

    bool hot(std::size_t bucket) const { return hot_[bucket]; }
    int rankOfBucket(std::size_t bucket) const { return rank_[bucket]; }

private:
    int ranks_;
    std::vector<int> rank_;
    std::vector<bool> hot_;
};
