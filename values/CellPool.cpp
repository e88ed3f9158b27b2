#include "values/CellPool.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <numeric>
#include <stdexcept>

#include "base/Mutex.h"
#include "base/WorkerPool.h"
#include "values/Limits.h"

namespace {

// A number's tag in the tables: a narrow number's 32 bits, its whole key;
// a wide one's bits and kind, mixed.
std::uint32_t numberTag(const Number& number) {
    if (number.isNarrow()) return static_cast<std::uint32_t>(number.asInteger());
    return finishHash(static_cast<std::uint64_t>(number.bits()) ^ (number.isFloat() ? 0x9e3779b97f4a7c15ULL : 0));
}

}  // namespace

std::uint32_t CellPool::hashOf(const DataCell& cell) {
    if (cell.type == CellType::Number) return numberTag(cell.number);
    // FNV-1a over the bytes, then mixed.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : cell.text) h = (h ^ c) * 0x100000001b3ULL;
    return finishHash(h);
}

std::uint32_t CellPool::shardOf(const DataCell& cell, std::uint32_t hash) {
    // The tables place a tag by the top bits of its product with a constant,
    // so the shard is taken from other bits: a string's hash is mixed
    // already; a number, its own tag, is mixed first.
    return (cell.type == CellType::Number ? finishHash(hash) : hash) & kShardMask;
}

std::string_view CellPool::Shard::recordText(std::uint32_t record) const {
    const char* at = arena.data() + std::size_t{record} * 8;
    std::uint32_t length;
    std::memcpy(&length, at, sizeof length);
    if (length == 0) return {};
    return std::string_view(at + kRecordHeader, static_cast<std::size_t>(length));
}

CellId CellPool::Shard::recordId(std::uint32_t record) const {
    CellId id;
    std::memcpy(&id, arena.data() + std::size_t{record} * 8 + 4, sizeof id);
    return id;
}

void CellPool::Shard::setRecordId(std::uint32_t record, CellId id) {
    std::memcpy(arena.data() + std::size_t{record} * 8 + 4, &id, sizeof id);
}

std::size_t CellPool::Shard::appendRecord(std::size_t start, std::string_view text, CellId id) {
    const std::size_t padded = recordBytes(text.size());
    const auto length = static_cast<std::uint32_t>(text.size());
    arena.resize(start + padded);
    std::memcpy(arena.data() + start, &length, sizeof length);
    std::memcpy(arena.data() + start + 4, &id, sizeof id);
    if (length != 0) std::memcpy(arena.data() + start + kRecordHeader, text.data(), length);
    return padded;
}

void CellPool::checkStringRoom(std::size_t extraBytes, std::size_t length) const {
    // Record numbers and byte counts are 32 bits wide: 32 GiB of distinct
    // string bytes at most (records of all shards together), and 4 GiB in
    // one string. The total is only read here: it may be a little behind.
    if ((arenaBytes_.load(std::memory_order_relaxed) + extraBytes) / 8 >= IdHashTable::kNone || length >= 0xffffffffu)
        throw LimitExceeded("the input holds more than 32 GiB of distinct string bytes, or a string of 4 GiB");
}

CellId CellPool::intern(const DataCell& cell, std::uint32_t hash) {
    assert(sharedCalls_.none());
    const std::uint32_t s = shardOf(cell, hash);
    Shard& shard = shards_[s];
    const PhaseLock alone(shard.lock);
    return internIn<false>(shard, s, cell, hash);
}

CellId CellPool::internShared(const DataCell& cell, std::uint32_t hash) {
    const SharedCalls::Scope inside(sharedCalls_);
    const std::uint32_t s = shardOf(cell, hash);
    Shard& shard = shards_[s];
    const MutexLock hold(shard.lock);
    return internIn<true>(shard, s, cell, hash);
}

