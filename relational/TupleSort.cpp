#include "relational/TupleSort.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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

// Removes repeats from sorted rows of W cells (0: `runtimeWidth`); returns the
// number kept, which are at the front.
template <std::uint32_t W>
std::size_t uniqueRows(CellId* cells, std::size_t rows, std::uint32_t runtimeWidth) {
    const std::uint32_t width = W ? W : runtimeWidth;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const CellId* row = cells + i * width;
        if (kept != 0 && std::equal(row, row + width, cells + (kept - 1) * width)) continue;
        if (kept != i) std::copy(row, row + width, cells + kept * width);
        ++kept;
    }
    return kept;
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

namespace {

// Moves rows of W cells (0: `runtimeWidth`) in place into bins by the cell in
// column `column`: bin (cell - lowest) >> shift, which must be below
// start.size() - 1, takes rows start[b] to start[b + 1]. Each row is moved
// at most once to its bin, cycle by cycle (American flag sort).
template <std::uint32_t W>
void scatterIntoBins(CellId* cells, std::uint32_t runtimeWidth, std::uint32_t column, CellId lowest, unsigned shift,
                     const std::vector<std::size_t>& start) {
    const std::uint32_t width = W ? W : runtimeWidth;
    const std::size_t bins = start.size() - 1;
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    std::vector<CellId> carriedCells(width);
    CellId* carried = carriedCells.data();
    auto binOf = [&](const CellId* row) { return static_cast<std::size_t>((row[column] - lowest) >> shift); };
    for (std::size_t b = 0; b < bins; ++b) {
        const std::size_t end = start[b + 1];
        while (next[b] < end) {
            CellId* home = cells + next[b] * width;
            std::size_t d = binOf(home);
            if (d == b) {
                ++next[b];
                continue;
            }
            // Carry the row to its bin, take the one found there on, until
            // a row of this bin comes back to fill the home slot.
            std::copy(home, home + width, carried);
            do {
                CellId* to = cells + next[d]++ * width;
                std::swap_ranges(carried, carried + width, to);
                d = binOf(carried);
            } while (d != b);
            std::copy(carried, carried + width, home);
            ++next[b];
        }
    }
}

// The lowest and highest cell of every column of `rows` rows of W cells (0:
// `runtimeWidth`), into low[c] and high[c].
template <std::uint32_t W>
void columnBounds(const CellId* cells, std::size_t rows, std::uint32_t runtimeWidth, CellId* low, CellId* high) {
    const std::uint32_t width = W ? W : runtimeWidth;
    // Found apart from low and high, which share cache lines with other
    // workers' bounds.
    std::vector<CellId> lo(width, std::numeric_limits<CellId>::max()), hi(width, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const CellId* row = cells + r * width;
        for (std::uint32_t c = 0; c < width; ++c) {
            lo[c] = std::min(lo[c], row[c]);
            hi[c] = std::max(hi[c], row[c]);
        }
    }
    std::copy(lo.begin(), lo.end(), low);
    std::copy(hi.begin(), hi.end(), high);
}

// Stores of fewer rows are sorted whole, on the calling thread.
constexpr std::size_t kPartitionRows = std::size_t{1} << 15;
// Bins of the partitioning pass, at most: as many as a radix pass has.
constexpr unsigned kBinBits = 8;
// Rows of a range sorted on its own: as many as fit in about this many bytes
// (about half a core's second-level cache, for the range and its copy), but
// at least a few ranges for every worker.
constexpr std::size_t kRangeBytes = std::size_t{256} << 10;

}  // namespace

