// MpiComm: the Comm of a run under mpirun, one rank per process, on
// MPI_COMM_WORLD. Only built with -DDEDUCE_MPI=ON.
//
// MpiComm::start() initialises MPI (one thread calls MPI; the workers never
// do) and returns the Comm of this process, or null when the process was not
// started by mpirun or is its only rank (then the run is a plain
// single-process one); MPI is finalised when the Comm is destroyed. A rank that waits in a collective
// call yields its core to the others (mpi_yield_when_idle is set before MPI
// starts), so oversubscribed ranks do not spin a core away from the work.
#pragma once

#include <memory>

#include "dist/Comm.h"

class MpiComm final : public Comm {
public:
    static std::unique_ptr<MpiComm> start(int& argc, char**& argv);
    ~MpiComm() override;

    int rank() const override { return rank_; }
    int size() const override { return size_; }
    void exchange(const Words& out, const std::vector<std::size_t>& to, Words& in,
                  std::vector<std::size_t>& from) override;
    std::uint64_t sum(std::uint64_t value) override;
    std::uint64_t max(std::uint64_t value) override;
    std::vector<Words> allGather(const Words& words) override;
    void broadcast(Words& words, int root) override;
    void send(int to, const Words& words) override;
    Words receive(int from) override;
    [[noreturn]] void abort(int status) override;

private:
    MpiComm(int rank, int size) : rank_(rank), size_(size) {}
    int rank_ = 0, size_ = 1;
};

// Whether this process was started by an MPI launcher (mpirun, mpiexec).
bool startedByMpi();
