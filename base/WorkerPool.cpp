#include "base/WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>

namespace {

// How long a worker waits for the next task by spinning before it sleeps,
// and how long the caller spins for the workers to finish. A wake-up from
// sleep takes tens of microseconds, by which time the caller may have done
// a small round's work alone, leaving the worker to fall asleep again before
// the next: so the spin spans the gaps between the tasks of consecutive
// rounds (measured: with 60 us, the second worker slept before 3,515 of
// 3,970 tasks of a 4,000-round closure, and did almost none of its work),
// while a run that has gone serial for longer frees the core.
constexpr auto kSpinTime = std::chrono::microseconds(1000);

// Spins until ready() or kSpinTime has passed; returns ready().
template <class Ready>
bool spinFor(Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            WorkerPool::relax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

}  // namespace

WorkerPool::WorkerPool(unsigned workers) : requested_(workers == 0 ? 1 : workers) {
    // A thread that cannot start (too little address space for its stack, or
    // too many threads) leaves the team smaller: the tasks share their work by
    // claims, so they are as correct with fewer workers.
    // Workers beyond the cores would only take turns on them: while there are
    // more, no more than one per core (the caller's aside) stays awake between
    // tasks, and a task wakes no more than that from sleep.
    const unsigned cores = coresAvailable();
    awakeLimit_ = requested_ <= cores ? requested_ - 1 : (cores > 1 ? cores - 1 : 1);
    unsigned started = startWorkers(requested_ - 1);
    // A thread that could not start took the last of something, most often
    // the address space (ulimit -v): a team one thread smaller leaves the run
    // a stack's worth of room to work in (-j 300 in 64 MiB started 8 threads
    // and then ran out of memory while writing, or did not, as the binary's
    // own size moved the edge).
    if (!shortfall_.empty() && started > 0) {
        stopWorkers();
        started = startWorkers(started - 1);
    }
    workers_ = started + 1;
}

unsigned WorkerPool::startWorkers(unsigned count) {
    try {
        threads_.reserve(count);
        for (unsigned w = 1; w <= count; ++w) threads_.emplace_back([this, w] { serve(w); });
    } catch (const std::system_error& e) {
        if (shortfall_.empty()) shortfall_ = e.code().message();
    } catch (const std::bad_alloc&) {
        if (shortfall_.empty()) shortfall_ = "out of memory";
    }
    return static_cast<unsigned>(threads_.size());
}

void WorkerPool::stopWorkers() {
    if (threads_.empty()) return;
    stopping_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    bell_.fetch_add(1, std::memory_order_release);
    bell_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    // A team started after this one begins as the first did.
    stopping_.store(false, std::memory_order_relaxed);
    awake_.store(0, std::memory_order_relaxed);
}

WorkerPool::~WorkerPool() { stopWorkers(); }

unsigned WorkerPool::coresAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

unsigned WorkerPool::coresIdle() {
    const unsigned cores = coresAvailable();
    if (cores == 1) return 1;
    // /proc/loadavg: "0.52 0.58 0.59 RUNNABLE/THREADS LASTPID"; RUNNABLE
    // counts the threads running or waiting for a core at this moment, the
    // reader included.
    unsigned others = cores;
    for (int sample = 0; sample < 3; ++sample) {
        if (sample != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::FILE* file = std::fopen("/proc/loadavg", "r");
        if (file == nullptr) return cores;
        unsigned runnable = 0;
        const int read = std::fscanf(file, "%*f %*f %*f %u/", &runnable);
        std::fclose(file);
        if (read != 1) return cores;
        others = std::min(others, runnable > 0 ? runnable - 1 : 0);
    }
    return others >= cores ? 1 : cores - others;
}

void WorkerPool::perform(unsigned worker) {
    try {
        (*task_)(worker);
    } catch (...) {
        const MutexLock hold(failureLock_);
        if (!failure_) failure_ = std::current_exception();
    }
}

void WorkerPool::run(const std::function<void(unsigned)>& task) {
    if (threads_.empty()) {
        task(0);
        return;
    }
    task_ = &task;
    const std::uint64_t number = generation_.load(std::memory_order_relaxed) + 1;
    state_.store(TaskWord::opened(number), std::memory_order_release);
    generation_.store(number, std::memory_order_release);
    bell_.fetch_add(1, std::memory_order_release);
    if (awakeLimit_ >= threads_.size())
        bell_.notify_all();
    else
        for (unsigned awake = awake_.load(std::memory_order_relaxed); awake < awakeLimit_; ++awake) bell_.notify_one();
    perform(0);
    // Workers that have not joined by now find the task closed; those inside
    // are finishing their last claim.
    std::uint64_t now = state_.fetch_or(TaskWord::kClosed, std::memory_order_acq_rel) | TaskWord::kClosed;
    if (!spinFor([&] { return TaskWord::inside(now = state_.load(std::memory_order_acquire)) == 0; }))
        while (TaskWord::inside(now = state_.load(std::memory_order_acquire)) != 0)
            state_.wait(now, std::memory_order_acquire);
    task_ = nullptr;
    std::exception_ptr failure;
    {
        const MutexLock hold(failureLock_);
        failure.swap(failure_);
    }
    if (failure) std::rethrow_exception(failure);
}

bool WorkerPool::mayStayAwake() {
    unsigned awake = awake_.load(std::memory_order_relaxed);
    while (awake > awakeLimit_)
        if (awake_.compare_exchange_weak(awake, awake - 1, std::memory_order_relaxed)) return false;
    return true;
}

void WorkerPool::serve(unsigned worker) {
    awake_.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t seen = 0;
    for (;;) {
        const bool awake = mayStayAwake();
        if (!awake || !spinFor([&] { return generation_.load(std::memory_order_acquire) != seen; })) {
            if (awake) awake_.fetch_sub(1, std::memory_order_relaxed);
            // The bell is read before the generation, so a task posted after
            // that read changes the bell, and the wait does not begin.
            for (;;) {
                const std::uint32_t bell = bell_.load(std::memory_order_acquire);
                if (generation_.load(std::memory_order_acquire) != seen) break;
                bell_.wait(bell, std::memory_order_acquire);
            }
            awake_.fetch_add(1, std::memory_order_relaxed);
        }
        seen = generation_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_relaxed)) return;
        // Join the task unless it is closed, or already another one.
        std::uint64_t state = state_.load(std::memory_order_acquire);
        bool joined = false;
        while (TaskWord::joinable(state, seen))
            if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) {
                joined = true;
                break;
            }
        if (!joined) continue;
        perform(worker);
        state = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if ((state & TaskWord::kClosed) != 0 && TaskWord::inside(state) == 0) state_.notify_all();
    }
}
