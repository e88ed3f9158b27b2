#include "values/CellPool.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "values/Limits.h"

namespace {
std::uint32_t numberHash(std::int32_t value) {
    return finishHash(static_cast<std::uint32_t>(value) * 0x9e3779b97f4a7c15ULL);
}
}  // namespace

std::uint32_t CellPool::hashOf(const DataCell& cell) const {
    if (cell.type == CellType::Number) return numberHash(cell.number);
    // FNV-1a over the bytes, then mixed.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : cell.text) h = (h ^ c) * 0x100000001b3ULL;
    return finishHash(h);
}

std::string_view CellPool::recordText(std::uint32_t record) const {
    const char* at = arena_.data() + std::size_t{record} * 8;
    std::uint32_t length;
    std::memcpy(&length, at, sizeof length);
    if (length == 0) return {};
    return std::string_view(at + kRecordHeader, static_cast<std::size_t>(length));
}

CellId CellPool::recordId(std::uint32_t record) const {
    CellId id;
    std::memcpy(&id, arena_.data() + std::size_t{record} * 8 + 4, sizeof id);
    return id;
}

void CellPool::setRecordId(std::uint32_t record, CellId id) {
    std::memcpy(arena_.data() + std::size_t{record} * 8 + 4, &id, sizeof id);
}

bool CellPool::same(std::uint32_t record, const DataCell& cell) const { return recordText(record) == cell.text; }

CellId CellPool::findNumber(std::int32_t value) const {
    if (numbers_.empty()) return kNone;
    const std::size_t mask = numbers_.size() - 1;
    for (std::size_t i = numberHash(value) & mask;; i = (i + 1) & mask) {
        if (numbers_[i].id == kNone) return kNone;
        if (numbers_[i].value == value) return numbers_[i].id;
    }
}

void CellPool::growNumbers() {
    std::vector<NumberSlot> old(numbers_.empty() ? 64 : numbers_.size() * 2);
    old.swap(numbers_);
    const std::size_t mask = numbers_.size() - 1;
    for (const NumberSlot& slot : old) {
        if (slot.id == kNone) continue;
        std::size_t i = numberHash(slot.value) & mask;
        while (numbers_[i].id != kNone) i = (i + 1) & mask;
        numbers_[i] = slot;
    }
}

std::uint32_t CellPool::prefetch(const DataCell& cell) const {
    const std::uint32_t hash = hashOf(cell);
    if (cell.type == CellType::Number) {
        if (!numbers_.empty()) __builtin_prefetch(&numbers_[hash & (numbers_.size() - 1)]);
    } else {
        strings_.prefetch(hash);
    }
    return hash;
}

CellId CellPool::intern(const DataCell& cell, std::uint32_t hash) {
    assert(!closed_);
    const CellId fresh = static_cast<CellId>(entries_.size());
    if (cell.type == CellType::Number) {
        if ((numberCount_ + 1) * 5 > numbers_.size() * 4) growNumbers();
        const std::size_t mask = numbers_.size() - 1;
        std::size_t i = hash & mask;
        for (; numbers_[i].id != kNone; i = (i + 1) & mask)
            if (numbers_[i].value == cell.number) return numbers_[i].id;
        numbers_[i] = NumberSlot{cell.number, fresh};
        ++numberCount_;
        checkIdRoom(entries_.size());
        entries_.push_back(static_cast<std::uint32_t>(cell.number));
        ordered_ = false;
        return fresh;
    }
    // Record numbers and byte counts are 32 bits wide: 32 GiB of distinct
    // string bytes at most, and 4 GiB in one string.
    if (arena_.size() / 8 >= IdHashTable::kNone || cell.text.size() >= 0xffffffffu)
        throw LimitExceeded("the input holds more than 32 GiB of distinct string bytes, or a string of 4 GiB");
    const auto record = static_cast<std::uint32_t>(arena_.size() / 8);
    auto [found, added] = strings_.findOrInsert(hash, record, [&](std::uint32_t r) { return same(r, cell); });
    if (!added) return recordId(found);
    const auto length = static_cast<std::uint32_t>(cell.text.size());
    const std::size_t start = arena_.size();
    const std::size_t padded = (kRecordHeader + cell.text.size() + 7) / 8 * 8;
    arena_.resize(start + padded);
    std::memcpy(arena_.data() + start, &length, sizeof length);
    std::memcpy(arena_.data() + start + 4, &fresh, sizeof fresh);
    if (!cell.text.empty()) std::memcpy(arena_.data() + start + kRecordHeader, cell.text.data(), cell.text.size());
    checkIdRoom(entries_.size());
    entries_.push_back(kStringBit | start);
    ordered_ = false;
    return fresh;
}

