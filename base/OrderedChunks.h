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
// nothing after the failed chunk reaches sink(), and formatInOrder rethrows it
// once every worker has stopped. Called like WorkerPool::run: from one thread,
// not from inside a task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
        bool ready = false;  // formatted, not yet written
    };
    const std::size_t ringSize = pool.size() * (slotsPerWorker == 0 ? 1 : slotsPerWorker);
    std::vector<Slot> ring(ringSize);
    std::mutex lock;
    std::condition_variable slotFreed;
    std::uint64_t claimed = 0;  // chunks handed out
    std::uint64_t written = 0;  // chunks passed to sink(); the next in line is `written`
    bool writing = false;       // a worker is passing chunks to sink()
    bool over = false;          // claim() found no more chunks
    bool failed = false;
    pool.run([&](unsigned) {
        std::unique_lock<std::mutex> held(lock, std::defer_lock);
        try {
            for (;;) {
                held.lock();
                slotFreed.wait(held, [&] { return failed || over || claimed - written < ringSize; });
                if (failed || over) return;
                Chunk chunk{};
                if (!claim(chunk)) {
                    over = true;
                    slotFreed.notify_all();
                    return;
                }
                Slot& slot = ring[claimed++ % ringSize];
                held.unlock();

                slot.text.clear();
                format(static_cast<const Chunk&>(chunk), slot.text);

                held.lock();
                slot.ready = true;
                // Whoever is writing sees this chunk when it gets to it.
                if (!writing && !failed) {
                    writing = true;
                    for (;;) {
                        Slot& next = ring[written % ringSize];
                        if (!next.ready) break;
                        held.unlock();
                        sink(static_cast<const std::string&>(next.text));
                        held.lock();
                        next.ready = false;
                        ++written;
                        slotFreed.notify_all();
                    }
                    writing = false;
                }
                held.unlock();
            }
        } catch (...) {
            // The worker that failed stops the others; `writing` stays as it
            // was, so that a sink that threw is not called again.
            if (!held.owns_lock()) held.lock();
            failed = true;
            slotFreed.notify_all();
            throw;
        }
    });
}
