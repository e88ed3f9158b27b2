#include "relational/TupleSort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "values/RowWidth.h"

namespace {

// Widths sorted by code compiled for them; rows of other widths are sorted
// by code that reads the width at run time.
constexpr std::uint32_t kFixedWidths = 8;
static_assert(kFixedWidths >= 2, "rows of a run-time width have at least two cells");

// Stores of fewer rows are never sorted by radix: its counting tables would
// cost more than the rows.
constexpr std::size_t kRadixRows = std::size_t{1} << 11;
// Bits of a cell that one radix pass sorts on.
constexpr unsigned kRadixBits = 11;

// Comparison sort of rows of W cells (0: `runtimeWidth`, which is then more
// than kFixedWidths). A one-cell row is a CellId to std::sort, a row of
// another fixed width a std::array<CellId, W>, which it moves as a value and
// compares with unrolled code. Rows of a run-time width are sorted as a
// permutation: entries of the row's first two cells as one 64-bit key (which
// decides most comparisons without reading the row) and its place, 16 bytes
// a row; the permutation is then applied in place cycle by cycle, so that
// every row moves about once. Measured on rows of 9 to 16 cells: a third to
// half faster than an introsort that swaps rows while they fit in the caches
// (as the parts of a large store sorted on a WorkerPool do), but about half
// as fast on a million rows sorted whole, where every row is fetched from
// memory at random.
template <std::uint32_t W>
void comparisonSort(CellId* cells, std::size_t rows, std::uint32_t runtimeWidth) {
    if constexpr (W == 1) {
        std::sort(cells, cells + rows);
    } else if constexpr (W != 0) {
        using Fixed = std::array<CellId, W>;
        static_assert(sizeof(Fixed) == W * sizeof(CellId) && alignof(Fixed) == alignof(CellId));
        Fixed* first = reinterpret_cast<Fixed*>(cells);
        std::sort(first, first + rows);
    } else {
        const std::size_t width = runtimeWidth;
        struct Entry {
            std::uint64_t key;
            std::size_t row;
        };
        std::vector<Entry> order(rows);
        for (std::size_t r = 0; r < rows; ++r)
            order[r] = Entry{std::uint64_t{cells[r * width]} << 32 | cells[r * width + 1], r};
        std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
            if (a.key != b.key) return a.key < b.key;
            return std::lexicographical_compare(cells + a.row * width + 2, cells + (a.row + 1) * width,
                                                cells + b.row * width + 2, cells + (b.row + 1) * width);
        });
        // Row order[r].row goes to place r: each cycle of the permutation is
        // followed from its first place, with that place's row set aside.
        std::vector<CellId> aside(width);
        for (std::size_t r = 0; r < rows; ++r) {
            if (order[r].row == r) continue;
            std::copy(cells + r * width, cells + (r + 1) * width, aside.begin());
            std::size_t to = r;
            for (std::size_t from = order[to].row; from != r; from = order[to].row) {
                std::copy(cells + from * width, cells + (from + 1) * width, cells + to * width);
                order[to].row = to;
                to = from;
            }
            std::copy(aside.begin(), aside.end(), cells + to * width);
            order[to].row = to;
        }
    }
}

// Whether a radix sort of these rows of W cells (0: `runtimeWidth`) is
// expected to beat a comparison sort; highest[c] is the highest cell of
// column c. Costs per row, in half nanoseconds, as measured on 4K to 1M rows
// of widths 2 to 8 (bench/sort): a comparison sort about 10 per level of its
// log2(rows) levels; a radix pass about 2 + width while the rows and their
// copy stay in the caches (up to kCachedBytes) and twice that beyond, plus
// clearing and summing its counts. So radix wins on narrow rows and on
// columns of few bits, and loses on large stores of wide rows of many bits.
constexpr std::size_t kCachedBytes = std::size_t{8} << 20;
template <std::uint32_t W>
bool radixWins(std::size_t rows, std::uint32_t runtimeWidth, const std::vector<CellId>& highest) {
    const std::size_t width = rowWidth<W>(runtimeWidth);
    std::size_t passes = 0;
    for (const CellId h : highest) passes += (std::bit_width(h) + kRadixBits - 1) / kRadixBits;
    const std::size_t perPass = (2 * rows * width * sizeof(CellId) <= kCachedBytes ? 2 + width : 4 + 2 * width) +
                                2 * (std::size_t{1} << kRadixBits) / rows;
    return passes * perPass <= 10 * static_cast<std::size_t>(std::bit_width(rows));
}

