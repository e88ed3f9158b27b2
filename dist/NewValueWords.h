// NewValueWords: how a value that evaluation computed on one rank (an id of
// CellPool's new values, which differs from rank to rank) travels to
// another: by value, as its kind and its bits (a number) or its bytes (a
// string), read back into the receiving pool's id for the same value.
//
// Free functions over a pool the caller owns; appendNewValue() only reads
// the pool and may run beside the pool's other shared calls, readNewValue()
// adds to it as CellPool::numberId() and stringId() do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dist/Comm.h"
#include "values/CellPool.h"

// Appends the value of the new id `id` (at or above pool.orderedEnd()).
void appendNewValue(Comm::Words& words, const CellPool& pool, CellId id);

// Reads a value appendNewValue() wrote at `at`, moving `at` past it;
// returns the value's id in `pool`.
CellId readNewValue(const Comm::Words& words, std::size_t& at, CellPool& pool);

// A hash of the value of a new id that is the same on every rank.
std::uint64_t newValueHash(const CellPool& pool, CellId id);