std::size_t sortUniqueRows(WorkerPool& pool, CellId* cells, std::size_t rows, std::uint32_t width,
                           std::size_t spareBytes) {
    const std::size_t rowBytes = std::size_t{width} * sizeof(CellId);
    const std::size_t bytes = rows * rowBytes;
    // Copies of ranges take at most this much at once, beyond a whole copy.
    const std::size_t allowance = std::max(bytes / 16, std::size_t{1} << 20);
    if (width == 0 || rows < kPartitionRows)
        return sortUniqueRows(cells, rows, width, bytes <= std::max(allowance, spareBytes));
    // The rows are looked at in one block per worker; any free worker takes
    // a block (a worker may miss a task: WorkerPool.h), and a block's
    // results go to the block's own place.
    const unsigned workers = pool.size();
    auto blockOf = [&](unsigned worker) {
        return std::pair<std::size_t, std::size_t>{rows * worker / workers, rows * (worker + 1) / workers};
    };

    // The rows are put in ranges of the first column that is not the same in
    // every row (rows that agree on the columns before it sort by it first).
    std::vector<CellId> lowest(std::size_t{workers} * width), highest(std::size_t{workers} * width);
    pool.forEach(workers, [&](std::size_t block, unsigned) {
        const unsigned worker = static_cast<unsigned>(block);
        const auto [from, to] = blockOf(worker);
        CellId* low = lowest.data() + std::size_t{worker} * width;
        CellId* high = highest.data() + std::size_t{worker} * width;
        switch (width) {
            case 1: columnBounds<1>(cells + from * width, to - from, width, low, high); break;
            case 2: columnBounds<2>(cells + from * width, to - from, width, low, high); break;
            case 3: columnBounds<3>(cells + from * width, to - from, width, low, high); break;
            default: columnBounds<0>(cells + from * width, to - from, width, low, high); break;
        }
    });
    std::uint32_t column = 0;
    CellId low = 0, high = 0;
    for (; column < width; ++column) {
        low = std::numeric_limits<CellId>::max();
        high = 0;
        for (unsigned w = 0; w < workers; ++w) {
            low = std::min(low, lowest[std::size_t{w} * width + column]);
            high = std::max(high, highest[std::size_t{w} * width + column]);
        }
        if (low != high) break;
    }
    if (column == width) return 1;  // every row the same
    unsigned shift = 0;
    while (((high - low) >> shift) >= (1u << kBinBits)) ++shift;
    const std::size_t bins = ((high - low) >> shift) + 1;

    std::vector<std::size_t> counts(std::size_t{workers} * bins, 0);
    pool.forEach(workers, [&](std::size_t block, unsigned) {
        const unsigned worker = static_cast<unsigned>(block);
        const auto [from, to] = blockOf(worker);
        std::size_t* count = counts.data() + std::size_t{worker} * bins;
        for (std::size_t r = from; r < to; ++r) ++count[(cells[r * width + column] - low) >> shift];
    });
    std::vector<std::size_t> start(bins + 1, 0);
    for (std::size_t b = 0; b < bins; ++b) {
        start[b + 1] = start[b];
        for (unsigned w = 0; w < workers; ++w) start[b + 1] += counts[std::size_t{w} * bins + b];
    }
    // With room for a copy, every worker moves its own rows into the bins of
    // the copy at once; without, the rows are moved within the store by the
    // calling thread.
    const std::unique_ptr<CellId, decltype(&std::free)> copy(
        bytes <= spareBytes ? static_cast<CellId*>(std::malloc(bytes)) : nullptr, &std::free);
    CellId* spare = copy.get();
    CellId* binned = spare != nullptr ? spare : cells;
    if (spare != nullptr) {
        pool.forEach(workers, [&](std::size_t block, unsigned) {
            const unsigned worker = static_cast<unsigned>(block);
            const auto [from, to] = blockOf(worker);
            // This worker's rows of bin b go after those of the workers before it.
            std::vector<std::size_t> next(start.begin(), start.end() - 1);
            for (unsigned w = 0; w < worker; ++w)
                for (std::size_t b = 0; b < bins; ++b) next[b] += counts[std::size_t{w} * bins + b];
            for (std::size_t r = from; r < to; ++r) {
                const CellId* row = cells + r * width;
                std::copy(row, row + width, spare + next[(row[column] - low) >> shift]++ * width);
            }
        });
    } else {
        switch (width) {
            case 1: scatterIntoBins<1>(cells, width, column, low, shift, start); break;
            case 2: scatterIntoBins<2>(cells, width, column, low, shift, start); break;
            case 3: scatterIntoBins<3>(cells, width, column, low, shift, start); break;
            default: scatterIntoBins<0>(cells, width, column, low, shift, start); break;
        }
    }

    // Neighbouring bins make up a range of about the target size; a larger
    // bin is a range of its own.
    const std::size_t target =
        std::max<std::size_t>(1, std::min(kRangeBytes / rowBytes, rows / (std::size_t{workers} * 4)));
    struct Range {
        std::size_t begin, end, kept;
    };
    std::vector<Range> ranges;
    for (std::size_t b = 0; b < bins; ++b) {
        if (start[b + 1] == start[b]) continue;
        if (!ranges.empty() && start[b + 1] - ranges.back().begin <= target)
            ranges.back().end = start[b + 1];
        else
            ranges.push_back(Range{start[b], start[b + 1], 0});
    }
    // Larger ranges first, so that no worker is left with a large one at the end.
    std::vector<std::size_t> order(ranges.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return ranges[a].end - ranges[a].begin > ranges[b].end - ranges[b].begin;
    });
    pool.forEach(order.size(), [&](std::size_t i, unsigned) {
        Range& range = ranges[order[i]];
        const std::size_t n = range.end - range.begin;
        const std::size_t room = spare != nullptr ? allowance : std::max(allowance, spareBytes);
        range.kept = sortUniqueRows(binned + range.begin * width, n, width, n * rowBytes * workers <= room);
    });
    // The kept rows of each range, closed up.
    std::size_t kept = 0;
    if (spare == nullptr) {
        for (const Range& range : ranges) {
            if (range.begin != kept)
                std::memmove(cells + kept * width, cells + range.begin * width, range.kept * rowBytes);
            kept += range.kept;
        }
        return kept;
    }
    std::vector<std::size_t> to(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        to[i] = kept;
        kept += ranges[i].kept;
    }
    pool.forEach(ranges.size(), [&](std::size_t i, unsigned) {
        std::memcpy(cells + to[i] * width, spare + ranges[i].begin * width, ranges[i].kept * rowBytes);
    });
    return kept;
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
    switch (width) {
        case 1: return uniqueRows<1>(cells, rows, width);
        case 2: return uniqueRows<2>(cells, rows, width);
        case 3: return uniqueRows<3>(cells, rows, width);
        default: return uniqueRows<0>(cells, rows, width);
    }
}
