// HashIndex: finds the rows of one relation that hold given cells in a fixed
// list of key columns, and hands them over without a look at the relation.
//
// Each entry of the index is one row: its row number and, when the index
// copies rows, the cells of its other columns (the payload), in column order.
// An index over a relation whose rows stay in a store need not copy them. The entries of one key are
// kept in small blocks, in the order the rows were added (ascending row
// numbers within a block), the blocks linked newest first: a caller that
// wants only rows below some row number can stop early, and a lookup reads
// the rows' cells from a few contiguous blocks instead of from rows spread
// over a store.
//
// An index whose key is every column of rows kept in a store (a row set: at
// most one row per key, since a relation's stored rows are free of repeats)
// keeps no blocks: its hash table maps each row straight to its row number
// and compares keys with the rows in the store, about 14 bytes a row instead
// of about 36. Explanations look rows up this way; evaluation seldom does.
//
// The index owns its entries. Rows are added with add(), numbered in the
// order given; the owner feeds it every row of the relation once, in the
// order the rows are numbered.
//
// Threads: the const calls (lookups and the figures) only read, and may run
// on any number of threads at once while nothing adds to the index: every
// worker of a round looks rows up through it. add() changes it, on one
// thread with no reader: between rounds (Relation::nextRound) or when the
// index is made.
#pragma once

#include <cstdint>
#include <vector>

#include "relational/RowStore.h"
#include "values/CellPool.h"
#include "values/IdHashTable.h"

class HashIndex {
public:
    static constexpr std::uint32_t kNone = IdHashTable::kNone;
    // A key's first block has room for kFirstBlockRows entries; each further
    // block for twice as many as the one before, up to kMaxBlockRows, so that
    // the many keys with one or two rows waste little and keys with many rows
    // are read in long runs.
    static constexpr std::uint32_t kFirstBlockRows = 2;
    static constexpr std::uint32_t kMaxBlockRows = 64;

    // Over rows of `width` cells. With copyRows, entries hold the other
    // columns; otherwise rows are read from the relation's store, which every
    // call that reads rows is given.
    HashIndex(std::vector<std::uint32_t> keyColumns, std::uint32_t width, bool copyRows);
    HashIndex(const HashIndex&) = delete;
    HashIndex& operator=(const HashIndex&) = delete;

    const std::vector<std::uint32_t>& columns() const { return columns_; }
    std::size_t bytesHeld() const { return words_.capacity() * sizeof(std::uint32_t) + heads_.memoryBytes(); }
    bool copiesRows() const { return copyRows_; }
    // Distinct keys among the rows added so far.
    std::size_t keyCount() const { return heads_.size(); }
    // Where column `column`, which must not be a key column, stands in a payload.
    std::uint32_t payloadPosition(std::uint32_t column) const;

    // Adds `count` rows laid end to end, numbered on from the rows added
    // before. A row set also needs the store, which holds them by then.
    void add(const CellId* rows, std::size_t count, const RowStore* store = nullptr);

    // Calls fn(const CellId* row) for every row numbered in [lo, hi) whose
    // key columns hold key[0..columns().size()), newest first. When the index
    // copies rows, `row` is the payload (the other columns, in order) and
    // store may be null; otherwise it is the row itself, read from `store`,
    // the relation's rows in row-number order, which fn may let grow.
    template <class Fn>
    void forEach(const CellId* key, std::size_t lo, std::size_t hi, const RowStore* store, Fn&& fn) const;

    // Calls fn(std::uint32_t rowNumber) for the rows numbered below hi whose
    // key columns hold key[0..columns().size()), oldest first, until fn
    // returns true; returns whether it did. For searches that want the
    // earliest rows (explanations), not for joins. `store` as for forEach.
    template <class Fn>
    bool findOldest(const CellId* key, std::size_t hi, const RowStore* store, Fn&& fn) const;

