// Sorting of flat row stores: n rows of `width` CellIds laid end to end, sorted
// in place into ascending lexicographic id order (column 0 first) and freed of
// repeated rows. With value-ordered ids (CellPool::orderByValue) this is the
// output order of a relation.
//
// The rows belong to the caller, who must not touch them during the call.
// The form that takes a WorkerPool runs on its workers (so calls it like
// WorkerPool::run); the other runs on the calling thread alone.
#pragma once

#include <cstdint>
#include <vector>

#include "base/WorkerPool.h"
#include "values/CellPool.h"

// Sorts `rows` rows of `cells` and removes repeats; returns the number of
// rows kept, which are at the front. With mayCopy, large stores are sorted by
// radix through a temporary copy of the rows (faster, but as much memory again
// for a moment) where radix is expected to beat a comparison sort: on narrow
// rows, and on columns of few bits. Otherwise the rows are sorted in place,
// by std::sort; rows of more than eight cells through an index of 16 bytes
// per row.
std::size_t sortUniqueRows(CellId* cells, std::size_t rows, std::uint32_t width, bool mayCopy = true);

// The same with the work shared among the pool's workers. A large store is
// first put in ranges of its first column (of the first column whose cells
// are not all the same), and each range is then sorted on its own by
// whichever worker is free. With spareBytes enough for a copy of the whole
// store, the workers move their rows into the ranges of the copy at once;
// otherwise the calling thread moves them within the store. A range is
// sorted through a copy of it when such copies on every worker at once take
// no more than a sixteenth of the rows' bytes or a megabyte, whichever is
// more (or, without the whole copy, spareBytes if that is more still).
// Gives the same rows as the form above, in the same order.
std::size_t sortUniqueRows(WorkerPool& pool, CellId* cells, std::size_t rows, std::uint32_t width,
                           std::size_t spareBytes);

// Lexicographic row order on ids, column 0 first.
struct RowComparator {
    std::uint32_t width = 0;
    bool operator()(const CellId* a, const CellId* b) const {
        for (std::uint32_t i = 0; i < width; ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    }
};
