// RowSet: the set of rows a relation holds, so that inserting a row it holds
// already adds nothing. Rows of one or two cells are kept whole in the table
// (no look at the row store); wider rows are kept as row numbers with a hash,
// compared against the relation's row store on a hash match.
//
// The set does not own the rows; callers pass the row store (rows of `width`
// cells laid end to end) to every call that may compare against it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "values/CellPool.h"
#include "values/IdHashTable.h"

class RowSet {
public:
    explicit RowSet(std::uint32_t width) : width_(width) {}
    RowSet(const RowSet&) = delete;
    RowSet& operator=(const RowSet&) = delete;
    ~RowSet() { clear(); }

    // Adds the row, to be stored as row number `id`, unless an equal row is in
    // the set; returns whether it was added.
    bool insert(const CellId* row, std::uint32_t id, const CellId* store);
    // Starts fetching the memory a later insert of this row will touch.
    void prefetch(const CellId* row) const;
    // Makes room for this many rows in all.
    void reserve(std::size_t rows);
    void clear();

private:
    // A pair is stored as its packed cells plus one, so that zero marks an
    // empty slot and a fresh table is zeroed memory the system hands out
    // lazily instead of memory written through.
    static std::uint64_t pack(const CellId* row) { return ((std::uint64_t{row[0]} << 32) | row[1]) + 1; }
    static std::uint64_t mix(std::uint64_t key) { return key * 0x9e3779b97f4a7c15ULL; }
    static constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
    static std::uint64_t* allocateZeroed(std::size_t slots);
    static void release(std::uint64_t* table, std::size_t slots);

    // Pairs are spread over shards by the top bits of their hash, and each
    // shard grows on its own, so that growing never holds an old and a new
    // copy of the whole set at once.
    static constexpr unsigned kShardBits = 6;
    struct Shard {
        std::uint64_t* slots = nullptr;  // owned
        std::size_t capacity = 0;
        std::size_t count = 0;
        unsigned shift = 64;
        std::size_t position(std::uint64_t mixed) const {
            return static_cast<std::size_t>((mixed << kShardBits) >> shift);
        }
    };
    static Shard& shardOf(Shard* shards, std::uint64_t mixed) { return shards[mixed >> (64 - kShardBits)]; }
    static void grow(Shard& shard, std::size_t capacity);

    std::uint32_t width_;
    IdHashTable ids_;  // widths other than 2
    Shard shards_[std::size_t{1} << kShardBits];  // width 2: packed rows
};