// Least-significant-digit radix sort: stable counting passes of kRadixBits,
// from the last column to the first, each pass only over the bits that column
// uses (highest[c]: its highest cell). Returns false (rows untouched) when no
// temporary copy can be had.
template <std::uint32_t W>
bool radixSort(CellId* cells, std::size_t rows, std::uint32_t runtimeWidth, const std::vector<CellId>& highest) {
    const std::uint32_t width = rowWidth<W>(runtimeWidth);
    constexpr std::size_t kBuckets = std::size_t{1} << kRadixBits;
    CellId* spare = static_cast<CellId*>(std::malloc(rows * width * sizeof(CellId)));
    if (spare == nullptr) return false;
    CellId* from = cells;
    CellId* to = spare;
    std::vector<std::size_t> start(kBuckets);
    for (std::uint32_t c = width; c-- > 0;) {
        for (unsigned shift = 0; shift < 32 && (highest[c] >> shift) != 0; shift += kRadixBits) {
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

// Sorts rows of W cells (0: `runtimeWidth`): by radix when that is allowed
// (mayCopy), worth it, and a copy can be had; otherwise by comparison.
template <std::uint32_t W>
void sortRows(CellId* cells, std::size_t rows, std::uint32_t runtimeWidth, bool mayCopy) {
    const std::uint32_t width = rowWidth<W>(runtimeWidth);
    if (mayCopy && rows >= kRadixRows) {
        std::vector<CellId> highest(width, 0);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::uint32_t c = 0; c < width; ++c) highest[c] = std::max(highest[c], cells[r * width + c]);
        if (radixWins<W>(rows, width, highest) && radixSort<W>(cells, rows, width, highest)) return;
    }
    comparisonSort<W>(cells, rows, width);
}

// Removes repeats from sorted rows of W cells (0: `runtimeWidth`); returns the
// number kept, which are at the front.
template <std::uint32_t W>
std::size_t uniqueRows(CellId* cells, std::size_t rows, std::uint32_t runtimeWidth) {
    const std::uint32_t width = rowWidth<W>(runtimeWidth);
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

namespace {

// Moves rows of W cells (0: `runtimeWidth`) in place into bins by the cell in
// column `column`: bin (cell - lowest) >> shift, which must be below
// start.size() - 1, takes rows start[b] to start[b + 1]. Each row is moved
// at most once to its bin, cycle by cycle (American flag sort).
template <std::uint32_t W>
void scatterIntoBins(CellId* cells, std::uint32_t runtimeWidth, std::uint32_t column, CellId lowest, unsigned shift,
                     const std::vector<std::size_t>& start) {
    const std::uint32_t width = rowWidth<W>(runtimeWidth);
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
    const std::uint32_t width = rowWidth<W>(runtimeWidth);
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
        const std::pair<std::size_t, std::size_t> range = blockOf(worker);
        const std::size_t from = range.first, to = range.second;  // plain names: lambdas below capture them
        CellId* low = lowest.data() + std::size_t{worker} * width;
        CellId* high = highest.data() + std::size_t{worker} * width;
        withWidth<kFixedWidths>(width,
                                [&](auto w) { columnBounds<w>(cells + from * width, to - from, width, low, high); });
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
        withWidth<kFixedWidths>(width, [&](auto w) { scatterIntoBins<w>(cells, width, column, low, shift, start); });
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
    return withWidth<kFixedWidths>(width, [&](auto w) {
        if (rows > 1) sortRows<w>(cells, rows, width, mayCopy);
        return uniqueRows<w>(cells, rows, width);
    });
}
