// PrefixSearch: finds the rows laid end to end in lexicographic id order (a
// loaded relation's store after sortUnique(), or a relation frozen from its
// table) that start with given cells, without an index over them. Where the
// first column's ids are dense (their range at most twice the rows), a table
// by first id gives where that id's rows start, so a lookup reads two words
// and then the rows (searched by the other key cells among that id's rows);
// otherwise the leading cells of every kStride-th row, kept apart, narrow the
// search to one stretch of kStride rows, which is searched where it lies.
// A negated atom over a complete relation is answered so, and a join step
// looks up a sorted relation by its leading columns so, in a few bytes a row
// at most instead of the 14 to 36 of a hash index.
//
// Borrows the rows, which must neither move nor change while it is used;
// owns its tables. Made on one thread; the lookups only read and may run on
// any number of threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "values/CellPool.h"

class PrefixSearch {
public:
    static constexpr std::size_t kStride = 16;

    // Over `count` rows of `width` cells at `rows`, searched by their first
    // `keyWidth` cells (1 to width).
    PrefixSearch(const CellId* rows, std::size_t count, std::uint32_t width, std::uint32_t keyWidth);
    PrefixSearch(const PrefixSearch&) = delete;
    PrefixSearch& operator=(const PrefixSearch&) = delete;

    // Whether a row starts with key[0..keyWidth).
    bool hasPrefix(const CellId* key) const {
        const std::size_t r = lowerBound(key);
        return r < count_ && compare(rows_ + r * width_, key) == 0;
    }
    // Calls fn(const CellId* row) for every row that starts with
    // key[0..keyWidth), in order.
    template <class Fn>
    void forEach(const CellId* key, Fn&& fn) const {
        for (std::size_t r = lowerBound(key); r < count_ && compare(rows_ + r * width_, key) == 0; ++r)
            fn(rows_ + r * width_);
    }
    std::uint32_t keyWidth() const { return keyWidth_; }
    std::size_t bytesHeld() const { return (samples_.capacity() + starts_.capacity()) * sizeof(CellId); }

private:
    // The first row not below key[0..keyWidth) (count_ when none).
    std::size_t lowerBound(const CellId* key) const;
    // How the first keyWidth_ cells at `a` compare with `key`: <0, 0, >0.
    int compare(const CellId* a, const CellId* key) const {
        for (std::uint32_t k = 0; k < keyWidth_; ++k)
            if (a[k] != key[k]) return a[k] < key[k] ? -1 : 1;
        return 0;
    }

    const CellId* rows_;
    std::size_t count_;
    std::uint32_t width_, keyWidth_;
    // Dense first ids: starts_[id - lowest_] is the first row whose first
    // cell is id or more, for ids from lowest_ to one past the highest.
    CellId lowest_ = 0;
    std::vector<std::uint32_t> starts_;
    std::vector<CellId> samples_;  // otherwise: the first keyWidth_ cells of rows 0, kStride, 2 kStride, ...
};
