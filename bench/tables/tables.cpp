// Row sets compared: deduce's RowTable against Abseil's flat_hash_set and
// btree_set, keeping the distinct two-cell rows of a transitive closure of a
// chain (the rows of bench's tc-chain at size l: 8M distinct rows), inserted
// in rounds as the evaluator derives them, half of the inserts repeats; then
// every row read back in order, as the writer does.
//
// Prints, per structure: seconds to insert, seconds to read in order, and
// the peak resident memory of a process that does only that.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "relational/RowTable.h"

namespace {

using Clock = std::chrono::steady_clock;

// The rows of round k of a chain's closure: (x, x + k) for every x, each
// offered twice, in a shuffled order within the round.
template <class Insert>
void feed(std::uint32_t nodes, Insert&& insert) {
    std::mt19937 random(7);
    std::vector<std::uint64_t> round;
    for (std::uint32_t k = 1; k < nodes; ++k) {
        round.clear();
        for (std::uint32_t x = 0; x + k < nodes; ++x) {
            const std::uint64_t row = (std::uint64_t{x} << 32) | (x + k);
            round.push_back(row);
            round.push_back(row);
        }
        std::shuffle(round.begin(), round.end(), random);
        for (const std::uint64_t row : round) insert(row);
    }
}

struct Result {
    double insert = 0, read = 0;
    std::uint64_t check = 0;
};

Result runRowTable(std::uint32_t nodes) {
    Result r;
    RowTable table(2, nodes);
    const auto start = Clock::now();
    // In batches of 256 rows, as the evaluator inserts what it derives.
    std::vector<CellId> batch;
    std::uint8_t added[256];
    feed(nodes, [&](std::uint64_t row) {
        batch.push_back(static_cast<CellId>(row >> 32));
        batch.push_back(static_cast<CellId>(row));
        if (batch.size() == 512) {
            table.insertMany(batch.data(), 256, added);
            batch.clear();
        }
    });
    table.insertMany(batch.data(), batch.size() / 2, added);
    const auto inserted = Clock::now();
    WorkerPool pool(1);
    table.sort(pool);
    for (std::size_t run = 0; run < table.runCount(); ++run)
        for (std::size_t i = 0; i < table.runRows(run); ++i) {
            const CellId* row = table.runData(run) + i * 2;
            r.check = r.check * 31 + row[0] + row[1];
        }
    r.insert = std::chrono::duration<double>(inserted - start).count();
    r.read = std::chrono::duration<double>(Clock::now() - inserted).count();
    return r;
}

Result runFlat(std::uint32_t nodes) {
    Result r;
    absl::flat_hash_set<std::uint64_t> set;
    const auto start = Clock::now();
    feed(nodes, [&](std::uint64_t row) { set.insert(row); });
    const auto inserted = Clock::now();
    // Rows in order need a sorted copy; the set is freed first.
    std::vector<std::uint64_t> rows(set.begin(), set.end());
    absl::flat_hash_set<std::uint64_t>().swap(set);
    std::sort(rows.begin(), rows.end());
    for (const std::uint64_t row : rows) r.check = r.check * 31 + (row >> 32) + (row & 0xffffffffu);
    r.insert = std::chrono::duration<double>(inserted - start).count();
    r.read = std::chrono::duration<double>(Clock::now() - inserted).count();
    return r;
}

Result runBtree(std::uint32_t nodes) {
    Result r;
    absl::btree_set<std::uint64_t> set;
    const auto start = Clock::now();
    feed(nodes, [&](std::uint64_t row) { set.insert(row); });
    const auto inserted = Clock::now();
    for (const std::uint64_t row : set) r.check = r.check * 31 + (row >> 32) + (row & 0xffffffffu);
    r.insert = std::chrono::duration<double>(inserted - start).count();
    r.read = std::chrono::duration<double>(Clock::now() - inserted).count();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t nodes = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 4000;
    struct Entry {
        const char* name;
        std::function<Result(std::uint32_t)> run;
    };
    const Entry entries[] = {
        {"RowTable", runRowTable}, {"absl::flat_hash_set", runFlat}, {"absl::btree_set", runBtree}};
    std::printf("%-20s %10s %10s %12s  (%u-node chain, %llu rows)\n", "structure", "insert s", "read s", "peak MiB",
                nodes, static_cast<unsigned long long>(nodes) * (nodes - 1) / 2);
    std::uint64_t expected = 0;
    for (const Entry& e : entries) {
        // Each in a process of its own, so that its peak memory is its own.
        int pipe[2];
        if (::pipe(pipe) != 0) return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            const Result r = e.run(nodes);
            ::write(pipe[1], &r, sizeof r);
            ::_exit(0);
        }
        Result r;
        ::close(pipe[1]);
        if (::read(pipe[0], &r, sizeof r) != sizeof r) return 1;
        ::close(pipe[0]);
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        if (expected == 0) expected = r.check;
        std::printf("%-20s %10.2f %10.2f %12.1f%s\n", e.name, r.insert, r.read, usage.ru_maxrss / 1024.0,
                    r.check == expected ? "" : "  MISMATCH");
    }
    return 0;
}
