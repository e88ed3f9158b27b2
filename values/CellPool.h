// CellPool: interns values so that each distinct value exists once per run and
// is named by a 32-bit CellId. Rows hold CellIds, so equal values are equal ids.
//
// The pool owns every value's bytes. A DataCell returned by cell() borrows them
// and stays valid until the next intern(). Once all values of a run are known
// (after loading the input and reading the rules), orderByValue() renumbers the
// ids so that id order is value order: numbers first, by value, then strings by
// their unsigned bytes. From then on comparing ids compares values, and the
// callers must rewrite the ids they hold with the returned map.
//
// Values are split by hash over 64 shards, each with its own lock, tables
// and string bytes. Interning many values at once (internMany) takes them
// shard by shard: the memory of one shard at a time is in the cache, and
// threads interning at once take each lock once per call.
//
// Values that evaluation computes (arithmetic, counts, sums, strings that
// functions build) after the ids were ordered get ids of their own from
// numberId() and stringId(), above every ordered id, so ids there are not in
// value order; mergeNewValues() puts them in order once evaluation is over.
//
// Integers of 32 bits (narrow numbers) are the common case and cost 4 bytes
// each once ordered; the others (wide numbers: integers past 32 bits,
// floats) are held apart, with the ids they take among the narrow ones, so
// that a run without them pays nothing for them.
//
// Threads: internShared() and internManyShared() may be called from several
// threads at once (loading shares the input's lines among workers);
// everything else, intern() and internMany() included, is for one thread at a
// time with nothing else running (asserted in debug builds for the interning
// calls). Which id a value gets depends on the order the
// values arrive in, and so, with several threads, on timing; orderByValue()
// gives the same ids to the same values whatever their order was. Ordering
// may share its sorting out over a WorkerPool; once ordered, the const
// lookups (cell(), idOfRaw(), replaceRaw()) may run on several threads at
// once.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/Mutex.h"
#include "base/PhaseCheck.h"
#include "values/DataCell.h"
#include "values/IdHashTable.h"
#include "values/Number.h"

using CellId = std::uint32_t;

class WorkerPool;

class CellPool {
public:
    static constexpr CellId kNone = IdHashTable::kNone;

    // The id of the value, adding it when new. cell.type must be Number or String.
    CellId intern(const DataCell& cell) { return intern(cell, hashOf(cell)); }
    // The same, with hash = hashOf(cell) computed before.
    CellId intern(const DataCell& cell, std::uint32_t hash);
    // The same, while other threads may call internShared() and internMany() too.
    CellId internShared(const DataCell& cell, std::uint32_t hash);
    // The value's hash, for intern() and the others.
    static std::uint32_t hashOf(const DataCell& cell);

    // A value to intern among many: the value, its hash (hashOf) and where
    // in the caller's ids its id goes. `next` and `record` are the pool's
    // scratch.
    struct Request {
        DataCell cell;
        std::uint32_t hash = 0;
        std::uint32_t slot = 0;
        std::uint32_t next = 0, record = 0;
    };
    // Interns every requested value, writing its id to ids[request.slot].
    // The values are taken shard by shard, so that a shard's memory is
    // looked at in one go.
    void internMany(std::vector<Request>& requests, CellId* ids);
    // The same, while other threads may call internManyShared() and
    // internShared() too: each shard's lock is taken once per call rather
    // than once per value.
    void internManyShared(std::vector<Request>& requests, CellId* ids);

    DataCell cell(CellId id) const;
    std::size_t size() const {
        const PhaseLock alone(entriesLock_);
        return numberEnd_ + entries_.size() - (numbersApart_ ? 0 : numberEnd_);
    }

    // Frees the tables that find values by their text once every value of the
    // run is known, and gives the memory back to the system; intern() and
    // find() must not be called afterwards. Returns the bytes freed.
    std::size_t closeLookups();

    // The raw form of a narrow number that a row holds directly instead of
    // by id: its bits with the sign bit flipped, so that raw forms order as
    // the numbers do. Loading keeps a column of narrow numbers raw (no
    // lookup, no table of every distinct number); ordering gives the raw
    // forms their ids.
    static std::uint32_t rawOf(std::int32_t number) { return static_cast<std::uint32_t>(number) ^ 0x80000000u; }
    static std::int32_t numberOfRaw(std::uint32_t raw) { return static_cast<std::int32_t>(raw ^ 0x80000000u); }