    // Whether any row added holds `key` in the key columns (`store` as for forEach).
    bool hasKey(const CellId* key, const RowStore* store) const {
        return rowSet_ ? findRow(key, *store) != kNone : find(key) != kNone;
    }

private:
    // A block is words_[b, ...): next block, entry count, room (entries), the
    // key cells, then room entries of 1 + payloadWidth_ words.
    std::size_t entry(std::uint32_t block, std::uint32_t i) const {
        return block + 3 + columns_.size() + std::size_t{i} * (1 + payloadWidth_);
    }
    bool blockHasKey(std::uint32_t block, const CellId* key) const;
    // The newest block of the key, or kNone.
    std::uint32_t find(const CellId* key) const;
    // A row set's row of the key, or kNone.
    std::uint32_t findRow(const CellId* key, const RowStore& store) const;
    std::uint32_t next(std::uint32_t block) const { return words_[block]; }
    std::uint32_t count(std::uint32_t block) const { return words_[block + 1]; }
    std::uint32_t rowNumber(std::uint32_t block, std::uint32_t i) const { return words_[entry(block, i)]; }
    const CellId* payload(std::uint32_t block, std::uint32_t i) const { return words_.data() + entry(block, i) + 1; }

    std::vector<std::uint32_t> columns_;
    std::uint32_t width_;                // cells per row
    std::vector<std::uint32_t> others_;  // the non-key columns, ascending, when copying rows
    bool copyRows_;
    bool rowSet_ = false;
    std::uint32_t payloadWidth_;
    RowStore words_;     // grows in place where the system can move pages
    IdHashTable heads_;  // key to its newest block
    std::size_t indexed_ = 0;
};

// Inlined into the join that calls it, with fn: called out of line, it cost
// andersen at size m 8% more instructions (cachegrind) and about a sixth more time at size l.
template <class Fn>
[[gnu::always_inline]] inline void HashIndex::forEach(const CellId* key, std::size_t lo, std::size_t hi,
                                                      const RowStore* store, Fn&& fn) const {
    if (rowSet_) {
        const std::uint32_t r = findRow(key, *store);
        if (r != kNone && r >= lo && r < hi) fn(store->data() + std::size_t{r} * width_);
        return;
    }
    // Blocks come newest first, entries ascending within a block; the next
    // block is fetched while this one is handled, and rows read from the
    // store are fetched a block at a time.
    for (std::uint32_t b = find(key); b != kNone;) {
        const std::uint32_t after = next(b);
        if (after != kNone) __builtin_prefetch(words_.data() + after);
        const std::uint32_t n = count(b);
        if (rowNumber(b, 0) < hi) {
            if (!copyRows_)
                for (std::uint32_t i = 0; i < n; ++i)
                    __builtin_prefetch(store->data() + std::size_t{rowNumber(b, i)} * width_);
            for (std::uint32_t i = n; i-- > 0;) {
                const std::uint32_t r = rowNumber(b, i);
                if (r >= hi) continue;
                if (r < lo) return;
                fn(copyRows_ ? payload(b, i) : store->data() + std::size_t{r} * width_);
            }
        }
        b = after;
    }
}

template <class Fn>
bool HashIndex::findOldest(const CellId* key, std::size_t hi, const RowStore* store, Fn&& fn) const {
    if (rowSet_) {
        const std::uint32_t r = findRow(key, *store);
        return r != kNone && r < hi && fn(r);
    }
    // Blocks are linked newest first, entries ascending within a block: the
    // chain read backwards is every row of the key in ascending order.
    std::vector<std::uint32_t> blocks;
    for (std::uint32_t b = find(key); b != kNone; b = next(b)) blocks.push_back(b);
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b)
        for (std::uint32_t i = 0, n = count(*b); i < n; ++i) {
            const std::uint32_t r = rowNumber(*b, i);
            if (r >= hi) return false;
            if (fn(r)) return true;
        }
    return false;
}
