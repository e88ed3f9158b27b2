// The row sort alone (relational/TupleSort.cpp): sortUniqueRows on `rows`
// rows of each width, cells drawn below `domain` (0: the whole 32-bit range),
// median milliseconds of `runs` sorts of fresh copies, in four ways: on one
// thread with room for a copy (radix allowed), on one thread in place, and on
// a WorkerPool of one and of two workers with room for a copy.
//
//     sort ROWS DOMAIN RUNS THREADS WIDTH...
//
// THREADS 1 times the three ways on one thread (the pool of two shows 0), 2
// only the pool of two. Built with AGAINST defined, the program also holds a
// second build of the sort (againstSortUniqueRows: another checkout's
// TupleSort.cpp compiled with sortUniqueRows renamed), and every run times the
// two one after the other, in turns, so that a busy machine slows both alike;
// it then prints a second line per width for that build. The last column is
// a checksum of the kept rows, the same for every way and every build.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "relational/TupleSort.h"

#ifdef AGAINST
std::size_t againstSortUniqueRows(CellId* cells, std::size_t rows, std::uint32_t width, bool mayCopy);
std::size_t againstSortUniqueRows(WorkerPool& pool, CellId* cells, std::size_t rows, std::uint32_t width,
                                  std::size_t spareBytes);
constexpr int kBuilds = 2;
#else
constexpr int kBuilds = 1;
#endif

namespace {

struct Timing {
    double ms[kBuilds] = {};
    std::uint64_t check[kBuilds] = {};
};

// Sorts a fresh copy of cells with build b of the sort, `runs` times per build
// in turns; median milliseconds per build.
template <class Sort>
Timing time(const std::vector<CellId>& cells, std::uint32_t width, int runs, Sort&& sort) {
    Timing t;
    std::vector<double> times[kBuilds];
    std::vector<CellId> copy(cells.size());
    for (int k = 0; k < runs; ++k)
        for (int i = 0; i < kBuilds; ++i) {
            const int b = (k + i) % kBuilds;
            std::copy(cells.begin(), cells.end(), copy.begin());
            const auto start = std::chrono::steady_clock::now();
            const std::size_t kept = sort(b, copy.data());
            times[b].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            std::uint64_t sum = kept;
            for (std::size_t c = 0; c < kept * width; ++c) sum = sum * 31 + copy[c];
            t.check[b] = sum;
        }
    for (int b = 0; b < kBuilds; ++b) {
        std::sort(times[b].begin(), times[b].end());
        t.ms[b] = times[b][times[b].size() / 2];
    }
    return t;
}

std::size_t sortWith(int build, CellId* cells, std::size_t rows, std::uint32_t width, bool mayCopy) {
#ifdef AGAINST
    if (build == 1) return againstSortUniqueRows(cells, rows, width, mayCopy);
#endif
    (void)build;
    return sortUniqueRows(cells, rows, width, mayCopy);
}

std::size_t sortWith(int build, WorkerPool& pool, CellId* cells, std::size_t rows, std::uint32_t width,
                     std::size_t spareBytes) {
#ifdef AGAINST
    if (build == 1) return againstSortUniqueRows(pool, cells, rows, width, spareBytes);
#endif
    (void)build;
    return sortUniqueRows(pool, cells, rows, width, spareBytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: sort ROWS DOMAIN RUNS THREADS WIDTH...\n");
        return 2;
    }
    const std::size_t rows = std::strtoull(argv[1], nullptr, 10);
    const CellId domain = static_cast<CellId>(std::strtoull(argv[2], nullptr, 10));
    const int runs = std::atoi(argv[3]);
    const bool two = std::atoi(argv[4]) == 2;
    WorkerPool pool(two ? 2 : 1);
    for (int a = 5; a < argc; ++a) {
        const std::uint32_t width = static_cast<std::uint32_t>(std::atoi(argv[a]));
        std::mt19937 random(width);
        std::vector<CellId> cells(rows * width);
        for (CellId& c : cells) c = domain == 0 ? CellId(random()) : CellId(random() % domain);
        const std::size_t bytes = cells.size() * sizeof(CellId);
        auto onPool = [&](int b, CellId* c) { return sortWith(b, pool, c, rows, width, bytes); };
        Timing ways[4];
        if (two) {
            ways[3] = time(cells, width, runs, onPool);
        } else {
            ways[0] = time(cells, width, runs, [&](int b, CellId* c) { return sortWith(b, c, rows, width, true); });
            ways[1] = time(cells, width, runs, [&](int b, CellId* c) { return sortWith(b, c, rows, width, false); });
            ways[2] = time(cells, width, runs, onPool);
        }
        const Timing& first = ways[two ? 3 : 0];
        for (int b = 0; b < kBuilds; ++b) {
            bool same = true;
            for (const Timing& w : ways) same = same && (w.check[b] == 0 || w.check[b] == first.check[0]);
            std::printf("%-8s %5u %10.1f %10.1f %10.1f %10.1f  %016llx%s\n", b == 0 ? "this" : "against", width,
                        ways[0].ms[b], ways[1].ms[b], ways[2].ms[b], ways[3].ms[b],
                        static_cast<unsigned long long>(first.check[b]), same ? "" : " MISMATCH");
        }
    }
}