CellId CellPool::addEntry(Entry entry, std::size_t recordBytes) {
    checkIdRoom(entries_.size());
    // Written under the lock (or by the only thread); read without it.
    arenaBytes_.store(arenaBytes_.load(std::memory_order_relaxed) + recordBytes, std::memory_order_relaxed);
    const auto id = static_cast<CellId>(entries_.size());
    entries_.push_back(entry);
    return id;
}

void CellPool::internMany(std::vector<Request>& requests, CellId* ids) {
    assert(sharedCalls_.none());
    internManyAs<false>(requests, ids);
}

void CellPool::internManyShared(std::vector<Request>& requests, CellId* ids) {
    const SharedCalls::Scope inside(sharedCalls_);
    internManyAs<true>(requests, ids);
}

template <bool Shared>
void CellPool::internManyAs(std::vector<Request>& requests, CellId* ids) {
    // A list per shard, in the requests' order.
    constexpr std::uint32_t kEnd = 0xffffffffu;
    std::array<std::uint32_t, kShardMask + 1> first;
    first.fill(kEnd);
    std::uint64_t pending = 0;
    for (std::size_t i = requests.size(); i-- > 0;) {
        Request& r = requests[i];
        const std::uint32_t s = shardOf(r.cell, r.hash);
        r.next = first[s];
        first[s] = static_cast<std::uint32_t>(i);
        pending |= std::uint64_t{1} << s;
    }
    static_assert(kShardMask < 64, "one bit per shard");
    while (pending != 0) {
        // A shard that another thread holds is left for later, unless every
        // shard left is held.
        std::uint64_t left = pending;
        bool progress = false;
        while (left != 0) {
            const auto s = static_cast<std::uint32_t>(__builtin_ctzll(left));
            left &= left - 1;
            Shard& shard = shards_[s];
            if constexpr (Shared) {
                if (!shard.lock.tryLock()) continue;
                const MutexLock hold(shard.lock, kAdoptLock);
                internGroup<Shared>(shard, s, requests, first[s], ids);
            } else {
                const PhaseLock alone(shard.lock);
                internGroup<Shared>(shard, s, requests, first[s], ids);
            }
            pending &= ~(std::uint64_t{1} << s);
            progress = true;
        }
        if (!progress) {
            const auto s = static_cast<std::uint32_t>(__builtin_ctzll(pending));
            Shard& shard = shards_[s];
            const Hold<Shared> hold(shard.lock);
            internGroup<Shared>(shard, s, requests, first[s], ids);
            pending &= ~(std::uint64_t{1} << s);
        }
    }
}

template <bool Shared>
void CellPool::internGroup(Shard& shard, std::uint32_t shardIndex, std::vector<Request>& requests, std::uint32_t first,
                           CellId* ids) {
    constexpr std::uint32_t kEnd = 0xffffffffu;
    // The table slot of the request a few places ahead is fetched while
    // this one is looked up.
    constexpr int kAhead = 6;
    std::uint32_t ahead = first;
    const auto fetchAhead = [&]() REQUIRES(shard.lock) {
        if (ahead == kEnd) return;
        const Request& r = requests[ahead];
        (r.cell.type == CellType::String ? shard.strings
         : r.cell.number.isNarrow()      ? shard.numbers
                                         : shard.wide)
            .prefetch(r.hash);
        ahead = r.next;
    };
    for (int k = 0; k < kAhead; ++k) fetchAhead();
    // Strings are found or added first, the added ones without an id; then
    // they get their ids together, so that entries_ is locked once.
    std::size_t addedBytes = 0;
    const std::size_t arenaBefore = shard.arena.size();
    for (std::uint32_t i = first; i != kEnd; i = requests[i].next) {
        fetchAhead();
        Request& r = requests[i];
        if (r.cell.type == CellType::Number) {
            ids[r.slot] = internIn<Shared>(shard, shardIndex, r.cell, r.hash);
            continue;
        }
        checkStringRoom(addedBytes, r.cell.text.size());
        const std::size_t start = shard.arena.size();
        const auto [found, isNew] = shard.strings.findOrInsert(
            r.hash, static_cast<std::uint32_t>(start / 8),
            // Called by the table, within this function.
            [&](std::uint32_t rec) NO_THREAD_SAFETY_ANALYSIS { return shard.recordText(rec) == r.cell.text; });
        r.record = found;
        if (!isNew) continue;
        addedBytes += shard.appendRecord(start, r.cell.text, kFresh);
    }
    if (addedBytes != 0) {
        // The added records lie end to end from arenaBefore on.
        const Hold<Shared> hold(entriesLock_);
        for (std::size_t at = arenaBefore; at < shard.arena.size();) {
            std::uint32_t length;
            std::memcpy(&length, shard.arena.data() + at, sizeof length);
            const std::size_t padded = recordBytes(length);
            const CellId id = addEntry(kStringBit | (Entry{shardIndex} << kShardShift) | at, padded);
            shard.setRecordId(static_cast<std::uint32_t>(at / 8), id);
            at += padded;
        }
    }
    for (std::uint32_t i = first; i != kEnd; i = requests[i].next) {
        const Request& r = requests[i];
        if (r.cell.type == CellType::String) ids[r.slot] = shard.recordId(r.record);
    }
}

