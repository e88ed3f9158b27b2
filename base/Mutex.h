// Mutex, SpinLock and their scoped holders: locks the thread-safety analysis
// knows (see ThreadAnnotations.h), which the standard library's are not.
//
// Code that runs both while other threads may run it and while its thread
// runs alone (a phase in which nothing else touches the state, by the rules
// of the class that owns it) is written once, with the holder as a template
// parameter: MutexLock where threads share the state, PhaseLock where they
// cannot. PhaseLock takes nothing and costs nothing; it only tells the
// analysis that the guarded state may be touched, so each use rests on a
// phase rule, which the owning class checks in debug builds where it can.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ThreadAnnotations.h"

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // Gives the lock back until `wake` is notified (or wakes spuriously),
    // then takes it again.
    void wait(std::condition_variable& wake) REQUIRES(this) {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        wake.wait(held);
        held.release();
    }
    // The same, waking at `until` at the latest; tells which came first.
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& wake, const std::chrono::time_point<Clock, Duration>& until)
        REQUIRES(this) {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        const std::cv_status status = wake.wait_until(held, until);
        held.release();
        return status;
    }

    // Gives the lock back while fn() runs, and takes it again however fn()
    // returns; what fn() touches is checked as unlocked.
    template <class Fn>
    decltype(auto) unlockedFor(Fn&& fn) REQUIRES(this) {
        struct Relock {
            std::mutex& mutex;
            ~Relock() { mutex.lock(); }
        } relock{mutex_};
        mutex_.unlock();
        return fn();
    }

private:
    std::mutex mutex_;
};

// A lock that spins rather than sleeps, for short stretches of work where
// the waiting thread has other work to try first (tryLock).
class CAPABILITY("mutex") SpinLock {
public:
    bool tryLock() TRY_ACQUIRE(true) {
        return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
    }
    void unlock() RELEASE() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

struct AdoptLock {};  // a holder's tag: the lock is held already
inline constexpr AdoptLock kAdoptLock{};

// Holds a lock for its lifetime; given back also when the scope is left by
// an exception.
template <class Lock>
class SCOPED_CAPABILITY LockHolder {
public:
    explicit LockHolder(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock.lock(); }
    // Takes over a lock the caller has just taken (by tryLock()).
    LockHolder(Lock& lock, AdoptLock) REQUIRES(lock) : lock_(lock) {}
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() RELEASE() { lock_.unlock(); }

private:
    Lock& lock_;
};
using MutexLock = LockHolder<Mutex>;
using SpinHold = LockHolder<SpinLock>;

// Stands in for a holder where the phase rules already keep every other
// thread from writing what the lock guards (see above): takes nothing.
class SCOPED_CAPABILITY PhaseLock {
public:
    template <class Lock>
    explicit PhaseLock([[maybe_unused]] const Lock& lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS {}
    PhaseLock(const PhaseLock&) = delete;
    PhaseLock& operator=(const PhaseLock&) = delete;
    ~PhaseLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
};
