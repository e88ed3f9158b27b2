#include "relational/TupleSort.h"

#include <algorithm>
#include <cstring>

namespace {

// Introsort over fixed-width rows: Hoare partitioning around a middle pivot,
// heapsort when the recursion gets too deep, insertion sort for short ranges.
// W is the width when known at compile time, 0 when it is only known at run time.
template <std::uint32_t W>
class RowSorter {
public:
    RowSorter(CellId* base, std::uint32_t width) : base_(base), width_(W ? W : width), pivot_(width_) {}

    void sort(std::ptrdiff_t n) {
        int depth = 0;
        for (std::ptrdiff_t m = n; m > 1; m >>= 1) depth += 2;
        sortRange(0, n - 1, depth);
    }

private:
    CellId* at(std::ptrdiff_t i) const { return base_ + i * static_cast<std::ptrdiff_t>(width()); }
    std::uint32_t width() const { return W ? W : width_; }
    bool less(const CellId* a, const CellId* b) const {
        for (std::uint32_t i = 0; i < width(); ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return false;
    }
    void swapRows(std::ptrdiff_t i, std::ptrdiff_t j) { std::swap_ranges(at(i), at(i) + width(), at(j)); }

    // Sorts rows lo..hi, both inclusive.
    void sortRange(std::ptrdiff_t lo, std::ptrdiff_t hi, int depth) {
        while (hi - lo >= 16) {
            if (depth-- == 0) {
                heapSort(lo, hi);
                return;
            }
            const std::ptrdiff_t mid = lo + (hi - lo) / 2;
            if (less(at(mid), at(lo))) swapRows(mid, lo);
            if (less(at(hi), at(lo))) swapRows(hi, lo);
            if (less(at(hi), at(mid))) swapRows(hi, mid);
            std::copy(at(mid), at(mid) + width(), pivot_.data());
            const CellId* pivot = pivot_.data();
            std::ptrdiff_t i = lo - 1, j = hi + 1;
            for (;;) {
                do ++i; while (less(at(i), pivot));
                do --j; while (less(pivot, at(j)));
                if (i >= j) break;
                swapRows(i, j);
            }
            // Rows lo..j are not above the pivot, rows j+1..hi not below it.
            if (j - lo < hi - j) {
                sortRange(lo, j, depth);
                lo = j + 1;
            } else {
                sortRange(j + 1, hi, depth);
                hi = j;
            }
        }
        insertionSort(lo, hi);
    }

    void insertionSort(std::ptrdiff_t lo, std::ptrdiff_t hi) {
        for (std::ptrdiff_t i = lo + 1; i <= hi; ++i)
            for (std::ptrdiff_t j = i; j > lo && less(at(j), at(j - 1)); --j) swapRows(j, j - 1);
    }

    void siftDown(std::ptrdiff_t lo, std::ptrdiff_t root, std::ptrdiff_t count) {
        for (;;) {
            std::ptrdiff_t child = 2 * root + 1;
            if (child >= count) return;
            if (child + 1 < count && less(at(lo + child), at(lo + child + 1))) ++child;
            if (!less(at(lo + root), at(lo + child))) return;
            swapRows(lo + root, lo + child);
            root = child;
        }
    }

    void heapSort(std::ptrdiff_t lo, std::ptrdiff_t hi) {
        const std::ptrdiff_t count = hi - lo + 1;
        for (std::ptrdiff_t root = count / 2 - 1; root >= 0; --root) siftDown(lo, root, count);
        for (std::ptrdiff_t last = count - 1; last > 0; --last) {
            swapRows(lo, lo + last);
            siftDown(lo, 0, last);
        }
    }

    CellId* base_;
    std::uint32_t width_;
    std::vector<CellId> pivot_;
};

template <std::uint32_t W>
void sortRows(std::vector<CellId>& cells, std::uint32_t width) {
    RowSorter<W>(cells.data(), width).sort(static_cast<std::ptrdiff_t>(cells.size() / width));
}

}  // namespace

std::size_t sortUniqueRows(std::vector<CellId>& cells, std::uint32_t width) {
    if (width == 0) return 0;
    const std::size_t n = cells.size() / width;
    if (n > 1) {
        switch (width) {
            case 1: std::sort(cells.begin(), cells.end()); break;
            case 2: sortRows<2>(cells, width); break;
            case 3: sortRows<3>(cells, width); break;
            case 4: sortRows<4>(cells, width); break;
            default: sortRows<0>(cells, width); break;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const CellId* row = cells.data() + i * width;
        if (kept != 0 && std::equal(row, row + width, cells.data() + (kept - 1) * width)) continue;
        if (kept != i) std::copy(row, row + width, cells.data() + kept * width);
        ++kept;
    }
    cells.resize(kept * width);
    return kept;
}
