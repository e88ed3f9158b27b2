// HashIndex: finds the rows of one relation that hold given cells in a fixed
// list of key columns. Rows with equal keys are chained newest first, so a
// caller that wants only rows below some row number can stop early.
//
// The index stores row numbers only and reads keys from the relation it is
// given, which must be the relation it was built for. It covers the rows
// [0, indexedRows()); the owner adds newer rows with add() when it chooses, so
// the chains stay stable while a caller walks them.
#pragma once

#include <cstdint>
#include <vector>

#include "values/CellPool.h"
#include "values/IdHashTable.h"

class Relation;

class HashIndex {
public:
    static constexpr std::uint32_t kNone = IdHashTable::kNone;

    explicit HashIndex(std::vector<std::uint32_t> columns) : columns_(std::move(columns)) {}

    const std::vector<std::uint32_t>& columns() const { return columns_; }
    std::uint32_t indexedRows() const { return static_cast<std::uint32_t>(next_.size()); }
    std::size_t memoryBytes() const { return next_.capacity() * 4 + heads_.memoryBytes(); }

    // Indexes the relation's rows [indexedRows(), relation.size()).
    void catchUp(const Relation& relation);

    // The newest indexed row whose key columns hold key[0..columns().size()), or kNone.
    std::uint32_t find(const Relation& relation, const CellId* key) const;
    // The next older row with the same key as `row`, or kNone.
    std::uint32_t next(std::uint32_t row) const { return next_[row]; }
    void prefetch(std::uint32_t row) const { __builtin_prefetch(&next_[row]); }

private:
    std::vector<std::uint32_t> columns_;
    std::vector<std::uint32_t> next_;
    IdHashTable heads_;
};
