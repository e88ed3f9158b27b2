// IdHashTable: an open-addressing hash set of 32-bit ids whose keys live
// elsewhere. The caller reduces a key to a 32-bit tag and supplies the
// equality test that compares a stored id's key with the key looked for; the
// table keeps each id's tag beside it and only calls the test when the tags
// match, so a tag that is the whole key (a single 32-bit value) needs no test
// at all. Growing never reads the keys. Used to intern values, to find the
// blocks of an index by key and the groups of an aggregate.
//
// The table owns its slots. Threads: the const calls (find, prefetch, the
// figures) only read, and may run on any number of threads at once while
// nothing changes the table; findOrInsert(), exchange(), remap(), reserve()
// and clear() change it, on one thread with no reader (an owner that shares
// a table between threads guards it with a lock, as CellPool's shards do).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// Mixes 64 bits into a well-spread 32-bit hash.
inline std::uint32_t finishHash(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
}

inline std::uint32_t hashCells(const std::uint32_t* cells, std::size_t count) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL + count;
    for (std::size_t i = 0; i < count; ++i) h = (h ^ cells[i]) * 0x100000001b3ULL + (h >> 29);
    return finishHash(h);
}

class IdHashTable {
public:
    static constexpr std::uint32_t kNone = 0xffffffffu;

    std::size_t size() const { return count_; }
    std::size_t memoryBytes() const { return slots_.capacity() * sizeof(Slot); }

    void reserve(std::size_t ids) {
        std::size_t wanted = 16;
        while (wanted * 3 < ids * 4 + 4) wanted *= 2;
        if (wanted > slots_.size()) rehash(wanted);
    }

    void clear() {
        std::vector<Slot>().swap(slots_);
        count_ = 0;
        shift_ = 32;
    }

    // Asks the processor to fetch the slot where a search for tag begins.
    void prefetch(std::uint32_t tag) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[position(tag)]);
    }

    // The id whose key equals the one looked for, or kNone.
    template <class Equal>
    std::uint32_t find(std::uint32_t tag, Equal&& equal) const {
        if (slots_.empty()) return kNone;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = position(tag);; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.id == kNone) return kNone;
            if (s.tag == tag && equal(s.id)) return s.id;
        }
    }

    // Finds the id equal to the key, or stores newId for it. Returns the id
    // found or stored and whether it was stored.
    template <class Equal>
    std::pair<std::uint32_t, bool> findOrInsert(std::uint32_t tag, std::uint32_t newId, Equal&& equal) {
        if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = position(tag);; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.id == kNone) {
                s.id = newId;
                s.tag = tag;
                ++count_;
                return {newId, true};
            }
            if (s.tag == tag && equal(s.id)) return {s.id, false};
        }
    }

    // Makes newId the id stored for the key; returns the id it replaced, or
    // kNone when the key was new.
    template <class Equal>
    std::uint32_t exchange(std::uint32_t tag, std::uint32_t newId, Equal&& equal) {
        if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = position(tag);; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.id == kNone) {
                s.id = newId;
                s.tag = tag;
                ++count_;
                return kNone;
            }
            if (s.tag == tag && equal(s.id)) return std::exchange(s.id, newId);
        }
    }

    // Replaces every stored id by map[id] (keys are unchanged, so are tags).
    void remap(const std::vector<std::uint32_t>& map) {
        for (Slot& s : slots_)
            if (s.id != kNone) s.id = map[s.id];
    }

private:
    struct Slot {
        std::uint32_t id = kNone;
        std::uint32_t tag = 0;
    };

    // Fibonacci hashing: the top bits of tag times 2^32/phi, so that tags
    // which are plain values (consecutive ids) still spread over the table.
    std::size_t position(std::uint32_t tag) const {
        return shift_ >= 32 ? 0 : static_cast<std::uint32_t>(tag * 2654435769u) >> shift_;
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        shift_ = 32;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        const std::size_t mask = capacity - 1;
        for (const Slot& s : old) {
            if (s.id == kNone) continue;
            std::size_t i = position(s.tag);
            while (slots_[i].id != kNone) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    unsigned shift_ = 32;
};
