// WorkerPool: a fixed team of threads that run one task at a time, all of
// them at once, for the parts of a run that split their work: evaluating a
// round, sorting tables, formatting the output.
//
// run(task) calls task(0) on the calling thread and task(worker) on every
// other worker that is free to join before the caller's own call returns;
// it returns when every call has. So a task must share its work through
// claims (as forEach does), never by worker number: a worker that is late,
// asleep or busy elsewhere (the machine may be shared) simply misses the
// task, and the caller never waits for one that has not started. A pool of
// one starts no thread and runs the task inline, exactly as a plain call
// would. Between tasks the other workers spin for a millisecond, then sleep.
// When there are more workers than cores the process may use, no more than
// one per core (the caller's aside, at least one) is awake at a time: the
// others sleep, and a task wakes only as many as that allows, since more
// would only take turns on the cores and spin while they wait.
//
// forEach(n, fn) is the usual way to share work: items 0..n-1 are claimed in
// order, a block at a time, by whichever worker is free, so an item that
// takes long does not hold back the others' items.
//
// A task that throws on any worker has its first exception rethrown by run(),
// after every worker has finished. The pool owns its threads and joins them
// when destroyed. run() and forEach() must be called from one thread at a
// time, and not from inside a task; the task itself runs on every worker at
// once, so what it shares must be safe for that.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"

// The word through which WorkerPool::run() opens a task to the other workers
// and counts those inside it: the task's number in the high kNumberBits bits,
// then a flag that closes the task to late workers, then how many workers are
// inside. The number field wraps around after 2^40 tasks, which does no harm:
// a worker compares it, modulo 2^40, with the generation it has just read,
// and the word is rewritten by every task, so it never holds a number 2^40
// tasks old.
struct TaskWord {
    static constexpr unsigned kCountBits = 23;  // room for far more workers than -j allows
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << kCountBits;
    static constexpr std::uint64_t kInside = kClosed - 1;
    static constexpr unsigned kNumberShift = kCountBits + 1;
    static constexpr unsigned kNumberBits = 64 - kNumberShift;

    // The word of task `number`, open, with no worker inside.
    static constexpr std::uint64_t opened(std::uint64_t number) { return number << kNumberShift; }
    // Whether a worker that saw generation `number` may join the task of `word`.
    static constexpr bool joinable(std::uint64_t word, std::uint64_t number) {
        return (word & kClosed) == 0 && (word >> kNumberShift) == (number & (~std::uint64_t{0} >> kNumberShift));
    }
    static constexpr std::uint64_t inside(std::uint64_t word) { return word & kInside; }
};

class WorkerPool {
public:
    // A pool of `workers` workers (at least one): workers - 1 threads, or as
    // many of them as could be started (see shortfall()).
    explicit WorkerPool(unsigned workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // The workers there are, the calling thread included: requested() unless
    // a thread could not be started.
    unsigned size() const { return workers_; }
    // The workers asked for.
    unsigned requested() const { return requested_; }
    // Why no more than size() workers could be started; empty when all were.
    const std::string& shortfall() const { return shortfall_; }

    // Calls task(worker) on the calling thread (worker 0) and on each other
    // worker that joins in time (see above); worker is in [0, size()).
    void run(const std::function<void(unsigned worker)>& task);

    // Calls fn(item, worker) for every item in [0, n), `grain` items per claim.
    template <class Fn>
    void forEach(std::size_t n, Fn&& fn, std::size_t grain = 1);

    // The number of cores this process may run on (at least 1).
    static unsigned coresAvailable();
    // Of those, the ones that other threads are not keeping busy right now:
    // the cores less the threads the kernel counts as runnable besides the
    // caller (the least of a few samples a millisecond apart, so that a
    // passing process does not count), at least 1. The default team size: a
    // worker on a core that another process keeps busy runs in turns with
    // it, and a round then waits for the turn of the worker that claimed its
    // last share, so such a team ran a 5,000-round closure slower than one
    // thread.
    static unsigned coresIdle();
    // Tells the core that the caller is spinning on a value another thread
    // will change. Given how many times the caller has spun, it gives the
    // core away now and then, in case the thread it waits for is not running
    // (the machine may have more threads than cores).
    static void relax(unsigned spins = 0) {
        if ((spins & 1023) == 1023) {
            std::this_thread::yield();
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

private:
    void serve(unsigned worker);
    // Whether a worker that is awake may spin for the next task; if not, it
    // has counted itself out of awake_ and must sleep.
    bool mayStayAwake();
    void perform(unsigned worker);

    unsigned requested_;
    unsigned workers_ = 1;
    // Starts workers 1..count (fewer when one cannot start: shortfall_ says
    // why); returns how many started. Stops and joins every worker.
    unsigned startWorkers(unsigned count);
    void stopWorkers();
    std::string shortfall_;
    std::vector<std::thread> threads_;
    const std::function<void(unsigned)>* task_ = nullptr;
    std::atomic<std::uint64_t> generation_{0};  // the number of the latest task
    std::atomic<std::uint64_t> state_{0};       // the latest task's TaskWord
    std::atomic<bool> stopping_{false};         // set with a last generation, to end the workers
    unsigned awakeLimit_ = 0;                   // the most workers awake between tasks
    std::atomic<unsigned> awake_{0};            // workers spinning or in a task, not asleep
    std::atomic<std::uint32_t> bell_{0};        // rung by every task, for the workers asleep (a futex word)
    Mutex failureLock_;
    std::exception_ptr failure_ GUARDED_BY(failureLock_);  // the first a task threw
};

template <class Fn>
void WorkerPool::forEach(std::size_t n, Fn&& fn, std::size_t grain) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (workers_ == 1 || n <= grain) {
        for (std::size_t i = 0; i < n; ++i) fn(i, 0u);
        return;
    }
    std::atomic<std::size_t> next{0};
    run([&](unsigned worker) {
        for (;;) {
            const std::size_t start = next.fetch_add(grain, std::memory_order_relaxed);
            if (start >= n) return;
            const std::size_t end = start + grain < n ? start + grain : n;
            for (std::size_t i = start; i < end; ++i) fn(i, worker);
        }
    });
}
