#include "dist/MpiComm.h"

#include <malloc.h>
#include <mpi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// What an MPI call's code says: success, or what failed.
Status outcome(int code, const char* what) {
    if (code == MPI_SUCCESS) return Status::success();
    // MPI's own allocations failing is this rank running out of memory.
    int kind = MPI_SUCCESS;
    MPI_Error_class(code, &kind);
    if (kind == MPI_ERR_NO_MEM) throw std::bad_alloc();
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    MPI_Error_string(code, text, &length);
    return Status::failure(std::string(what) + " failed: " + std::string(text, static_cast<std::size_t>(length)));
}

// Counts and offsets of MPI calls are ints: pieces are kept below that.
constexpr std::size_t kMostCount = 0x7fffffff;

// Turns sizes into the ints MPI takes, noting whether every one fitted.
struct Counts {
    bool fit = true;
    int operator()(std::size_t n) {
        fit = fit && n <= kMostCount;
        return static_cast<int>(n);
    }
};

}  // namespace

Status MpiComm::check(int code, const char* what) {
    Status status = outcome(code, what);
    return status.ok() ? status : failed(Status::failure("rank " + std::to_string(rank_) + ": " + status.message()));
}

Status MpiComm::tooLarge() {
    return failed(Status::failure("rank " + std::to_string(rank_) + ": a message between ranks is too large"));
}

bool startedByMpi() {
    // Open MPI, MPICH and the PMIx launchers each leave one of these.
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK", "PMI_RANK"})
        if (std::getenv(name) != nullptr) return true;
    return false;
}

Status MpiComm::start(int& argc, char**& argv, std::unique_ptr<MpiComm>& comm) {
    comm.reset();
    if (!startedByMpi()) return Status::success();
    // One rank has no one to speak to: it runs as a plain process, without
    // the quarter of a second MPI takes to start.
    if (const char* size = std::getenv("OMPI_COMM_WORLD_SIZE"); size != nullptr && std::strcmp(size, "1") == 0)
        return Status::success();
    // Ranks waiting in a collective give up their core instead of polling it
    // (ranks may outnumber the cores); what the user set stays.
    ::setenv("OMPI_MCA_mpi_yield_when_idle", "1", 0);
    // Ranks that all run on one machine speak through shared memory alone:
    // starting the network transports besides took 0.34 s instead of 0.15 s
    // for two ranks here. What the user set stays.
    const char* local = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE");
    const char* world = std::getenv("OMPI_COMM_WORLD_SIZE");
    if (local != nullptr && world != nullptr && std::strcmp(local, world) == 0) {
        ::setenv("OMPI_MCA_pml", "ob1", 0);
        ::setenv("OMPI_MCA_btl", "self,vader", 0);
    }
    int provided = 0;
    if (Status status = outcome(MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided), "MPI_Init_thread");
        !status.ok())
        return status;
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    // Once MPI has started, glibc's moving threshold for giving large blocks
    // their own mappings ends up high, so that freed tables and buffers stay
    // in the heap: sg at 250,000 nodes peaked at 239 MiB on one rank against
    // 212 MiB for the plain binary, and at 211 MiB with the threshold fixed
    // at glibc's first value. What the user set stays.
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    comm.reset(new MpiComm(rank, size));
    return Status::success();
}

MpiComm::~MpiComm() { MPI_Finalize(); }

Status MpiComm::exchange(const Words& out, const std::vector<std::size_t>& to, Words& in,
                         std::vector<std::size_t>& from) {
    if (!failure().ok()) return failure();
    const std::size_t ranks = static_cast<std::size_t>(size_);
    // Every rank learns what every rank sends to every other, so that the
    // words land in place in `in` whatever the rounds they come in, and all
    // agree on the rounds (none when nothing is sent).
    std::vector<std::uint64_t> sending(ranks), all(ranks * ranks);
    for (std::size_t r = 0; r < ranks; ++r) sending[r] = to[r + 1] - to[r];
    if (Status status = check(MPI_Allgather(sending.data(), static_cast<int>(ranks), MPI_UINT64_T, all.data(),
                                            static_cast<int>(ranks), MPI_UINT64_T, MPI_COMM_WORLD),
                              "MPI_Allgather");
        !status.ok())
        return status;
    std::vector<std::uint64_t> coming(ranks);
    std::uint64_t most = 0;
    for (std::size_t r = 0; r < ranks; ++r) coming[r] = all[r * ranks + static_cast<std::size_t>(rank_)];
    for (const std::uint64_t words : all) most = std::max(most, words);
    from.assign(ranks + 1, 0);
    for (std::size_t r = 0; r < ranks; ++r) from[r + 1] = from[r] + coming[r];
    in.resize(from[ranks]);
    // Rounds of at most kExchangeWords / ranks to and from each rank.
    const std::size_t piece = std::max<std::size_t>(kExchangeWords / ranks, 1);
    const std::size_t rounds = (most + piece - 1) / piece;
    std::vector<int> sendCounts(ranks), sendOffsets(ranks), receiveCounts(ranks), receiveOffsets(ranks);
    for (std::size_t round = 0; round < rounds; ++round) {
        const std::size_t done = round * piece;
        Counts asCount;
        for (std::size_t r = 0; r < ranks; ++r) {
            sendCounts[r] = asCount(sending[r] > done ? std::min<std::size_t>(piece, sending[r] - done) : 0);
            sendOffsets[r] = asCount(to[r] + std::min<std::size_t>(done, sending[r]));
            receiveCounts[r] = asCount(coming[r] > done ? std::min<std::size_t>(piece, coming[r] - done) : 0);
            receiveOffsets[r] = asCount(from[r] + std::min<std::size_t>(done, coming[r]));
        }
        if (!asCount.fit) return tooLarge();
        if (Status status =
                check(MPI_Alltoallv(out.data(), sendCounts.data(), sendOffsets.data(), MPI_UINT32_T, in.data(),
                                    receiveCounts.data(), receiveOffsets.data(), MPI_UINT32_T, MPI_COMM_WORLD),
                      "MPI_Alltoallv");
            !status.ok())
            return status;
    }
    return Status::success();
}

