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
    const Entry e = entries_[id];
    DataCell c;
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

std::vector<CellId> CellPool::orderByValue() {
    // Numbers by value, then strings by their bytes (memcmp compares unsigned).
    std::vector<std::pair<std::int32_t, CellId>> numbers;
    std::vector<CellId> strings;
    for (CellId id = 0; id < entries_.size(); ++id) {
        if (entries_[id] & kStringBit)
            strings.push_back(id);
        else
            numbers.emplace_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(entries_[id])), id);
    }
    std::sort(numbers.begin(), numbers.end());
    std::sort(strings.begin(), strings.end(),
              [&](CellId a, CellId b) { return stringAt(entries_[a]) < stringAt(entries_[b]); });
    std::vector<CellId> map(entries_.size());
    CellId rank = 0;
    for (const auto& [value, id] : numbers) map[id] = rank++;
    numberEnd_ = rank;
    std::vector<std::pair<std::int32_t, CellId>>().swap(numbers);
    for (CellId id : strings) map[id] = rank++;
    std::vector<CellId>().swap(strings);

    // Move every entry to its rank in place, following the cycles of the map.
    std::vector<bool> done(entries_.size(), false);
    for (CellId start = 0; start < entries_.size(); ++start) {
        if (done[start]) continue;
        Entry moving = entries_[start];
        CellId at = start;
        while (!done[map[at]]) {
            const CellId to = map[at];
            std::swap(moving, entries_[to]);
            done[to] = true;
            at = to;
        }
    }
    for (CellId id = numberEnd_; id < entries_.size(); ++id)
        setRecordId(static_cast<std::uint32_t>((entries_[id] & ~kStringBit) / 8), id);
    for (NumberSlot& slot : numbers_)
        if (slot.id != kNone) slot.id = map[slot.id];
    ordered_ = true;
    return map;
}
