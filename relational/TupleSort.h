// Sorting of flat row stores: n rows of `width` CellIds laid end to end, sorted
// in place into ascending lexicographic id order (column 0 first) and freed of
// repeated rows. With value-ordered ids (CellPool::orderByValue) this is the
// output order of a relation.
#pragma once

#include <cstdint>
#include <vector>

#include "values/CellPool.h"

// Sorts `rows` rows of `cells` and removes repeats; returns the number of
// rows kept, which are at the front. With mayCopy, large stores are sorted by
// radix through a temporary copy of the rows (faster, but as much memory again
// for a moment); otherwise everything is sorted in place.
std::size_t sortUniqueRows(CellId* cells, std::size_t rows, std::uint32_t width, bool mayCopy = true);

// Lexicographic row order on ids, column 0 first.
struct RowComparator {
    std::uint32_t width = 0;
    bool operator()(const CellId* a, const CellId* b) const {
        for (std::uint32_t i = 0; i < width; ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    }
};
