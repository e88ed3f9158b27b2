// SharedCalls: in debug builds, counts the threads inside the calls of a
// class that may run on several threads at once, so that the calls that
// must run alone can assert that none is inside, and a phase flag that
// records what a class's rules allow next. Both are empty, and checked
// nowhere, in release builds (NDEBUG), so they cost nothing there.
#pragma once

#include <atomic>
#include <cassert>

class SharedCalls {
public:
#ifndef NDEBUG
    // Counts its thread as inside for its lifetime.
    class Scope {
    public:
        explicit Scope(SharedCalls& calls) : calls_(calls) { calls_.inside_.fetch_add(1, std::memory_order_relaxed); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { calls_.inside_.fetch_sub(1, std::memory_order_relaxed); }

    private:
        SharedCalls& calls_;
    };
    // Whether no thread is inside a shared call.
    bool none() const { return inside_.load(std::memory_order_relaxed) == 0; }

private:
    std::atomic<int> inside_{0};
#else
    class Scope {
    public:
        explicit Scope(SharedCalls&) {}
    };
    bool none() const { return true; }
#endif
};

// A flag of a phase rule, set and tested only in debug builds.
class PhaseFlag {
public:
#ifndef NDEBUG
    void set(bool on) { on_.store(on, std::memory_order_relaxed); }
    bool on() const { return on_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> on_{false};
#else
    void set(bool) {}
    bool on() const { return false; }
#endif
};