    // Renumbers the ids into value order, taking in the numbers that rows
    // hold raw (`raw`: their raw forms, ascending, each once); returns the map
    // from old to new id. Afterwards idOfRaw() gives the id of a raw number, and no
    // value may be added. The strings are sorted on the workers of `workers`
    // when given (called as WorkerPool::run is).
    std::vector<CellId> orderByValue(std::vector<std::uint32_t> raw = {}, WorkerPool* workers = nullptr);
    // The id of a number given in raw form to orderByValue().
    CellId idOfRaw(std::uint32_t raw) const;
    // Replaces `count` raw numbers, `stride` cells apart from `cells` on, by
    // their ids, as idOfRaw() does, fetching what the lookups read ahead of
    // them. May run on several threads at once.
    void replaceRaw(CellId* cells, std::size_t count, std::size_t stride) const;
    // Whether any value is a float (then ids of equal value may differ: 1
    // and 1.0). May run on several threads at once.
    bool hasFloats() const { return floats_.load(std::memory_order_relaxed); }
    // With ordered ids: numbers are [0, numberEnd()), strings [numberEnd(), size()).
    CellId numberEnd() const { return numberEnd_; }

    // After ordering: the id of a number, an ordered one where the number
    // has one, else a new id at or above orderedEnd(), the same for the same
    // number. May run on several threads at once, and beside the const calls.
    CellId numberId(const Number& number);
    // After ordering: the id of a string, the ordered one where the string
    // has one, else a new id as numberId() gives. The same threads rules.
    CellId stringId(std::string_view text);
    // The ids ordering gave: ids below it are in value order.
    CellId orderedEnd() const { return orderedEnd_; }
    // After ordering: the number an id stands for, or false for a string.
    // May run on several threads at once.
    bool numberAt(CellId id, Number& number) const {
        if (id < numberEnd_) {
            if (wideIds_.empty())
                number = Number::integer(numberOfRaw(sortedNumbers_[id]));
            else
                number = orderedNumberAt(id);
            return true;
        }
        if (id < orderedEnd_) return false;
        const NewValue& value = newAt(id - orderedEnd_);
        if (value.isString()) return false;
        number = value.number();
        return true;
    }
    // After ordering: whether the id is a narrow number's while no wide
    // number is ordered, and then its value; the common case of writing a
    // row, without a DataCell. May run on several threads at once.
    bool narrowAt(CellId id, std::int32_t& value) const {
        if (id >= numberEnd_ || !wideIds_.empty()) return false;
        value = numberOfRaw(sortedNumbers_[id]);
        return true;
    }
    // After ordering: fetches what cell(id) will read of an ordered narrow
    // number into the cache, for callers that read many ids spread over a
    // large pool (writing rows). May run on several threads at once.
    void prefetch(CellId id) const {
        // Unconditional: the compiler deletes a prefetch on a branch of its
        // own. A fetch for a string's id (or past the wide numbers) is of
        // some number's place, which does no harm.
        __builtin_prefetch(sortedNumbers_.data() + (id < sortedNumbers_.size() ? id : 0));
    }
    // After ordering: the bytes of a string's id, ordered or new. May run on
    // several threads at once.
    std::string_view stringAt(CellId id) const;
    // Values given new ids by numberId() and stringId() so far.
    std::size_t newValueCount() const { return newCount_.load(std::memory_order_acquire); }
    // Gives the new values their places among the ordered ones, so that all
    // ids are in value order again; returns the map from old to new id (of
    // orderedEnd() + newValueCount() ids). With no thread running.
    std::vector<CellId> mergeNewValues();

private:
    // Sets the buckets that narrow down a raw number's place in sortedNumbers_.
    void fillBuckets();
    // The id of an ordered number, or kNone.
    CellId orderedNumberId(const Number& number) const;
    // The place of a narrow number's raw form in sortedNumbers_, or where it
    // would go.
    std::size_t narrowIndex(std::uint32_t raw) const;
    // The number of an ordered id below numberEnd_, with wide numbers.
    Number orderedNumberAt(CellId id) const;
    // How many wide numbers are below the narrow number `value`.
    std::size_t wideBelow(std::int64_t value) const;
    // The id of an ordered string, or kNone.
    CellId orderedStringId(std::string_view text) const;
    // New values: by id - orderedEnd_, in chunks that never move (read
    // without a lock), each twice the size of the one before, and per shard
    // of hashes a table from value to id and the bytes of the new strings in
    // blocks that never move (written under the shard's lock).
    // A new value in 16 bytes: a number's bits or a string's address, a
    // string's length, the kind (a million computed values hold 16 MB).
    struct NewValue {
        enum Kind : std::uint8_t { Integer, Float, String };
        std::int64_t bits = 0;
        std::uint32_t length = 0;
        Kind kind = Integer;

