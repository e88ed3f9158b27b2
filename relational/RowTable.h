// RowTable: the rows of a relation that rules derive into, held once, packed,
// in a hash table that also keeps them free of repeats.
//
// A row of `width` CellIds is stored whole in its slot, so an insert touches
// the table and nothing else. The table is split into shards by ranges of the
// first cell's id, ascending; each shard is an open-addressing array (linear
// probing from the row's hash) that grows on its own by half again when it is
// 90% full, so it stays between 60% and 90% full (about 11 bytes per two-cell
// row). Shards start at staggered sizes, so they do not all grow at once.
// Measured against 80%: 7-17% less memory on the closure workloads, time
// within 4%. A small table is one shard until it holds kSplitRows rows.
//
// When evaluation is over, sort() sorts every shard in place; since the shards
// hold ascending ranges of ids, the rows then come out in lexicographic id
// order shard after shard, without a merge and without a second copy.
//
// The table owns its memory; an empty table owns almost none.
//
// Threads: insertManyShared() may be called from several threads at once, and
// nothing else may run meanwhile. Each shard has its own lock, which guards
// its fields, taken once per group of rows that fall in it and given back
// also when an insert throws (a shard that cannot grow); a table that is
// still one shard stays so, and size() is out of date, until settle() is
// called with no insert running. Everything else runs while no shared insert
// does, and so touches the shards without their locks (a PhaseLock tells the
// analysis so): the calls that change the table on one thread at a time, the
// const ones on any number of threads at once while nothing changes it (the
// runs after sort() are read by every worker that writes the output). Debug
// builds assert these rules: a shared insert comes after settle() with no
// other insert or sort() since, and settle(), size(), insertMany() and sort()
// come with no shared insert running or unsettled. sort() may hand its
// shards to the workers of a WorkerPool, each shard to one worker.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "base/PhaseCheck.h"
#include "base/WorkerPool.h"
#include "values/CellPool.h"

class RowTable {
public:
    // Rows of `width` cells whose ids are all below idLimit.
    RowTable(std::uint32_t width, CellId idLimit);
    RowTable(const RowTable&) = delete;
    RowTable& operator=(const RowTable&) = delete;
    ~RowTable();

    std::uint32_t width() const { return width_; }
    std::size_t size() const {
        assert(!unsettled_.on());
        return count_;
    }
    std::size_t bytesHeld() const;

    // Adds the row unless an equal one is held; returns whether it was added.
    // The row's ids must be below CellPool::kNone. Not after sort().
    bool insert(const CellId* row);
    // Inserts `count` rows laid end to end; added[i] tells whether row i was
    // new. Returns how many were.
    std::size_t insertMany(const CellId* rows, std::size_t count, std::uint8_t* added);
    // The same, safe to call from several threads at once (see above). Only
    // between two calls of settle().
    std::size_t insertManyShared(const CellId* rows, std::size_t count, std::uint8_t* added);
    // Before and after a stretch of insertManyShared() calls: brings size() up
    // to date and splits a table that has outgrown its one shard, or that is
    // about to receive many rows (manyRows) from several threads, which one
    // shard's lock would hold up.
    void settle(bool manyRows = false);

    // Sorts the rows in place, shards shared out over the pool's workers; no
    // insert may follow.
    void sort(WorkerPool& pool);
    // After sort(), the rows in order are runs 0..runCount()-1 end to end:
    // run i is runRows(i) rows laid end to end at runData(i) (one run per
    // shard; some may be empty).
    std::size_t runCount() const { return shardCount_; }
    const CellId* runData(std::size_t i) const {
        const Shard& shard = shards_[i];
        const PhaseLock sorted(shard.lock);
        return shard.slots;
    }
    std::size_t runRows(std::size_t i) const {
        const Shard& shard = shards_[i];
        const PhaseLock sorted(shard.lock);
        return shard.count;
    }