template <bool Shared>
CellId CellPool::internIn(Shard& shard, std::uint32_t shardIndex, const DataCell& cell, std::uint32_t hash) {
    assert(!closed_);
    if (cell.type == CellType::Number && cell.number.isNarrow()) {
        // A narrow number's 32 bits are its whole key, so the table compares nothing else.
        const auto any = [](std::uint32_t) { return true; };
        const std::uint32_t id = shard.numbers.find(hash, any);
        if (id != IdHashTable::kNone) return id;
        CellId fresh;
        {
            const Hold<Shared> hold(entriesLock_);
            fresh = addEntry(static_cast<std::uint32_t>(cell.number.asInteger()), 0);
        }
        shard.numbers.findOrInsert(hash, fresh, any);
        return fresh;
    }
    if (cell.type == CellType::Number) {
        // Called by the table, within this function.
        const auto same = [&](std::uint32_t k) NO_THREAD_SAFETY_ANALYSIS { return shard.wideValues[k] == cell.number; };
        const std::uint32_t found = shard.wide.find(hash, same);
        if (found != IdHashTable::kNone) return shard.wideIds[found];
        const std::size_t place = shard.wideValues.size();
        CellId fresh;
        {
            const Hold<Shared> hold(entriesLock_);
            fresh = addEntry(kWideBit | (Entry{shardIndex} << kShardShift) | place, 0);
        }
        shard.wideValues.push_back(cell.number);
        if (cell.number.isFloat()) floats_.store(true, std::memory_order_relaxed);
        shard.wideIds.push_back(fresh);
        shard.wide.findOrInsert(hash, static_cast<std::uint32_t>(place), same);
        return fresh;
    }
    checkStringRoom(0, cell.text.size());
    const std::size_t start = shard.arena.size();
    auto [found, added] = shard.strings.findOrInsert(
        hash, static_cast<std::uint32_t>(start / 8),
        // Called by the table, within this function.
        [&](std::uint32_t r) NO_THREAD_SAFETY_ANALYSIS { return shard.recordText(r) == cell.text; });
    if (!added) return shard.recordId(found);
    const std::size_t padded = recordBytes(cell.text.size());
    CellId fresh;
    {
        const Hold<Shared> hold(entriesLock_);
        fresh = addEntry(kStringBit | (Entry{shardIndex} << kShardShift) | start, padded);
    }
    shard.appendRecord(start, cell.text, fresh);
    return fresh;
}

