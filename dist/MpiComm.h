// MpiComm: the Comm of a run under mpirun, one rank per process, on
// MPI_COMM_WORLD. Only built with -DDEDUCE_MPI=ON.
//
// MpiComm::start() initialises MPI (one thread calls MPI; the workers never
// do) and makes the Comm of this process, or none when the process was not
// started by mpirun or is its only rank (then the run is a plain
// single-process one), or fails when MPI cannot start; MPI is finalised when
// the Comm is destroyed. A rank that waits in a collective
// call yields its core to the others (mpi_yield_when_idle is set before MPI
// starts), so oversubscribed ranks do not spin a core away from the work.
#pragma once

#include <memory>

#include "dist/Comm.h"

class MpiComm final : public Comm {
public:
    static Status start(int& argc, char**& argv, std::unique_ptr<MpiComm>& comm);
    ~MpiComm() override;

    int rank() const override { return rank_; }
    int size() const override { return size_; }
    Status exchange(const Words& out, const std::vector<std::size_t>& to, Words& in,
                    std::vector<std::size_t>& from) override;
    Status sum(std::uint64_t value, std::uint64_t& result) override;
    Status max(std::uint64_t value, std::uint64_t& result) override;
    Status allGather(const Words& words, std::vector<Words>& all) override;
    Status broadcast(Words& words, int root) override;
    Status send(int to, const Words& words) override;
    Status receive(int from, Words& words) override;
    [[noreturn]] void abort(int status) override;

private:
    MpiComm(int rank, int size) : rank_(rank), size_(size) {}
    // The outcome of an MPI call by its code; a failure names this rank and
    // leaves the Comm failed.
    Status check(int code, const char* what);
    // A message whose count or offsets pass the ints MPI takes.
    Status tooLarge();
    int rank_ = 0, size_ = 1;
};

// Whether this process was started by an MPI launcher (mpirun, mpiexec).
bool startedByMpi();
