// Progress: a live view of a long run on standard error.
//
// The thread doing the work publishes what it is at into ProgressCounters at
// coarse points (a phase change, a block of input lines, a batch of derived
// rows, a round); a ProgressReporter runs its own thread that samples them a
// few times a second and draws a status line: the phase, rows read, derived
// (with the derivations tried) or being sorted, rows per second over about the
// last second, elapsed time and memory in use.
//
// Two styles: Redraw (for a terminal) keeps one line, drawn once the run has
// lasted about a second, redrawn in place and cleared at the end, fitted to
// the terminal's width (StatusLine::fitted); Lines (asked for with
// --progress) writes one plain line per phase change and one per second, with
// no control characters, whole.
//
// Thread-safety: ProgressCounters are relaxed atomics, written by the working
// thread and read by the reporter; each figure is read on its own, so a line
// may pair a count with a phase from a moment before, which the next line
// corrects. The reporter's other state (pending phase changes, the stop flag,
// whether a line is drawn) is guarded by its mutex, which is also held while
// the reporter writes, so that aside() can write to standard error between two
// of the reporter's lines. Every member function of ProgressReporter is meant
// for the working thread only (the one that built it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"

enum class Phase : int { Starting, Reading, Checking, Sorting, Evaluating, Writing, Done };

const char* phaseName(Phase phase);

struct ProgressCounters {
    std::atomic<int> phase{static_cast<int>(Phase::Starting)};
    std::atomic<std::uint64_t> round{0};
    std::atomic<std::uint64_t> rowsRead{0};
    std::atomic<std::uint64_t> rowsDerived{0};
    std::atomic<std::uint64_t> derivations{0};  // rows the joins produced, repeats included
    std::atomic<std::uint64_t> rowsSorting{0};  // rows of the relations being sorted
};

// The parts of a status line, and the line they make in a given width.
struct StatusLine {
    std::string phase;        // "evaluating round 12"
    std::string counts;       // "3,456,789 rows derived"; "1,000 rows read, 20 rows derived"
    std::string derivations;  // "4,012,345 derivations tried", or empty
    std::string rate;         // "1,234,000 rows/s", or empty
    std::string elapsed;      // "4.2 s"
    std::string memory;       // "512 MiB", or empty when it cannot be read

    // "deduce: PHASE: COUNTS, DERIVATIONS, RATE, ELAPSED, MEMORY in use".
    std::string text() const;
    // The line in at most `width` columns, never cut inside a word: the
    // parts worth least give way first ("in use", the derivations tried,
    // the elapsed time, the "deduce: " before the phase), then whole parts
    // from the end, so that 80 columns keep the rate and the memory.
    std::string fitted(std::size_t width) const;
};

// The rate of a count over about the last `window`, from samples of it:
// what the rows arrive at now, not the average since the phase began (which
// a fast start holds high long after the rows slowed down).
class RecentRate {
public:
    using Clock = std::chrono::steady_clock;
    explicit RecentRate(Clock::duration window = std::chrono::seconds(1)) : window_(window) {}

    // Forgets the samples (a new phase starts counting afresh).
    void reset() { samples_.clear(); }
    // Adds a sample; returns the count per second since the oldest sample
    // kept, at most about a window back, or -1 while they span less than a
    // fifth of the window.
    double add(Clock::time_point now, std::uint64_t count);

private:
    Clock::duration window_;
    std::vector<std::pair<Clock::time_point, std::uint64_t>> samples_;  // oldest first
};

class ProgressReporter {
public:
    enum class Style { Redraw, Lines };

    // Starts the reporter thread, writing to file descriptor fd. The counters
    // must outlive the reporter.
    ProgressReporter(const ProgressCounters& counters, int fd, Style style);
    // Stops the thread and clears a drawn line.
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    // Tells the reporter of a phase change that the counters already show; in
    // the Lines style each one gets its line, however quickly they follow.
    void phaseChanged(Phase phase) EXCLUDES(mutex_);
    // Runs write (which writes to standard error) with no status line drawn.
    void aside(const std::function<void()>& write) EXCLUDES(mutex_);

private:
    void loop() EXCLUDES(mutex_);
    // The status line for the phase and the counters as they stand.
    StatusLine line(std::chrono::steady_clock::time_point now, Phase phase);
    void put(const std::string& text) REQUIRES(mutex_);
    Phase current() const;

    const ProgressCounters& counters_;
    const int fd_;
    const Style style_;
    const std::chrono::steady_clock::time_point start_;

    Mutex mutex_;
    std::condition_variable wake_;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::vector<Phase> phaseChanges_ GUARDED_BY(mutex_);  // told of, not yet written
    bool drawn_ GUARDED_BY(mutex_) = false;               // a Redraw line is on the terminal

    // Reporter thread only: the phase shown last and its recent rate.
    int shownPhase_ = -1;
    RecentRate rate_;

    std::thread thread_;  // last: starts once everything above is set
};