DataCell CellPool::cell(CellId id) const {
    DataCell c;
    if (numbersApart_ && (id < numberEnd_ || id >= orderedEnd_)) {
        if (numberAt(id, c.number)) {
            c.type = CellType::Number;
        } else {
            c.type = CellType::String;
            c.text = newAt(id - orderedEnd_).view();
        }
        return c;
    }
    const PhaseLock alone(entriesLock_);
    const Entry e = entries_[numbersApart_ ? id - numberEnd_ : id];
    if (e & kStringBit) {
        c.type = CellType::String;
        c.text = entryText(e);
    } else if (e & kWideBit) {
        c.type = CellType::Number;
        c.number = wideAt(e);
    } else {
        c.type = CellType::Number;
        c.number = Number::integer(static_cast<std::int32_t>(static_cast<std::uint32_t>(e)));
    }
    return c;
}

std::string_view CellPool::stringAt(CellId id) const {
    assert(numbersApart_ && id >= numberEnd_);
    if (id >= orderedEnd_) return newAt(id - orderedEnd_).view();
    const PhaseLock alone(entriesLock_);
    return entryText(entries_[id - numberEnd_]);
}

std::size_t CellPool::closeLookups() {
    assert(sharedCalls_.none());
    std::size_t freed = 0;
    for (Shard& shard : shards_) {
        const PhaseLock alone(shard.lock);
        freed += shard.strings.memoryBytes() + shard.numbers.memoryBytes() + shard.wide.memoryBytes();
        shard.strings.clear();
        shard.numbers.clear();
        shard.wide.clear();
    }
    closed_ = true;
#if defined(__GLIBC__)
    // The shards' tables are blocks small enough that the allocator keeps
    // them in its heap once freed; handed back, they do not add to the peak
    // of the sorting that follows. One call at a time in the process: two
    // pools closing at once (two runs in one process) may not both trim, as
    // glibc's first trim in a process whose malloc is not glibc's (under
    // AddressSanitizer) sets up its heap unguarded.
    static Mutex trimming;
    const MutexLock one(trimming);
    malloc_trim(0);
#endif
    return freed;
}

namespace {

// Fewer strings than this are sorted by one thread.
constexpr std::size_t kSharedSortItems = std::size_t{1} << 14;

// Sorts `items` by `less`: with several workers, as many parts sorted at
// once, then merged pairwise, the merges of a round at once.
template <class Less>
void sortShared(std::vector<CellId>& items, Less less, WorkerPool* workers) {
    const std::size_t parts = workers == nullptr || items.size() < kSharedSortItems ? 1 : workers->size();
    if (parts == 1) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    std::vector<std::ptrdiff_t> bounds(parts + 1);
    for (std::size_t p = 0; p <= parts; ++p) bounds[p] = static_cast<std::ptrdiff_t>(items.size() * p / parts);
    const auto at = [&](std::size_t p) { return items.begin() + bounds[std::min(p, parts)]; };
    workers->forEach(parts, [&](std::size_t p, unsigned) { std::sort(at(p), at(p + 1), less); });
    std::vector<CellId> merged(items.size());
    for (std::size_t span = 1; span < parts; span *= 2) {
        workers->forEach((parts + 2 * span - 1) / (2 * span), [&](std::size_t k, unsigned) {
            const std::size_t first = k * 2 * span;
            std::merge(at(first), at(first + span), at(first + span), at(first + 2 * span),
                       merged.begin() + bounds[first], less);
        });
        items.swap(merged);
    }
}

}  // namespace