CellId CellPool::find(const DataCell& cell) const {
    if (cell.type == CellType::Number) return findNumber(cell.number);
    const std::uint32_t record = strings_.find(hashOf(cell), [&](std::uint32_t r) { return same(r, cell); });
    return record == IdHashTable::kNone ? kNone : recordId(record);
}

DataCell CellPool::cell(CellId id) const {
    DataCell c;
    if (numbersApart_ && id < numberEnd_) {
        c.type = CellType::Number;
        c.number = numberOfRaw(sortedNumbers_[id]);
        return c;
    }
    const Entry e = entries_[numbersApart_ ? id - numberEnd_ : id];
    if (e & kStringBit) {
        c.type = CellType::String;
        c.text = stringAt(e);
    } else {
        c.type = CellType::Number;
        c.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(e));
    }
    return c;
}

std::size_t CellPool::closeLookups() {
    const std::size_t freed = strings_.memoryBytes() + numbers_.capacity() * sizeof(NumberSlot);
    strings_.clear();
    std::vector<NumberSlot>().swap(numbers_);
    numberCount_ = 0;
    closed_ = true;
    return freed;
}

std::vector<CellId> CellPool::orderByValue(std::vector<std::uint32_t> raw) {
    assert(!numbersApart_);
    // Numbers by value: the interned ones (constants of rules, numbers of
    // columns that also hold strings; few as a rule) are sorted and merged
    // into the raw ones, which come sorted.
    std::vector<CellId> strings;
    const std::size_t rawCount = raw.size();
    std::size_t interned = 0;
    for (const Entry e : entries_) interned += (e & kStringBit) ? 0 : 1;
    raw.reserve(rawCount + interned);
    for (CellId id = 0; id < entries_.size(); ++id) {
        if (entries_[id] & kStringBit)
            strings.push_back(id);
        else
            raw.push_back(rawOf(static_cast<std::int32_t>(static_cast<std::uint32_t>(entries_[id]))));
    }
    std::sort(raw.begin() + static_cast<std::ptrdiff_t>(rawCount), raw.end());
    std::inplace_merge(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(rawCount), raw.end());
    raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
    sortedNumbers_.assign(raw.begin(), raw.end());
    std::vector<std::uint32_t>().swap(raw);
    numberEnd_ = static_cast<CellId>(sortedNumbers_.size());
    buckets_.assign((std::size_t{1} << kBucketBits) + 1, 0);
    for (const std::uint32_t r : sortedNumbers_) ++buckets_[(r >> (32 - kBucketBits)) + 1];
    for (std::size_t b = 1; b < buckets_.size(); ++b) buckets_[b] += buckets_[b - 1];

    // Then strings by their bytes (memcmp compares unsigned).
    std::sort(strings.begin(), strings.end(),
              [&](CellId a, CellId b) { return stringAt(entries_[a]) < stringAt(entries_[b]); });
    std::vector<CellId> map(entries_.size());
    std::vector<Entry> stringEntries(strings.size());
    for (std::size_t k = 0; k < strings.size(); ++k) {
        const Entry e = entries_[strings[k]];
        stringEntries[k] = e;
        map[strings[k]] = static_cast<CellId>(numberEnd_ + k);
        setRecordId(static_cast<std::uint32_t>((e & ~kStringBit) / 8), static_cast<CellId>(numberEnd_ + k));
    }
    std::vector<CellId>().swap(strings);
    for (CellId id = 0; id < entries_.size(); ++id)
        if (!(entries_[id] & kStringBit))
            map[id] = idOfRaw(rawOf(static_cast<std::int32_t>(static_cast<std::uint32_t>(entries_[id]))));
    entries_.swap(stringEntries);
    numbersApart_ = true;
    ordered_ = true;
    return map;
}

CellId CellPool::idOfRaw(std::uint32_t raw) const {
    const std::size_t bucket = raw >> (32 - kBucketBits);
    const auto begin = sortedNumbers_.begin() + buckets_[bucket];
    const auto end = sortedNumbers_.begin() + buckets_[bucket + 1];
    return static_cast<CellId>(std::lower_bound(begin, end, raw) - sortedNumbers_.begin());
}
