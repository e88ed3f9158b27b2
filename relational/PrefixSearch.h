// PrefixSearch: tells whether rows laid end to end in lexicographic id order
// (a loaded relation's store after sortUnique(), or a relation frozen from
// its table) hold a row that starts with given cells, without an index over
// them: the leading cells of every kStride-th row, kept apart, narrow the
// search to one stretch of kStride rows, which is searched where it lies.
// A negated atom over a complete relation is answered so in about 1/kStride
// of the memory of a hash set of its rows.
//
// Borrows the rows, which must neither move nor change while it is used;
// owns its samples. Made on one thread; hasPrefix() only reads and may run
// on any number of threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "values/CellPool.h"

class PrefixSearch {
public:
    static constexpr std::size_t kStride = 64;

    // Over `count` rows of `width` cells at `rows`, searched by their first
    // `keyWidth` cells (1 to width).
    PrefixSearch(const CellId* rows, std::size_t count, std::uint32_t width, std::uint32_t keyWidth);
    PrefixSearch(const PrefixSearch&) = delete;
    PrefixSearch& operator=(const PrefixSearch&) = delete;

    // Whether a row starts with key[0..keyWidth).
    bool hasPrefix(const CellId* key) const;
    std::size_t bytesHeld() const { return samples_.capacity() * sizeof(CellId); }

private:
    // How the first keyWidth_ cells at `a` compare with `key`: <0, 0, >0.
    int compare(const CellId* a, const CellId* key) const {
        for (std::uint32_t k = 0; k < keyWidth_; ++k)
            if (a[k] != key[k]) return a[k] < key[k] ? -1 : 1;
        return 0;
    }

    const CellId* rows_;
    std::size_t count_;
    std::uint32_t width_, keyWidth_;
    std::vector<CellId> samples_;  // the first keyWidth_ cells of rows 0, kStride, 2 kStride, ...
};