std::vector<CellId> CellPool::orderByValue(std::vector<std::uint32_t> raw, WorkerPool* workers) {
    assert(!numbersApart_ && sharedCalls_.none());
    const PhaseLock alone(entriesLock_);
    // Narrow numbers by value: the interned ones (constants of rules, numbers
    // of columns that also hold strings; few as a rule) are sorted and merged
    // into the raw ones, which come sorted. Wide numbers are sorted apart.
    std::vector<CellId> strings;
    std::vector<std::pair<Number, CellId>> wide;
    const std::size_t rawCount = raw.size();
    std::size_t interned = 0;
    for (const Entry e : entries_) interned += (e & (kStringBit | kWideBit)) ? 0 : 1;
    raw.reserve(rawCount + interned);
    for (CellId id = 0; id < entries_.size(); ++id) {
        const Entry e = entries_[id];
        if (e & kStringBit)
            strings.push_back(id);
        else if (e & kWideBit)
            wide.emplace_back(wideAt(e), id);
        else
            raw.push_back(rawOf(static_cast<std::int32_t>(static_cast<std::uint32_t>(e))));
    }
    std::sort(raw.begin() + static_cast<std::ptrdiff_t>(rawCount), raw.end());
    std::inplace_merge(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(rawCount), raw.end());
    raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
    sortedNumbers_.assign(raw.begin(), raw.end());
    std::vector<std::uint32_t>().swap(raw);
    std::sort(wide.begin(), wide.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A wide number's id: its place among all numbers.
    wideSorted_.resize(wide.size());
    wideIds_.resize(wide.size());
    for (std::size_t k = 0, narrow = 0; k < wide.size(); ++k) {
        while (narrow < sortedNumbers_.size() && Number::integer(numberOfRaw(sortedNumbers_[narrow])) < wide[k].first)
            ++narrow;
        wideSorted_[k] = wide[k].first;
        wideIds_[k] = static_cast<CellId>(narrow + k);
    }
    numberEnd_ = static_cast<CellId>(sortedNumbers_.size() + wide.size());
    fillBuckets();

    // Then strings by their bytes (memcmp compares unsigned).
    sortShared(
        strings,
        [&](CellId a, CellId b) REQUIRES(entriesLock_) { return entryText(entries_[a]) < entryText(entries_[b]); },
        workers);
    std::vector<CellId> map(entries_.size());
    std::vector<Entry> stringEntries(strings.size());
    for (std::size_t k = 0; k < strings.size(); ++k) {
        const Entry e = entries_[strings[k]];
        stringEntries[k] = e;
        map[strings[k]] = static_cast<CellId>(numberEnd_ + k);
        setEntryId(e, static_cast<CellId>(numberEnd_ + k));
    }
    std::vector<CellId>().swap(strings);
    for (std::size_t k = 0; k < wide.size(); ++k) map[wide[k].second] = wideIds_[k];
    for (CellId id = 0; id < entries_.size(); ++id)
        if (!(entries_[id] & (kStringBit | kWideBit)))
            map[id] = idOfRaw(rawOf(static_cast<std::int32_t>(static_cast<std::uint32_t>(entries_[id]))));
    entries_.swap(stringEntries);
    for (Shard& shard : shards_) {
        const PhaseLock none(shard.lock);
        std::vector<Number>().swap(shard.wideValues);
        std::vector<CellId>().swap(shard.wideIds);
    }
    numbersApart_ = true;
    orderedEnd_ = static_cast<CellId>(numberEnd_ + entries_.size());
    return map;
}

std::size_t CellPool::narrowIndex(std::uint32_t raw) const {
    const std::size_t bucket = (raw - lowestRaw_) >> bucketShift_;
    // A binary search without branches (a bucket may hold thousands where
    // the numbers are dense, and the branches of a search mispredict).
    const std::uint32_t* first = sortedNumbers_.data() + buckets_[bucket];
    std::size_t count = buckets_[bucket + 1] - buckets_[bucket];
    if (count == 0) return static_cast<std::size_t>(first - sortedNumbers_.data());
    while (count > 1) {
        const std::size_t half = count / 2;
        first = first[half] < raw ? first + half : first;
        count -= half;
    }
    return static_cast<std::size_t>(first - sortedNumbers_.data() + (*first < raw));
}

std::size_t CellPool::wideBelow(std::int64_t value) const {
    const Number number = Number::integer(value);
    return static_cast<std::size_t>(std::lower_bound(wideSorted_.begin(), wideSorted_.end(), number) -
                                    wideSorted_.begin());
}

CellId CellPool::idOfRaw(std::uint32_t raw) const {
    const std::size_t narrow = narrowIndex(raw);
    return static_cast<CellId>(wideIds_.empty() ? narrow : narrow + wideBelow(numberOfRaw(raw)));
}

void CellPool::replaceRaw(CellId* cells, std::size_t count, std::size_t stride) const {
    // Lookups of distinct numbers are far apart in the tables: the bucket of
    // the number kAhead places on is fetched, and the numbers of the bucket
    // kAhead / 2 places on, so that the lookup itself finds both cached.
    constexpr std::size_t kAhead = 16;
    auto bucketOf = [&](std::size_t i) { return (cells[i * stride] - lowestRaw_) >> bucketShift_; };
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) __builtin_prefetch(&buckets_[bucketOf(i + kAhead)]);
        if (i + kAhead / 2 < count) __builtin_prefetch(&sortedNumbers_[buckets_[bucketOf(i + kAhead / 2)]]);
        cells[i * stride] = idOfRaw(cells[i * stride]);
    }
}

