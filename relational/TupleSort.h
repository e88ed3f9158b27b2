// Sorting of flat row stores: n rows of `width` CellIds laid end to end, sorted
// in place into ascending lexicographic id order (column 0 first) and freed of
// repeated rows. With value-ordered ids (CellPool::orderByValue) this is the
// output order of a relation.
#pragma once

#include <cstdint>
#include <vector>

#include "values/CellPool.h"

// Sorts the rows and removes repeats; returns the number of rows kept, which
// are at the front of `cells` (the vector is shrunk to them).
std::size_t sortUniqueRows(std::vector<CellId>& cells, std::uint32_t width);

// Lexicographic row order on ids, column 0 first.
struct RowComparator {
    std::uint32_t width = 0;
    bool operator()(const CellId* a, const CellId* b) const {
        for (std::uint32_t i = 0; i < width; ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    }
};