        static NewValue of(const Number& n) { return {n.bits(), 0, n.isFloat() ? Float : Integer}; }
        static NewValue of(std::string_view text) {
            return {static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(text.data())),
                    static_cast<std::uint32_t>(text.size()), String};
        }
        bool isString() const { return kind == String; }
        Number number() const {
            return kind == Float ? Number::real(std::bit_cast<double>(bits)) : Number::integer(bits);
        }
        std::string_view view() const {
            return {reinterpret_cast<const char*>(static_cast<std::uintptr_t>(bits)), length};
        }
    };
    static constexpr unsigned kFirstChunkBits = 10;
    static constexpr std::size_t kNewChunks = 33 - kFirstChunkBits;
    // The chunk of the k-th new number, and its place there.
    static std::size_t chunkOf(std::size_t k) {
        return static_cast<std::size_t>(std::bit_width(k + (std::size_t{1} << kFirstChunkBits))) - 1 - kFirstChunkBits;
    }
    static std::size_t placeIn(std::size_t k, std::size_t chunk) {
        return k + (std::size_t{1} << kFirstChunkBits) - (std::size_t{1} << (chunk + kFirstChunkBits));
    }
    const NewValue& newAt(std::size_t k) const {
        const std::size_t chunk = chunkOf(k);
        return newChunks_[chunk].load(std::memory_order_acquire)[placeIn(k, chunk)];
    }
    struct alignas(64) NewShard {
        Mutex lock;
        IdHashTable ids GUARDED_BY(lock);  // tag: hashOf the value
        std::vector<std::unique_ptr<char[]>> blocks GUARDED_BY(lock);
        std::size_t blockUsed GUARDED_BY(lock) = 0, blockSize GUARDED_BY(lock) = 0;
        // A copy of `text` in the blocks.
        const char* keep(std::string_view text) REQUIRES(lock);
    };
    // The id of the new value `value` (whose hash is `tag`), added when it
    // has none; a string's bytes are copied into its shard's blocks.
    CellId newValueId(std::uint32_t tag, NewValue value);
    std::array<NewShard, 16> newShards_;
    Mutex newLock_;  // over adding chunks and counting
    std::array<std::atomic<NewValue*>, kNewChunks> newChunks_{};
    std::vector<std::unique_ptr<NewValue[]>> ownedChunks_ GUARDED_BY(newLock_);
    std::atomic<std::size_t> newCount_{0};
    CellId orderedEnd_ = 0;

    // The values whose hashes (see shardOf) end in the same kShardBits bits:
    // the strings' bytes, and the tables that find strings and interned
    // numbers (rule constants, numbers of columns that also hold strings).
    // The numbers' table keeps the number beside the id as the tag, so
    // looking one up touches one slot and nothing else. A string's record is
    // 8-byte aligned in its shard's arena: the byte count (4 bytes), the
    // value's id (4 bytes), then the bytes. The string table holds record
    // numbers (offset / 8), so that checking a candidate reads one record
    // and nothing else. With several threads interning, the lock guards all
    // of it; otherwise one thread runs alone (PhaseLock).
    // Wide numbers are kept in their shard by value, with their ids; the
    // wide table holds their places there.
    struct alignas(64) Shard {
        Mutex lock;
        std::vector<char> arena GUARDED_BY(lock);
        IdHashTable strings GUARDED_BY(lock);
        IdHashTable numbers GUARDED_BY(lock);
        IdHashTable wide GUARDED_BY(lock);
        std::vector<Number> wideValues GUARDED_BY(lock);
        std::vector<CellId> wideIds GUARDED_BY(lock);

        std::string_view recordText(std::uint32_t record) const REQUIRES(lock);
        CellId recordId(std::uint32_t record) const REQUIRES(lock);
        void setRecordId(std::uint32_t record, CellId id) REQUIRES(lock);
        // Writes the record of `text`, with `id`, at `start` (the arena's
        // end, where the string table was told it would be); returns its
        // size in bytes, padding included.
        std::size_t appendRecord(std::size_t start, std::string_view text, CellId id) REQUIRES(lock);
    };
    // The bytes a record of a string of `length` bytes takes, padding included.
    static std::size_t recordBytes(std::size_t length) { return (kRecordHeader + length + 7) / 8 * 8; }
    // Throws LimitExceeded when `extraBytes` more record bytes, or a string of
    // `length` bytes, would pass what 32-bit record numbers and counts hold.
    void checkStringRoom(std::size_t extraBytes, std::size_t length) const;
    static constexpr unsigned kShardBits = 6;
    static constexpr std::uint32_t kShardMask = (1u << kShardBits) - 1;
    static std::uint32_t shardOf(const DataCell& cell, std::uint32_t hash);

    // One word per value: a narrow number's bits, or (with kStringBit set) the
    // shard (from bit kShardShift on) and the offset in its arena of the
    // string's record, or (with kWideBit set) the shard and the place of a
    // wide number among its wideValues.
    using Entry = std::uint64_t;
    static constexpr Entry kStringBit = Entry{1} << 63;
    static constexpr Entry kWideBit = Entry{1} << 62;
    static constexpr unsigned kShardShift = 40;
    static constexpr Entry kOffsetMask = (Entry{1} << kShardShift) - 1;
    static constexpr std::size_t kRecordHeader = 8;
    const Shard& shardAt(Entry e) const { return shards_[(e & ~(kStringBit | kWideBit)) >> kShardShift]; }
    // With no thread interning.
    Number wideAt(Entry e) const {
        const Shard& shard = shardAt(e);
        const PhaseLock alone(shard.lock);
        return shard.wideValues[e & kOffsetMask];
    }
    // With no thread interning (the strings' records are only read then).
    std::string_view entryText(Entry e) const {
        const Shard& shard = shardAt(e);
        const PhaseLock alone(shard.lock);
        return shard.recordText((e & kOffsetMask) / 8);
    }
    void setEntryId(Entry e, CellId id) {
        Shard& shard = shards_[(e & ~kStringBit) >> kShardShift];
        const PhaseLock alone(shard.lock);
        shard.setRecordId(static_cast<std::uint32_t>((e & kOffsetMask) / 8), id);
    }

    // Interning, written once for both ways of calling it: with Shared,
    // other threads may be interning too, so a shard is taken by its lock
    // and adding ids to entries_ takes entriesLock_; without, the calling
    // thread runs alone and takes no lock.
    template <bool Shared>
    using Hold = std::conditional_t<Shared, MutexLock, PhaseLock>;
    template <bool Shared>
    void internManyAs(std::vector<Request>& requests, CellId* ids);
    // Interning within the shard.
    template <bool Shared>
    CellId internIn(Shard& shard, std::uint32_t shardIndex, const DataCell& cell, std::uint32_t hash)
        REQUIRES(shard.lock);
    // The requests of one shard, a list linked by Request::next from `first`.
    template <bool Shared>
    void internGroup(Shard& shard, std::uint32_t shardIndex, std::vector<Request>& requests, std::uint32_t first,
                     CellId* ids) REQUIRES(shard.lock);
    // The id of a new value; counts its record's bytes.
    CellId addEntry(Entry entry, std::size_t recordBytes) REQUIRES(entriesLock_);
    static constexpr CellId kFresh = IdHashTable::kNone;  // the id of a record not given one yet

    // Before ordering, entries_ holds every value by id. Ordering moves the
    // numbers apart, the narrow ones into sortedNumbers_ (raw forms,
    // ascending) and the wide ones into wideSorted_ (ascending, with their
    // ids, ascending too, in wideIds_): a narrow number's id is its place in
    // sortedNumbers_ plus the wide numbers below it. The strings stay in
    // entries_, the string of id numberEnd_ + k at k. buckets_ narrows a raw number's place
    // down to one of at most 2^kBucketBits equal parts of the range from the
    // lowest number to the highest, as many as a quarter to a half of the
    // numbers (16 megabytes of table at most; two to four numbers per bucket
    // up to sixteen million distinct numbers spread evenly).
    std::vector<Entry> entries_ GUARDED_BY(entriesLock_);
    bool numbersApart_ = false;
    std::vector<std::uint32_t> sortedNumbers_;
    std::vector<Number> wideSorted_;
    std::atomic<bool> floats_{false};
    std::vector<CellId> wideIds_;
    static constexpr unsigned kBucketBits = 22, kFewestBucketBits = 10;
    std::vector<std::uint32_t> buckets_;
    std::uint32_t lowestRaw_ = 0;
    unsigned bucketShift_ = 0;
    std::array<Shard, std::size_t{1} << kShardBits> shards_;
    Mutex entriesLock_;  // over entries_ and the writes of arenaBytes_ while threads intern at once
    std::atomic<std::uint64_t> arenaBytes_{0};       // of all shards' records, for the limit
    [[no_unique_address]] SharedCalls sharedCalls_;  // internShared() and internManyShared() running
    bool closed_ = false;
    CellId numberEnd_ = 0;
};
