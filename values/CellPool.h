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
// Threads: adding values and ordering them are for one thread at a time
// (ordering may share its sorting out over a WorkerPool); once ordered, the
// const lookups (cell(), idOfRaw(), replaceRaw()) may run on several threads
// at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "values/DataCell.h"
#include "values/IdHashTable.h"

using CellId = std::uint32_t;

class WorkerPool;

class CellPool {
public:
    static constexpr CellId kNone = IdHashTable::kNone;

    // The id of the value, adding it when new. cell.type must be Number or String.
    CellId intern(const DataCell& cell) { return intern(cell, hashOf(cell)); }
    // The same, with hash = prefetch(cell) computed before.
    CellId intern(const DataCell& cell, std::uint32_t hash);
    // Starts fetching the memory that interning the value will look at, and
    // returns the value's hash.
    std::uint32_t prefetch(const DataCell& cell) const;

    DataCell cell(CellId id) const;
    std::size_t size() const { return numberEnd_ + entries_.size() - (numbersApart_ ? 0 : numberEnd_); }

    // Frees the tables that find values by their text once every value of the
    // run is known; intern() and find() must not be called afterwards.
    // Returns the bytes freed.
    std::size_t closeLookups();

    // The raw form of a number that a row holds directly instead of by id:
    // its bits with the sign bit flipped, so that raw forms order as the
    // numbers do. Loading keeps a column of numbers raw (no lookup, no table
    // of every distinct number); ordering gives the raw forms their ids.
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
    // With ordered ids: numbers are [0, numberEnd()), strings [numberEnd(), size()).
    CellId numberEnd() const { return numberEnd_; }

private:
    // One word per value: a number's bits, or (with kStringBit set) the offset
    // in arena_ of the string's record. A record is 8-byte aligned: the byte
    // count (4 bytes), the value's id (4 bytes), then the bytes. The string
    // table holds record numbers (offset / 8), so that checking a candidate
    // reads one record and nothing else.
    using Entry = std::uint64_t;
    static constexpr Entry kStringBit = Entry{1} << 63;
    static constexpr std::size_t kRecordHeader = 8;
    std::string_view stringAt(Entry e) const { return recordText((e & ~kStringBit) / 8); }
    std::string_view recordText(std::uint32_t record) const;
    CellId recordId(std::uint32_t record) const;
    void setRecordId(std::uint32_t record, CellId id);

    std::uint32_t hashOf(const DataCell& cell) const;
    bool same(std::uint32_t record, const DataCell& cell) const;


    // Before ordering, entries_ holds every value by id. Ordering moves the
    // numbers apart into sortedNumbers_ (raw forms, ascending, the id of a
    // number being its place there) and leaves the strings in entries_, the
    // string of id numberEnd_ + k at k. buckets_ narrows a raw number's place
    // down to one of at most 2^kBucketBits equal parts of the range from the
    // lowest number to the highest (a megabyte of table at most, a few
    // numbers per bucket even for a million distinct numbers).
    std::vector<Entry> entries_;
    bool numbersApart_ = false;
    std::vector<std::uint32_t> sortedNumbers_;
    static constexpr unsigned kBucketBits = 18;
    std::vector<std::uint32_t> buckets_;
    std::uint32_t lowestRaw_ = 0;
    unsigned bucketShift_ = 0;
    std::vector<char> arena_;
    IdHashTable strings_;  // record numbers of the strings
    // Interned numbers (rule constants, numbers of columns that also hold
    // strings), found by their value alone: the table keeps it beside the id
    // as the tag, so looking one up touches one slot and nothing else.
    IdHashTable numbers_;
    bool closed_ = false;
    CellId numberEnd_ = 0;
};
