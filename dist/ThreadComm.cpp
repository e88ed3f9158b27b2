#include "dist/ThreadComm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

ThreadGroup::ThreadGroup(int ranks) {
    const auto count = static_cast<std::size_t>(std::max(ranks, 1));
    for (std::size_t r = 0; r < count; ++r) comms_.emplace_back(new ThreadComm(*this, static_cast<int>(r)));
    MutexLock hold(mutex_);
    slots_.resize(count);
    queues_.resize(count * count);
}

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
    MutexLock hold(mutex_);
    slots_[static_cast<std::size_t>(rank)] = std::move(mine);
    meet();
    read(static_cast<const std::vector<Slot>&>(slots_));
    meet();
}

int ThreadComm::size() const { return group_.size(); }

void ThreadComm::exchange(const Words& out, const std::vector<std::size_t>& to, Words& in,
                          std::vector<std::size_t>& from) {
    const auto me = static_cast<std::size_t>(rank_);
    group_.collective(rank_, ThreadGroup::Slot{out, to}, [&](const std::vector<ThreadGroup::Slot>& slots) {
        in.clear();
        from.assign(1, 0);
        for (const ThreadGroup::Slot& slot : slots) {
            in.insert(in.end(), slot.words.begin() + static_cast<std::ptrdiff_t>(slot.to[me]),
                      slot.words.begin() + static_cast<std::ptrdiff_t>(slot.to[me + 1]));
            from.push_back(in.size());
        }
    });
}

std::uint64_t ThreadComm::sum(std::uint64_t value) {
    std::uint64_t total = 0;
    Words words;
    appendWide(words, value);
    group_.collective(rank_, ThreadGroup::Slot{std::move(words), {}}, [&](const std::vector<ThreadGroup::Slot>& slots) {
        for (const ThreadGroup::Slot& slot : slots) total += wideAt(slot.words, 0);
    });
    return total;
}

std::uint64_t ThreadComm::max(std::uint64_t value) {
    std::uint64_t most = 0;
    Words words;
    appendWide(words, value);
    group_.collective(rank_, ThreadGroup::Slot{std::move(words), {}}, [&](const std::vector<ThreadGroup::Slot>& slots) {
        for (const ThreadGroup::Slot& slot : slots) most = std::max(most, wideAt(slot.words, 0));
    });
    return most;
}

std::vector<Comm::Words> ThreadComm::allGather(const Words& words) {
    std::vector<Words> all;
    group_.collective(rank_, ThreadGroup::Slot{words, {}}, [&](const std::vector<ThreadGroup::Slot>& slots) {
        for (const ThreadGroup::Slot& slot : slots) all.push_back(slot.words);
    });
    return all;
}

void ThreadComm::broadcast(Words& words, int root) {
    group_.collective(rank_, ThreadGroup::Slot{rank_ == root ? words : Words{}, {}},
                      [&](const std::vector<ThreadGroup::Slot>& slots) {
                          if (rank_ != root) words = slots[static_cast<std::size_t>(root)].words;
                      });
}

void ThreadComm::send(int to, const Words& words) {
    MutexLock hold(group_.mutex_);
    group_.queues_[static_cast<std::size_t>(rank_ * size() + to)].push_back(words);
    group_.wake_.notify_all();
}

Comm::Words ThreadComm::receive(int from) {
    MutexLock hold(group_.mutex_);
    std::deque<Words>& queue = group_.queues_[static_cast<std::size_t>(from * size() + rank_)];
    while (queue.empty()) group_.mutex_.wait(group_.wake_);
    Words words = std::move(queue.front());
    queue.pop_front();
    return words;
}

void ThreadComm::abort(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}
