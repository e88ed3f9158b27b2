#include "relational/WorkerPool.h"

#include <sched.h>


namespace {

// How long a worker waits for the next task by spinning before it sleeps:
// long enough to span the gap between the tasks of consecutive rule variants
// or rounds, short enough not to keep a core busy when the run has gone
// serial for a while.
constexpr int kSpins = 1 << 14;

}  // namespace

WorkerPool::WorkerPool(unsigned workers) : workers_(workers == 0 ? 1 : workers) {
    threads_.reserve(workers_ - 1);
    for (unsigned w = 1; w < workers_; ++w) threads_.emplace_back([this, w] { serve(w); });
}

WorkerPool::~WorkerPool() {
    if (threads_.empty()) return;
    stopping_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& t : threads_) t.join();
}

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

void WorkerPool::perform(unsigned worker) {
    try {
        (*task_)(worker);
    } catch (...) {
        std::lock_guard<std::mutex> lock(failureLock_);
        if (!failure_) failure_ = std::current_exception();
    }
}

void WorkerPool::run(const std::function<void(unsigned)>& task) {
    if (threads_.empty()) {
        task(0);
        return;
    }
    task_ = &task;
    failure_ = nullptr;
    busy_.store(workers_ - 1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    perform(0);
    for (int spin = 0;; ++spin) {
        const unsigned left = busy_.load(std::memory_order_acquire);
        if (left == 0) break;
        if (spin < kSpins)
            relax();
        else
            busy_.wait(left, std::memory_order_acquire);
    }
    task_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
}

void WorkerPool::serve(unsigned worker) {
    std::uint64_t seen = 0;
    for (;;) {
        for (int spin = 0;; ++spin) {
            const std::uint64_t now = generation_.load(std::memory_order_acquire);
            if (now != seen) {
                seen = now;
                break;
            }
            if (spin < kSpins)
                relax();
            else
                generation_.wait(now, std::memory_order_acquire);
        }
        if (stopping_) return;
        perform(worker);
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_all();
    }
}