    // Calls fn(const CellId* row) for the row in every step-th slot (step 1:
    // every row held), in no particular order; `row` is valid during the
    // call only. Since rows sit where their hash puts them, a larger step
    // visits a sample spread over the whole table, about one row in
    // step * slotCount() / size(). Not while shared inserts may run.
    template <class Fn>
    void forEachRow(std::size_t step, Fn&& fn) const;
    // Slots held, free or not.
    std::size_t slotCount() const;

private:
    // Aligned so that two threads filling neighbouring shards do not share a
    // cache line. The lock is held by a thread inserting into the shard
    // concurrently; outside shared inserts the phase rules above stand in
    // for it (PhaseLock).
    struct alignas(64) Shard {
        SpinLock lock;
        CellId* slots GUARDED_BY(lock) = nullptr;  // owned; capacity rows of width cells
        std::size_t bytes GUARDED_BY(lock) = 0;    // allocated at slots
        bool mapped GUARDED_BY(lock) = false;      // straight from the system rather than the heap
        std::size_t capacity GUARDED_BY(lock) = 0;
        std::size_t count GUARDED_BY(lock) = 0;
    };
    static constexpr unsigned kShardBits = 6;
    static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

    // The same operations for rows of a width known when compiling (1 to
    // kFixedWidths), or of width_ cells (W = 0).
    static constexpr std::uint32_t kFixedWidths = 2;
    template <std::uint32_t W>
    std::size_t insertManyAs(const CellId* rows, std::size_t count, std::uint8_t* added);
    template <std::uint32_t W>
    std::size_t insertSharedAs(const CellId* rows, std::size_t count, std::uint8_t* added);
    // Inserts the row into `shard`, the index-th, which must be its shard
    // (shardOf). Shared: other threads insert too, so count_ is left alone.
    template <std::uint32_t W, bool Shared = false>
    bool insertAs(Shard& shard, std::size_t index, const CellId* row, std::uint64_t hash) REQUIRES(shard.lock);
    template <std::uint32_t W>
    void growAs(Shard& shard, std::size_t index) REQUIRES(shard.lock);
    // Makes the one shard kShards; with no shared insert running.
    template <std::uint32_t W>
    void splitAs();
    // Where a probe for hash starts in a shard of this capacity.
    static std::size_t home(std::uint64_t hash, std::size_t capacity) {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * capacity) >> 64);
    }
    // The shard of rows whose first cell is `first`: ascending with it. Ids
    // at or above idLimit (numbers computed during evaluation) go to the last.
    std::size_t shardOf(CellId first) const {
        return shardCount_ == 1 ? 0 : std::min(kShards - 1, static_cast<std::size_t>((first * shardScale_) >> 32));
    }

    // A slot holds the row with its first cell plus one, so that a zero first
    // cell marks an empty slot and a new array is zeroed memory.
    std::uint32_t width_;
    std::uint64_t shardScale_;  // kShards * 2^32 / idLimit, rounded down
    std::size_t count_ = 0;
    // A small table has one shard; at kSplitRows rows it splits into kShards,
    // so that many small relations stay small.
    static constexpr std::size_t kSplitRows = 4096;
    std::unique_ptr<Shard[]> shards_;  // made on the first insert
    std::size_t shardCount_ = 0;

    // The phase rules above, checked in debug builds.
    [[no_unique_address]] SharedCalls sharedCalls_;  // insertManyShared() running
    PhaseFlag sharedOpen_;                           // settle() called, and no insertMany() or sort() since
    PhaseFlag unsettled_;                            // shared inserts since the last settle()
    PhaseFlag sorted_;
};

template <class Fn>
void RowTable::forEachRow(std::size_t step, Fn&& fn) const {
    assert(!unsettled_.on() && !sorted_.on() && step > 0);
    std::vector<CellId> row(width_);
    std::size_t skip = 0;  // slots to pass over before the next visit
    for (std::size_t s = 0; s < shardCount_; ++s) {
        const Shard& shard = shards_[s];
        const PhaseLock alone(shard.lock);
        for (std::size_t k = skip; k < shard.capacity; k += step) {
            const CellId* slot = shard.slots + k * width_;
            if (slot[0] == 0) continue;
            row.assign(slot, slot + width_);
            --row[0];
            fn(static_cast<const CellId*>(row.data()));
        }
        skip = shard.capacity > skip ? (step - (shard.capacity - skip) % step) % step : skip - shard.capacity;
    }
}