Number CellPool::orderedNumberAt(CellId id) const {
    const std::size_t below =
        static_cast<std::size_t>(std::upper_bound(wideIds_.begin(), wideIds_.end(), id) - wideIds_.begin());
    if (below != 0 && wideIds_[below - 1] == id) return wideSorted_[below - 1];
    return Number::integer(numberOfRaw(sortedNumbers_[id - below]));
}

CellId CellPool::orderedNumberId(const Number& number) const {
    if (!number.isNarrow()) {
        const auto at = std::lower_bound(wideSorted_.begin(), wideSorted_.end(), number);
        return at != wideSorted_.end() && *at == number ? wideIds_[static_cast<std::size_t>(at - wideSorted_.begin())]
                                                        : kNone;
    }
    const std::uint32_t raw = rawOf(static_cast<std::int32_t>(number.asInteger()));
    if (sortedNumbers_.empty() || raw < lowestRaw_ || raw > sortedNumbers_.back()) return kNone;
    const std::size_t narrow = narrowIndex(raw);
    if (sortedNumbers_[narrow] != raw) return kNone;
    return static_cast<CellId>(wideIds_.empty() ? narrow : narrow + wideBelow(number.asInteger()));
}

CellId CellPool::newValueId(std::uint32_t tag, NewValue value) {
    NewShard& shard = newShards_[finishHash(tag) % newShards_.size()];
    const MutexLock hold(shard.lock);
    // The slot of an id the table holds was written before the id went in.
    const auto same = [&](std::uint32_t id) {
        const NewValue& v = newAt(id - orderedEnd_);
        return v.kind == value.kind && (value.isString() ? v.view() == value.view() : v.bits == value.bits);
    };
    const CellId found = shard.ids.find(tag, same);
    if (found != kNone) return found;
    if (value.isString()) value = NewValue::of(std::string_view(shard.keep(value.view()), value.length));
    std::size_t k;
    {
        const MutexLock count(newLock_);
        k = newCount_.load(std::memory_order_relaxed);
        if (orderedEnd_ + k >= kNone) throw LimitExceeded("more than 4294967294 distinct values");
        const std::size_t chunk = chunkOf(k);
        if (newChunks_[chunk].load(std::memory_order_relaxed) == nullptr) {
            ownedChunks_.push_back(std::make_unique<NewValue[]>(std::size_t{1} << (chunk + kFirstChunkBits)));
            newChunks_[chunk].store(ownedChunks_.back().get(), std::memory_order_release);
        }
        newChunks_[chunk].load(std::memory_order_relaxed)[placeIn(k, chunk)] = value;
        if (value.kind == NewValue::Float) floats_.store(true, std::memory_order_relaxed);
        newCount_.store(k + 1, std::memory_order_release);
    }
    const CellId id = static_cast<CellId>(orderedEnd_ + k);
    shard.ids.findOrInsert(tag, id, same);
    return id;
}

CellId CellPool::numberId(const Number& number) {
    assert(numbersApart_);
    const CellId ordered = orderedNumberId(number);
    if (ordered != kNone) return ordered;
    return newValueId(numberTag(number), NewValue::of(number));
}

