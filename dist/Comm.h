// Comm: what the processes of one run say to each other. A run on one
// process has a Comm of one (LocalComm), whose calls return at once with what
// a single rank would get; a run under mpirun has one rank per process
// (MpiComm.h), each holding its share of the relations. The evaluator and
// the writer only speak through this interface, so that nothing but
// MpiComm.cpp names MPI.
//
// Every call but rank(), size(), send(), receive() and abort() is
// collective: every rank must make it, in the same order, with arguments of
// the same shape, or the run hangs. A Comm is for the thread that owns the
// run; no call may run on several threads at once.
//
// A call that speaks to other ranks returns a Status (running out of memory
// is std::bad_alloc, as everywhere). A failure leaves the Comm failed: every
// later call fails at once with the same Status, speaking to no rank, since
// no rank can tell any more where the others are. Nothing recovers from it:
// the caller stops and ends the run on every rank (abort()), for the others
// may be waiting for this one. failure() tells whether that happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Status.h"

class Comm {
public:
    Comm() = default;
    Comm(const Comm&) = delete;
    Comm& operator=(const Comm&) = delete;
    virtual ~Comm() = default;

    virtual int rank() const = 0;
    virtual int size() const = 0;
    bool distributed() const { return size() > 1; }

    // Words: the unit that rows travel in (a CellId is one).
    using Words = std::vector<std::uint32_t>;

    // All to all: out[to[r], to[r + 1]) goes to rank r (`to` has size() + 1
    // offsets); `in` receives what every rank sent here, rank after rank,
    // rank r's at in[from[r], from[r + 1]). Large exchanges go in several
    // rounds of at most kExchangeWords from each rank, so that the
    // transport's buffers stay small.
    virtual Status exchange(const Words& out, const std::vector<std::size_t>& to, Words& in,
                            std::vector<std::size_t>& from) = 0;
    static constexpr std::size_t kExchangeWords = std::size_t{1} << 20;  // 4 MiB

    // The sum and the greatest of every rank's value, into `result`.
    virtual Status sum(std::uint64_t value, std::uint64_t& result) = 0;
    virtual Status max(std::uint64_t value, std::uint64_t& result) = 0;
    // Every rank's words, by rank, on every rank.
    virtual Status allGather(const Words& words, std::vector<Words>& all) = 0;
    // root's words, on every rank.
    virtual Status broadcast(Words& words, int root) = 0;

    // Point to point, in order between two ranks: send() returns once
    // `words` may be reused; receive() waits for the next words from `from`.
    virtual Status send(int to, const Words& words) = 0;
    virtual Status receive(int from, Words& words) = 0;

    // Ends every process of the run at once with this exit status.
    [[noreturn]] virtual void abort(int status) = 0;

    // The first failure among the ranks' statuses (the lowest rank's), on
    // every rank; success when every rank succeeded. Collective. When
    // speaking fails, that failure instead.
    Status firstFailure(const Status& status);
    // The same for a flag: whether any rank's is true.
    Status any(bool flag, bool& result);

    // The failure that left the Comm failed (see above); success while none did.
    const Status& failure() const { return failure_; }

protected:
    // Records a failure of speaking to other ranks; returns what the call
    // that met it, and every later one, returns.
    Status failed(Status status) {
        if (failure_.ok()) failure_ = std::move(status);
        return failure_;
    }

private:
    Status failure_;
};

// The Comm of a run on one process.
class LocalComm final : public Comm {
public:
    int rank() const override { return 0; }
    int size() const override { return 1; }
    Status exchange(const Words& out, const std::vector<std::size_t>& to, Words& in,
                    std::vector<std::size_t>& from) override;
    Status sum(std::uint64_t value, std::uint64_t& result) override {
        result = value;
        return failure();
    }
    Status max(std::uint64_t value, std::uint64_t& result) override {
        result = value;
        return failure();
    }
    Status allGather(const Words& words, std::vector<Words>& all) override {
        all = {words};
        return failure();
    }
    Status broadcast(Words&, int) override { return failure(); }
    // There is no other rank: both fail.
    Status send(int, const Words&) override;
    Status receive(int, Words&) override;
    [[noreturn]] void abort(int status) override;
};

// Text in words and back, for messages that travel between ranks.
Comm::Words wordsOfText(const std::string& text);
std::string textOfWords(const Comm::Words& words);

// A 64-bit count as two words, the low one first, and back.
inline void appendWide(Comm::Words& words, std::uint64_t value) {
    words.push_back(static_cast<std::uint32_t>(value));
    words.push_back(static_cast<std::uint32_t>(value >> 32));
}
inline std::uint64_t wideAt(const Comm::Words& words, std::size_t at) {
    return words[at] | std::uint64_t{words[at + 1]} << 32;
}
