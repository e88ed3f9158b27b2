// WorkerPool: a fixed team of threads that run one task at a time, all of
// them at once, for the parts of a run that split their work: evaluating a
// round, sorting tables, formatting the output.
//
// run(task) calls task(worker) once on every worker and returns when all have
// returned; worker 0 is the calling thread, so a pool of one starts no thread
// and runs the task inline, exactly as a plain call would. Between tasks the
// other workers spin briefly, then sleep, so that the many short tasks of a
// run of small rounds do not each pay for a wake-up from sleep.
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
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    // A pool of `workers` workers (at least one): workers - 1 threads.
    explicit WorkerPool(unsigned workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    unsigned size() const { return workers_; }

    // Calls task(worker) on every worker, worker in [0, size()).
    void run(const std::function<void(unsigned worker)>& task);

    // Calls fn(item, worker) for every item in [0, n), `grain` items per claim.
    template <class Fn>
    void forEach(std::size_t n, Fn&& fn, std::size_t grain = 1);

    // The number of cores this process may run on (at least 1).
    static unsigned coresAvailable();
    // Tells the core that the caller is spinning on a value another thread will change.
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

private:
    void serve(unsigned worker);
    void perform(unsigned worker);

    unsigned workers_;
    std::vector<std::thread> threads_;
    const std::function<void(unsigned)>* task_ = nullptr;
    std::atomic<std::uint64_t> generation_{0};  // a new task is generation_ + 1
    std::atomic<unsigned> busy_{0};             // workers other than 0 still in the task
    bool stopping_ = false;                     // read by workers after a new generation
    std::mutex failureLock_;
    std::exception_ptr failure_;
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
