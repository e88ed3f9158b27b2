/*
 * Samples a run's counters from a thread of its own and writes status lines to a file descriptor.
 * loop() waits for a deadline, a phase change or the stop flag, has line() turn the counters into
 * a StatusLine, and puts that out whole or fitted to the terminal. The mutex guards the pending
 * phase changes, the stop flag and the drawn flag, and is held while a line is written, so aside()
 * gets the terminal to itself. The rate's samples belong to the reporter thread alone and need no
 * lock.
 */
#include "app/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "values/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// In the Redraw style the delay means that a run finished within a second draws nothing at all.
constexpr auto kRedrawDelay = std::chrono::seconds(1);
constexpr auto kRedrawPeriod = std::chrono::milliseconds(250);
constexpr auto kLinePeriod = std::chrono::seconds(1);

// Resident memory of the process, from /proc; 0 when it cannot be read.
std::uint64_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    // Both figures in statm count pages, so the resident one is multiplied by the page size. A
    // line that does not yield both numbers counts as unreadable.
    return n == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

}  // namespace

double RecentRate::add(Clock::time_point now, std::uint64_t count) {
    samples_.emplace_back(now, count);
    // Keeps one sample at least a window old, when there is one, and none older.
    std::size_t drop = 0;
    while (drop + 1 < samples_.size() && samples_[drop + 1].first <= now - window_) ++drop;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
    const auto& [then, before] = samples_.front();
    const double span = std::chrono::duration<double>(now - then).count();
    // This also keeps the division below from a span of zero, which a first sample has. `count`
    // must not fall between samples, as the difference is unsigned.
    if (span < std::chrono::duration<double>(window_).count() / 5) return -1;
    return static_cast<double>(count - before) / span;
}

Phase ProgressReporter::current() const { return static_cast<Phase>(counters_.phase.load(std::memory_order_relaxed)); }

const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::Starting: return "starting";
        case Phase::Reading: return "reading";
        case Phase::Checking: return "checking";
        case Phase::Sorting: return "sorting";
        case Phase::Evaluating: return "evaluating";
        case Phase::Writing: return "writing";
        case Phase::Done: return "done";
    }
    return "";
}

ProgressReporter::ProgressReporter(const ProgressCounters& counters, int fd, Style style)
    : counters_(counters), fd_(fd), style_(style), start_(Clock::now()), thread_([this] { loop(); }) {}

