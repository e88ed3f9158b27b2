/*
 * Lets threads act as ranks by passing words through memory that one mutex guards. The collective
 * calls all go through ThreadGroup::collective(), which publishes a slot per rank and lets each
 * rank copy what it needs between two meetings. send() and receive() use queues instead and meet
 * nobody, but they share the mutex and the condition variable with the meetings, so each waiter
 * rechecks its own condition after a wake-up.
 */
#include "dist/ThreadComm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

ThreadGroup::ThreadGroup(int ranks) {
    // A count below 1 still gives one rank.
    const auto count = static_cast<std::size_t>(std::max(ranks, 1));
    for (std::size_t r = 0; r < count; ++r) comms_.emplace_back(new ThreadComm(*this, static_cast<int>(r)));
    MutexLock hold(mutex_);
    slots_.resize(count);
    queues_.resize(count * count);
}

// The last rank to arrive resets the count and advances the generation. The others wait on the
// generation, not on arrived_, because a fast rank may enter the next meeting and raise arrived_
// again before a slow one wakes. With 3 ranks, arrivals 1 and 2 wait, and the third sets arrived_
// to 0 and releases them.
void ThreadGroup::meet() {
    const std::size_t generation = generation_;
    if (++arrived_ == comms_.size()) {
        arrived_ = 0;
        ++generation_;
        wake_.notify_all();
        return;
    }
    while (generation_ == generation) mutex_.wait(wake_);
}

template <class Read>
void ThreadGroup::collective(int rank, Slot mine, Read&& read) {
    // Held throughout except while meet() waits, so the ranks run read() one at a time.
    MutexLock hold(mutex_);
    slots_[static_cast<std::size_t>(rank)] = std::move(mine);
    meet();
    read(static_cast<const std::vector<Slot>&>(slots_));
    // Without this second meeting a rank could start its next call and overwrite its slot before
    // the others had read it.
    meet();
}

int ThreadComm::size() const { return group_.size(); }

// The threads of one process never fail to speak to each other; a failed
// Comm (which nothing here makes) fails every call as the interface says.
Status ThreadComm::exchange(const Words& out, const std::vector<std::size_t>& to, Words& in,
                            std::vector<std::size_t>& from) {
    if (!failure().ok()) return failure();
    const auto me = static_cast<std::size_t>(rank_);
    // Words [to[r], to[r + 1]) of a slot are for rank r, so `to` needs size() + 1 entries. If rank
    // 0 of two gives {0, 2, 5} and rank 1 gives {0, 1, 1}, rank 1 receives 3 words and then none,
    // and its `from` is {0, 3, 3}.
    group_.collective(rank_, ThreadGroup::Slot{out, to}, [&](const std::vector<ThreadGroup::Slot>& slots) {
        in.clear();
        from.assign(1, 0);
        for (const ThreadGroup::Slot& slot : slots) {
            in.insert(in.end(), slot.words.begin() + static_cast<std::ptrdiff_t>(slot.to[me]),
                      slot.words.begin() + static_cast<std::ptrdiff_t>(slot.to[me + 1]));
            from.push_back(in.size());
        }
    });
    return Status::success();
}

Status ThreadComm::reduce(std::uint64_t value, std::uint64_t& result,
                          std::uint64_t (*combine)(std::uint64_t, std::uint64_t)) {
    if (!failure().ok()) return failure();
    // The fold starts from 0, so `combine` must leave a value unchanged when paired with 0, as sum
    // and unsigned maximum do.
    result = 0;
    Words words;
    appendWide(words, value);
    group_.collective(rank_, ThreadGroup::Slot{std::move(words), {}}, [&](const std::vector<ThreadGroup::Slot>& slots) {
        for (const ThreadGroup::Slot& slot : slots) result = combine(result, wideAt(slot.words, 0));
    });
    return Status::success();
}

Status ThreadComm::sum(std::uint64_t value, std::uint64_t& total) {
    return reduce(value, total, [](std::uint64_t a, std::uint64_t b) { return a + b; });
}

Status ThreadComm::max(std::uint64_t value, std::uint64_t& most) {
    return reduce(value, most, [](std::uint64_t a, std::uint64_t b) { return std::max(a, b); });
}

Status ThreadComm::allGather(const Words& words, std::vector<Words>& all) {
    if (!failure().ok()) return failure();
    all.clear();
    group_.collective(rank_, ThreadGroup::Slot{words, {}}, [&](const std::vector<ThreadGroup::Slot>& slots) {
        for (const ThreadGroup::Slot& slot : slots) all.push_back(slot.words);
    });
    return Status::success();
}

Status ThreadComm::broadcast(Words& words, int root) {
    if (!failure().ok()) return failure();
    // Ranks other than the root publish an empty slot, since they must still take part in both
    // meetings.
    group_.collective(rank_, ThreadGroup::Slot{rank_ == root ? words : Words{}, {}},
                      [&](const std::vector<ThreadGroup::Slot>& slots) {
                          if (rank_ != root) words = slots[static_cast<std::size_t>(root)].words;
                      });
    return Status::success();
}

Status ThreadComm::send(int to, const Words& words) {
    if (!failure().ok()) return failure();
    MutexLock hold(group_.mutex_);
    // Row is the sender, column the receiver: of 3 ranks, 2 sending to 1 uses queue 2 * 3 + 1 = 7.
    // The call does not wait for the receiver.
    group_.queues_[static_cast<std::size_t>(rank_ * size() + to)].push_back(words);
    // Waking just one thread could pick one that waits for something else.
    group_.wake_.notify_all();
    return Status::success();
}

Status ThreadComm::receive(int from, Words& words) {
    if (!failure().ok()) return failure();
    MutexLock hold(group_.mutex_);
    std::deque<Words>& queue = group_.queues_[static_cast<std::size_t>(from * size() + rank_)];
    while (queue.empty()) group_.mutex_.wait(group_.wake_);
    words = std::move(queue.front());
    queue.pop_front();
    return Status::success();
}

void ThreadComm::abort(int status) {
    // _Exit() runs no destructors or exit handlers, so buffered output is flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
}