const char* CellPool::NewShard::keep(std::string_view text) {
    // Blocks of 64 KiB, or one of its own for a longer string.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    if (text.size() > kBlock / 4) {
        blocks.push_back(std::make_unique<char[]>(text.size()));
        std::memcpy(blocks.back().get(), text.data(), text.size());
        const char* kept = blocks.back().get();
        // The open block stays last.
        if (blocks.size() > 1 && blockSize != 0) std::swap(blocks[blocks.size() - 1], blocks[blocks.size() - 2]);
        return kept;
    }
    if (blockSize - blockUsed < text.size() || blockSize == 0) {
        blocks.push_back(std::make_unique<char[]>(kBlock));
        blockUsed = 0;
        blockSize = kBlock;
    }
    char* at = blocks.back().get() + blockUsed;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    blockUsed += text.size();
    return at;
}

CellId CellPool::orderedStringId(std::string_view text) const {
    const PhaseLock alone(entriesLock_);
    std::size_t low = 0, count = entries_.size();
    while (count > 0) {
        const std::size_t half = count / 2;
        if (entryText(entries_[low + half]) < text) {
            low += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return low < entries_.size() && entryText(entries_[low]) == text ? static_cast<CellId>(numberEnd_ + low) : kNone;
}

CellId CellPool::stringId(std::string_view text) {
    assert(numbersApart_);
    const CellId ordered = orderedStringId(text);
    if (ordered != kNone) return ordered;
    if (text.size() >= 0xffffffffu) throw LimitExceeded("a computed string of 4 GiB");
    DataCell cell;
    cell.type = CellType::String;
    cell.text = text;
    return newValueId(hashOf(cell), NewValue::of(text));
}

std::vector<CellId> CellPool::mergeNewValues() {
    const PhaseLock alone(entriesLock_);
    const std::size_t added = newCount_.load(std::memory_order_acquire);
    // The new numbers and strings, each by k, in value order (4 bytes each:
    // a run may compute millions).
    std::vector<std::uint32_t> fresh, freshStrings;
    for (std::size_t k = 0; k < added; ++k)
        (newAt(k).isString() ? freshStrings : fresh).push_back(static_cast<std::uint32_t>(k));
    std::sort(fresh.begin(), fresh.end(),
              [&](std::uint32_t a, std::uint32_t b) { return newAt(a).number() < newAt(b).number(); });
    std::sort(freshStrings.begin(), freshStrings.end(),
              [&](std::uint32_t a, std::uint32_t b) { return newAt(a).view() < newAt(b).view(); });
    // Old values keep their order, each moved up by the new values below
    // it. No new value equals an old one.
    std::vector<CellId> map(orderedEnd_ + added);
    std::vector<std::uint32_t> narrow;
    std::vector<Number> wide;
    std::vector<CellId> wideIds;
    narrow.reserve(sortedNumbers_.size() + fresh.size());
    auto place = [&](const Number& n, CellId id) {
        if (n.isNarrow()) {
            narrow.push_back(rawOf(static_cast<std::int32_t>(n.asInteger())));
        } else {
            wide.push_back(n);
            wideIds.push_back(id);
        }
    };
    std::size_t nextNarrow = 0, nextWide = 0, j = 0;
    CellId next = 0;
    for (CellId id = 0; id < numberEnd_; ++id) {
        Number old;
        if (nextWide < wideIds_.size() && wideIds_[nextWide] == id)
            old = wideSorted_[nextWide++];
        else
            old = Number::integer(numberOfRaw(sortedNumbers_[nextNarrow++]));
        for (; j < fresh.size() && newAt(fresh[j]).number() < old; ++j, ++next) {
            map[orderedEnd_ + fresh[j]] = next;
            place(newAt(fresh[j]).number(), next);
        }
        map[id] = next;
        place(old, next++);
    }
    for (; j < fresh.size(); ++j, ++next) {
        map[orderedEnd_ + fresh[j]] = next;
        place(newAt(fresh[j]).number(), next);
    }
    const CellId newNumberEnd = next;
    // All strings in order (the new ones marked by kFreshBit), found while
    // the arenas stand still; then the new strings get their records.
    constexpr std::uint64_t kFreshBit = std::uint64_t{1} << 63;
    std::vector<std::uint64_t> order;
    order.reserve(entries_.size() + freshStrings.size());
    for (std::size_t k = 0, s = 0; k < entries_.size() || s < freshStrings.size();) {
        if (s < freshStrings.size() && (k == entries_.size() || newAt(freshStrings[s]).view() < entryText(entries_[k])))
            order.push_back(kFreshBit | s++);
        else
            order.push_back(k++);
    }
    std::vector<Entry> strings(order.size());
    for (std::size_t place = 0; place < order.size(); ++place, ++next) {
        if ((order[place] & kFreshBit) == 0) {
            const std::size_t k = order[place];
            map[numberEnd_ + k] = next;
            strings[place] = entries_[k];
            setEntryId(entries_[k], next);
            continue;
        }
        const std::uint32_t fresh = freshStrings[order[place] & ~kFreshBit];
        const std::string_view text = newAt(fresh).view();
        DataCell cell;
        cell.type = CellType::String;
        cell.text = text;
        const std::uint32_t shardIndex = shardOf(cell, hashOf(cell));
        Shard& shard = shards_[shardIndex];
        const PhaseLock none(shard.lock);
        checkStringRoom(0, text.size());
        const std::size_t start = shard.arena.size();
        const std::size_t padded = shard.appendRecord(start, text, next);
        arenaBytes_.store(arenaBytes_.load(std::memory_order_relaxed) + padded, std::memory_order_relaxed);
        strings[place] = kStringBit | (Entry{shardIndex} << kShardShift) | start;
        map[orderedEnd_ + fresh] = next;
    }
    checkIdRoom(next);
    entries_.swap(strings);
    sortedNumbers_.swap(narrow);
    wideSorted_.swap(wide);
    wideIds_.swap(wideIds);
    numberEnd_ = newNumberEnd;
    orderedEnd_ = next;
    fillBuckets();
    for (NewShard& shard : newShards_) {
        const PhaseLock none(shard.lock);
        shard.ids.clear();
        shard.blocks.clear();
        shard.blockUsed = shard.blockSize = 0;
    }
    newCount_.store(0, std::memory_order_release);
    {
        const PhaseLock none(newLock_);
        ownedChunks_.clear();
    }
    for (std::atomic<NewValue*>& chunk : newChunks_) chunk.store(nullptr, std::memory_order_relaxed);
    return map;
}

void CellPool::fillBuckets() {
    // Buckets split the range the numbers span, so that numbers close
    // together (small counts, ids of one kind) still spread over them.
    lowestRaw_ = sortedNumbers_.empty() ? 0 : sortedNumbers_.front();
    const std::uint32_t span = sortedNumbers_.empty() ? 0 : sortedNumbers_.back() - lowestRaw_;
    // One bucket for every two to four numbers, from 2^kFewestBucketBits to
    // 2^kBucketBits: a lookup's bucket then holds a cache line of numbers
    // or so, which the lookups ahead fetch in one go (a bucket of dozens is
    // searched through several lines, one missed fetch after another).
    const unsigned bits = std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(sortedNumbers_.size() / 4)),
                                               kFewestBucketBits, kBucketBits);
    bucketShift_ = 0;
    while ((span >> bucketShift_) >= (std::uint32_t{1} << bits)) ++bucketShift_;
    buckets_.assign(std::size_t{(span >> bucketShift_)} + 2, 0);
    for (const std::uint32_t r : sortedNumbers_) ++buckets_[((r - lowestRaw_) >> bucketShift_) + 1];
    for (std::size_t b = 1; b < buckets_.size(); ++b) buckets_[b] += buckets_[b - 1];
}
