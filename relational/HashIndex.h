// HashIndex: finds the rows of one relation that hold given cells in a fixed
// list of key columns.
//
// The row numbers of one key are kept in small blocks, ascending within a
// block, the blocks linked newest first: a caller that wants only rows below
// some row number can stop early, and a block tells several row numbers at
// once, so their rows can be fetched from memory together.
//
// The index stores row numbers only and reads keys from the relation it is
// given, which must be the relation it was built for. It covers the rows
// [0, indexedRows()); the owner adds newer rows with catchUp() when it
// chooses, so blocks stay as they are while a caller walks them.
#pragma once

#include <cstdint>
#include <vector>

#include "values/CellPool.h"
#include "values/IdHashTable.h"

class Relation;

class HashIndex {
public:
    static constexpr std::uint32_t kNone = IdHashTable::kNone;
    static constexpr std::uint32_t kBlockRows = 6;

    struct Block {
        std::uint32_t next = kNone;  // the block of older rows with the same key
        std::uint32_t count = 0;
        std::uint32_t rows[kBlockRows] = {};
    };

    explicit HashIndex(std::vector<std::uint32_t> columns) : columns_(std::move(columns)) {}

    const std::vector<std::uint32_t>& columns() const { return columns_; }
    std::size_t indexedRows() const { return indexed_; }
    std::size_t bytesHeld() const { return blocks_.capacity() * sizeof(Block) + heads_.memoryBytes(); }

    // Indexes the relation's rows [indexedRows(), relation.size()).
    void catchUp(const Relation& relation);

    // The newest block of the rows whose key columns hold key[0..columns().size()), or kNone.
    std::uint32_t find(const Relation& relation, const CellId* key) const;
    const Block& block(std::uint32_t id) const { return blocks_[id]; }
    void prefetch(std::uint32_t id) const { __builtin_prefetch(&blocks_[id]); }

private:
    // Whether the rows of a block hold key in the key columns.
    bool blockHasKey(const Relation& relation, std::uint32_t block, const CellId* key) const;

    std::vector<std::uint32_t> columns_;
    std::vector<Block> blocks_;
    IdHashTable heads_;  // key to its newest block
    std::size_t indexed_ = 0;
};
