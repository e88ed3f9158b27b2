// ThreadComm: a Comm whose ranks are threads of one process, so that a run
// over several ranks (the round exchange, rebalancing, the ranked output)
// can be exercised, and checked against the single process, without
// mpirun. A ThreadGroup of N ranks hands out one ThreadComm per rank; each
// is used by one thread, the rank's, which makes the collective calls in the
// same order as the others, as under mpirun.
//
// The group owns what the ranks share (a slot per rank for what each
// contributes to a collective call, the queues of send() and receive()) and
// must outlive its Comms. A collective call writes the rank's slot, waits
// until every rank has, reads the others', and waits again before the slots
// are reused. abort() ends the process, as MPI_Abort ends the job.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "dist/Comm.h"

class ThreadGroup;

class ThreadComm final : public Comm {
public:
    int rank() const override { return rank_; }
    int size() const override;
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
    // Every rank's value combined, from 0.
    Status reduce(std::uint64_t value, std::uint64_t& result, std::uint64_t (*combine)(std::uint64_t, std::uint64_t));
    friend class ThreadGroup;
    ThreadComm(ThreadGroup& group, int rank) : group_(group), rank_(rank) {}
    ThreadGroup& group_;
    int rank_ = 0;
};

class ThreadGroup {
public:
    explicit ThreadGroup(int ranks);
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    int size() const { return static_cast<int>(comms_.size()); }
    // Rank r's Comm, for rank r's thread alone.
    ThreadComm& comm(int rank) { return *comms_[static_cast<std::size_t>(rank)]; }

private:
    friend class ThreadComm;
    using Words = Comm::Words;
    // What one rank puts into a collective call: words, and for an
    // exchange, where each rank's part of them starts.
    struct Slot {
        Words words;
        std::vector<std::size_t> to;
    };
    // Publishes `mine` as `rank`'s contribution, waits for every rank's,
    // runs read(every rank's) and waits until every rank has read.
    template <class Read>
    void collective(int rank, Slot mine, Read&& read);
    // Waits until every rank has arrived here as often as this one.
    void meet() REQUIRES(mutex_);

    std::vector<std::unique_ptr<ThreadComm>> comms_;
    Mutex mutex_;
    std::condition_variable wake_;
    std::size_t arrived_ GUARDED_BY(mutex_) = 0;
    std::size_t generation_ GUARDED_BY(mutex_) = 0;
    std::vector<Slot> slots_ GUARDED_BY(mutex_);                // per rank: its contribution
    std::vector<std::deque<Words>> queues_ GUARDED_BY(mutex_);  // per (from, to): words sent, in order
};