Status MpiComm::sum(std::uint64_t value, std::uint64_t& result) {
    if (!failure().ok()) return failure();
    result = 0;
    return check(MPI_Allreduce(&value, &result, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD), "MPI_Allreduce");
}

Status MpiComm::max(std::uint64_t value, std::uint64_t& result) {
    if (!failure().ok()) return failure();
    result = 0;
    return check(MPI_Allreduce(&value, &result, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD), "MPI_Allreduce");
}

Status MpiComm::allGather(const Words& words, std::vector<Words>& out) {
    if (!failure().ok()) return failure();
    const std::size_t ranks = static_cast<std::size_t>(size_);
    Counts asCount;
    int count = asCount(words.size());
    if (!asCount.fit) return tooLarge();
    std::vector<int> counts(ranks), offsets(ranks);
    if (Status status =
            check(MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD), "MPI_Allgather");
        !status.ok())
        return status;
    std::size_t total = 0;
    for (std::size_t r = 0; r < ranks; ++r) {
        offsets[r] = asCount(total);
        total += static_cast<std::size_t>(counts[r]);
    }
    if (!asCount.fit) return tooLarge();
    Words all(total);
    if (Status status = check(MPI_Allgatherv(words.data(), count, MPI_UINT32_T, all.data(), counts.data(),
                                             offsets.data(), MPI_UINT32_T, MPI_COMM_WORLD),
                              "MPI_Allgatherv");
        !status.ok())
        return status;
    out.assign(ranks, Words{});
    for (std::size_t r = 0; r < ranks; ++r)
        out[r].assign(all.begin() + offsets[r], all.begin() + offsets[r] + counts[r]);
    return Status::success();
}

Status MpiComm::broadcast(Words& words, int root) {
    if (!failure().ok()) return failure();
    std::uint64_t count = words.size();
    if (Status status = check(MPI_Bcast(&count, 1, MPI_UINT64_T, root, MPI_COMM_WORLD), "MPI_Bcast"); !status.ok())
        return status;
    words.resize(count);
    for (std::size_t at = 0; at < count; at += kExchangeWords) {
        const int piece = static_cast<int>(std::min<std::size_t>(kExchangeWords, count - at));
        if (Status status = check(MPI_Bcast(words.data() + at, piece, MPI_UINT32_T, root, MPI_COMM_WORLD), "MPI_Bcast");
            !status.ok())
            return status;
    }
    return Status::success();
}

Status MpiComm::send(int to, const Words& words) {
    if (!failure().ok()) return failure();
    if (words.size() > kMostCount) return tooLarge();
    return check(MPI_Send(words.data(), static_cast<int>(words.size()), MPI_UINT32_T, to, 0, MPI_COMM_WORLD),
                 "MPI_Send");
}

Status MpiComm::receive(int from, Words& words) {
    if (!failure().ok()) return failure();
    MPI_Status status;
    if (Status probed = check(MPI_Probe(from, 0, MPI_COMM_WORLD, &status), "MPI_Probe"); !probed.ok()) return probed;
    int count = 0;
    MPI_Get_count(&status, MPI_UINT32_T, &count);
    words.assign(static_cast<std::size_t>(count), 0);
    return check(MPI_Recv(words.data(), count, MPI_UINT32_T, from, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE), "MPI_Recv");
}

void MpiComm::abort(int status) {
    MPI_Abort(MPI_COMM_WORLD, status);
    std::_Exit(status);
}
