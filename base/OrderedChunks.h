// formatInOrder: makes a long text on every worker of a WorkerPool and hands
// it on in order, chunk by chunk, the way the output of a run is written.
//
// The text is cut into chunks that claim() hands out one at a time, in text
// order; any worker formats a chunk it claimed into a buffer of its own,
// and sink() receives the buffers in the order the chunks were claimed. The
// worker that finishes the chunk next in line passes it to sink() and any
// ready ones after it, so that one worker writes while the others format;
// sink() is never called by two threads at once. Buffers come from a ring
// of `slotsPerWorker` per worker: a worker waits for a free one rather than
// running ahead of the writing, so memory stays bounded by the ring, not by
// the text. A pool of one formats and writes each chunk in turn, in one
// buffer.
//
// claim(Chunk&) runs under the pipeline's lock (one call at a time, in
// order) and returns false when no chunk is left; format(const Chunk&,
// std::string&) runs on several threads at once and must only read what it
// shares. The first exception thrown by any of the three stops the pipeline:
// the chunks before the failed one still reach sink() (unless sink() threw),
// nothing after it does, and formatInOrder rethrows it once every worker has
// stopped. Called like WorkerPool::run: from one thread,
// not from inside a task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/WorkerPool.h"

template <class Chunk, class Claim, class Format, class Sink>
void formatInOrder(WorkerPool& pool, std::size_t slotsPerWorker, Claim&& claim, Format&& format, Sink&& sink) {
    if (pool.size() == 1) {
        std::string text;
        Chunk chunk{};
        while (claim(chunk)) {
            text.clear();
            format(static_cast<const Chunk&>(chunk), text);
            sink(static_cast<const std::string&>(text));
        }
        return;
    }
    // Aligned so that two workers appending to neighbouring slots' texts do
    // not share a cache line.
    struct alignas(64) Slot {
        std::string text;
        bool ready = false;  // formatted, not yet written; under the pipeline's lock
    };
    const std::size_t ringSize = pool.size() * (slotsPerWorker == 0 ? 1 : slotsPerWorker);
    std::vector<Slot> ring(ringSize);
    struct Pipeline {
        Mutex lock;
        std::condition_variable slotFreed;
        std::uint64_t claimed GUARDED_BY(lock) = 0;  // chunks handed out
        std::uint64_t written GUARDED_BY(lock) = 0;  // chunks passed to sink(); the next in line is `written`
        bool writing GUARDED_BY(lock) = false;       // a worker is passing chunks to sink()
        bool over GUARDED_BY(lock) = false;          // claim() found no more chunks
        bool failed GUARDED_BY(lock) = false;
        // The first chunk that is not to reach sink(): the one that failed.
        std::uint64_t stopAt GUARDED_BY(lock) = ~std::uint64_t{0};

        // The worker that failed at chunk `at` stops the others from taking
        // more; the chunks before it are still written. `writing` stays as
        // it was, so that a sink that threw is not called again.
        void fail(std::uint64_t at) REQUIRES(lock) {
            failed = true;
            if (at < stopAt) stopAt = at;
            slotFreed.notify_all();
        }
    } line;
    pool.run([&](unsigned) {
        const MutexLock hold(line.lock);
        for (;;) {
            while (!line.failed && !line.over && line.claimed - line.written >= ringSize)
                line.lock.wait(line.slotFreed);
            if (line.failed || line.over) return;
            Chunk chunk{};
            bool claimed;
            try {
                claimed = claim(chunk);
            } catch (...) {
                line.fail(line.claimed);
                throw;
            }
            if (!claimed) {
                line.over = true;
                line.slotFreed.notify_all();
                return;
            }
            const std::uint64_t number = line.claimed++;
            Slot& slot = ring[number % ringSize];
            try {
                line.lock.unlockedFor([&] {
                    slot.text.clear();
                    format(static_cast<const Chunk&>(chunk), slot.text);
                });
            } catch (...) {
                line.fail(number);
                throw;
            }
            slot.ready = true;
            // Whoever is writing sees this chunk when it gets to it; after a
            // failure, the chunks before the failed one are still written.
            if (line.writing) continue;
            line.writing = true;
            for (;;) {
                Slot& next = ring[line.written % ringSize];
                if (!next.ready || line.written >= line.stopAt) break;
                try {
                    line.lock.unlockedFor([&] { sink(static_cast<const std::string&>(next.text)); });
                } catch (...) {
                    line.fail(line.written);
                    throw;
                }
                next.ready = false;
                ++line.written;
                line.slotFreed.notify_all();
            }
            line.writing = false;
        }
    });
}