ProgressReporter::~ProgressReporter() {
    {
        // Set under the mutex, so that the flag cannot change between the loop's test of it and
        // its wait, where the wake-up would be lost.
        const MutexLock hold(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ProgressReporter::phaseChanged(Phase phase) {
    // Redraw reads the phase from the counters at each drawing and never empties this list, so
    // nothing may be queued for it.
    if (style_ != Style::Lines) return;
    {
        const MutexLock hold(mutex_);
        phaseChanges_.push_back(phase);
    }
    wake_.notify_one();
}

// `write` runs with the mutex held, so it must not call aside() or phaseChanged() itself. A line
// cleared here comes back at the next redraw.
void ProgressReporter::aside(const std::function<void()>& write) {
    const MutexLock hold(mutex_);
    if (drawn_) {
        put("\r\x1b[K");
        drawn_ = false;
    }
    write();
}

void ProgressReporter::put(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        // A signal that interrupts the write is no failure, and a partial write goes on from
        // `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a status line that cannot be written is dropped
        done += static_cast<std::size_t>(n);
    }
}

namespace {

// "a, b, c" of the parts that are not empty.
std::string joined(std::initializer_list<const std::string*> parts) {
    std::string text;
    for (const std::string* part : parts) {
        if (part->empty()) continue;
        if (!text.empty()) text += ", ";
        text += *part;
    }
    return text;
}

}  // namespace

std::string StatusLine::text() const {
    const std::string inUse = memory.empty() ? memory : memory + " in use";
    return "deduce: " + phase + ": " + joined({&counts, &derivations, &rate, &elapsed, &inUse});
}

std::string StatusLine::fitted(std::size_t width) const {
    std::string line = text();
    if (line.size() <= width) return line;
    // Each form gives up one more part than the one before.
    const std::string forms[] = {
        "deduce: " + phase + ": " + joined({&counts, &derivations, &rate, &elapsed, &memory}),
        "deduce: " + phase + ": " + joined({&counts, &rate, &elapsed, &memory}),
        "deduce: " + phase + ": " + joined({&counts, &rate, &memory}),
        phase + ": " + joined({&counts, &rate, &memory}),
    };
    for (const std::string& form : forms)
        if (form.size() <= width) return form;
    // Then whole parts from the end; at last words of the phase.
    line = forms[std::size(forms) - 1];
    // The search is for a comma with a blank after it, so the commas inside a number such as
    // 3,456,789 are not cut points.
    for (std::size_t cut; line.size() > width && (cut = line.rfind(", ")) != std::string::npos;) line.resize(cut);
    if (line.size() <= width) return line;
    // For "evaluating round 12: ..." and a width of 12, the last blank at or before position 12 is
    // at 10, which leaves "evaluating". With no blank in reach the line is empty.
    const std::size_t blank = line.rfind(' ', width);
    return blank == std::string::npos ? std::string() : line.substr(0, blank);
}

StatusLine ProgressReporter::line(Clock::time_point now, Phase phase) {
    const std::uint64_t read = counters_.rowsRead.load(std::memory_order_relaxed);
    const std::uint64_t derived = counters_.rowsDerived.load(std::memory_order_relaxed);
    const std::uint64_t derivations = counters_.derivations.load(std::memory_order_relaxed);
    const std::uint64_t count = phase == Phase::Evaluating ? derived : read;
    // The count sampled switches between rows read and rows derived with the phase, so samples of
    // an earlier phase would give a meaningless difference. A phase's first line therefore shows
    // no rate.
    if (static_cast<int>(phase) != shownPhase_) {
        shownPhase_ = static_cast<int>(phase);
        rate_.reset();
    }
    const double rate = rate_.add(now, count);

    StatusLine line;
    line.phase = phaseName(phase);
    if (phase == Phase::Evaluating) line.phase += " round " + grouped(counters_.round.load(std::memory_order_relaxed));
    if (phase == Phase::Sorting) {
        line.counts = grouped(counters_.rowsSorting.load(std::memory_order_relaxed)) + " rows";
    } else {
        if (phase != Phase::Evaluating) line.counts = grouped(read) + " rows read";
        // The comparison relies on the order of the enumerators: Writing and Done come after
        // Evaluating and show both counts once something was derived.
        if (phase == Phase::Evaluating || (phase > Phase::Evaluating && derived != 0)) {
            if (phase != Phase::Evaluating) line.counts += ", ";
            line.counts += grouped(derived) + " rows derived";
            if (derivations != 0) line.derivations = grouped(derivations) + " derivations tried";
        }
    }
    if ((phase == Phase::Reading || phase == Phase::Evaluating) && rate >= 0)
        line.rate = grouped(static_cast<std::uint64_t>(rate)) + " rows/s";
    line.elapsed = seconds(std::chrono::duration<double>(now - start_).count());
    if (const std::uint64_t bytes = residentBytes(); bytes != 0) line.memory = grouped(bytes >> 20) + " MiB";
    return line;
}

// Runs on the reporter thread and holds the mutex except while it waits, which is when the other
// thread can queue a phase or call aside().
void ProgressReporter::loop() {
    const MutexLock hold(mutex_);
    Clock::time_point next = style_ == Style::Redraw ? start_ + kRedrawDelay : start_ + kLinePeriod;
    for (;;) {
        // A wake-up with nothing to do goes back to waiting for the same deadline; only a stop, a
        // queued phase or the time-out ends the wait.
        while (!stop_ && phaseChanges_.empty())
            if (mutex_.waitUntil(wake_, next) == std::cv_status::timeout) break;
        const Clock::time_point now = Clock::now();
        if (style_ == Style::Lines) {
            // Every phase change gets its line, the last ones too.
            for (const Phase phase : phaseChanges_) put(line(now, phase).text() + "\n");
            if (!phaseChanges_.empty()) {
                // Without clearing, the wait above would end at once and write the same lines
                // again. Moving the deadline avoids a periodic line right after a phase's own.
                phaseChanges_.clear();
                next = now + kLinePeriod;
            }
            // Tested after the queue is written, so phases reported just before the end are not
            // lost.
            if (stop_) return;
            if (now >= next) {
                put(line(now, current()).text() + "\n");
                next = now + kLinePeriod;
            }
            continue;
        }
        if (stop_) {
            if (drawn_) put("\r\x1b[K");
            drawn_ = false;
            return;
        }
        if (now < next) continue;
        const StatusLine status = line(now, current());
        winsize size{};
        // A wrapped line could not be redrawn in place: the line stops a
        // column short of the edge (on a terminal one column wide, it is empty).
        const std::string text =
            ::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? status.fitted(size.ws_col - 1u) : status.text();
        // Erasing after the text removes what is left of a longer line drawn before.
        put("\r" + text + "\x1b[K");
        drawn_ = true;
        next = now + kRedrawPeriod;
    }
}
