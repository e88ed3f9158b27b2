#include "relational/TupleSort.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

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
void sortRows(CellId* cells, std::size_t rows, std::uint32_t width) {
    RowSorter<W>(cells, width).sort(static_cast<std::ptrdiff_t>(rows));
}

// Least-significant-digit radix sort: stable counting passes of 11 bits, from
// the last column to the first, each pass only over the bits that column uses.
// Returns false (rows untouched) when no temporary copy can be had.
template <std::uint32_t W>
bool radixSortRows(CellId* cells, std::size_t rows, std::uint32_t runtimeWidth) {
    const std::uint32_t width = W ? W : runtimeWidth;
    constexpr unsigned kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::vector<CellId> highest(width, 0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::uint32_t c = 0; c < width; ++c) highest[c] = std::max(highest[c], cells[r * width + c]);
    CellId* spare = static_cast<CellId*>(std::malloc(rows * width * sizeof(CellId)));
    if (spare == nullptr) return false;
    CellId* from = cells;
    CellId* to = spare;
    std::vector<std::size_t> start(kBuckets);
    for (std::uint32_t c = width; c-- > 0;) {
        for (unsigned shift = 0; shift < 32 && (highest[c] >> shift) != 0; shift += kBits) {
            std::fill(start.begin(), start.end(), 0);
            for (std::size_t r = 0; r < rows; ++r) ++start[(from[r * width + c] >> shift) & (kBuckets - 1)];
            std::size_t sum = 0;
            for (std::size_t& s : start) sum += std::exchange(s, sum);
            for (std::size_t r = 0; r < rows; ++r) {
                const CellId* row = from + r * width;
                CellId* out = to + start[(row[c] >> shift) & (kBuckets - 1)]++ * width;
                for (std::uint32_t k = 0; k < width; ++k) out[k] = row[k];
            }
            std::swap(from, to);
        }
    }
    if (from != cells) std::copy(from, from + rows * width, cells);
    std::free(spare);
    return true;
}

}  // namespace

static bool radixSort(CellId* cells, std::size_t rows, std::uint32_t width) {
    switch (width) {
        case 1: return radixSortRows<1>(cells, rows, width);
        case 2: return radixSortRows<2>(cells, rows, width);
        case 3: return radixSortRows<3>(cells, rows, width);
        default: return radixSortRows<0>(cells, rows, width);
    }
}

std::size_t sortUniqueRows(CellId* cells, std::size_t rows, std::uint32_t width, bool mayCopy) {
    if (width == 0) return rows == 0 ? 0 : 1;
    if (rows > 1) {
        if (!mayCopy || rows < (std::size_t{1} << 11) || !radixSort(cells, rows, width)) {
            switch (width) {
                case 1: std::sort(cells, cells + rows); break;
                case 2: sortRows<2>(cells, rows, width); break;
                case 3: sortRows<3>(cells, rows, width); break;
                case 4: sortRows<4>(cells, rows, width); break;
                default: sortRows<0>(cells, rows, width); break;
            }
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const CellId* row = cells + i * width;
        if (kept != 0 && std::equal(row, row + width, cells + (kept - 1) * width)) continue;
        if (kept != i) std::copy(row, row + width, cells + kept * width);
        ++kept;
    }
    return kept;
}
