#include "values/CellPool.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <numeric>

namespace {
std::uint32_t numberHash(std::int32_t value) {
    return finishHash(static_cast<std::uint32_t>(value) * 0x9e3779b97f4a7c15ULL);
}
}  // namespace

std::uint32_t CellPool::hashOf(const DataCell& cell) const {
    // FNV-1a over the bytes, then mixed.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : cell.text) h = (h ^ c) * 0x100000001b3ULL;
    return finishHash(h);
}

std::string_view CellPool::stringAt(Entry e) const {
    const std::size_t offset = static_cast<std::size_t>(e & ~kStringBit);
    std::uint64_t length;
    std::memcpy(&length, arena_.data() + offset, sizeof length);
    if (length == 0) return {};
    return std::string_view(arena_.data() + offset + sizeof length, static_cast<std::size_t>(length));
}

bool CellPool::same(CellId id, const DataCell& cell) const {
    return stringAt(entries_[id]) == cell.text;
}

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

CellId CellPool::intern(const DataCell& cell) {
    assert(!closed_);
    const CellId fresh = static_cast<CellId>(entries_.size());
    if (cell.type == CellType::Number) {
        if ((numberCount_ + 1) * 5 > numbers_.size() * 4) growNumbers();
        const std::size_t mask = numbers_.size() - 1;
        std::size_t i = numberHash(cell.number) & mask;
        for (; numbers_[i].id != kNone; i = (i + 1) & mask)
            if (numbers_[i].value == cell.number) return numbers_[i].id;
        numbers_[i] = NumberSlot{cell.number, fresh};
        ++numberCount_;
        entries_.push_back(static_cast<std::uint32_t>(cell.number));
        ordered_ = false;
        return fresh;
    }
    auto [id, added] = strings_.findOrInsert(hashOf(cell), fresh, [&](CellId c) { return same(c, cell); });
    if (added) {
        entries_.push_back(kStringBit | arena_.size());
        const std::uint64_t length = cell.text.size();
        const char* bytes = reinterpret_cast<const char*>(&length);
        arena_.insert(arena_.end(), bytes, bytes + sizeof length);
        arena_.insert(arena_.end(), cell.text.begin(), cell.text.end());
        ordered_ = false;
    }
    return id;
}

CellId CellPool::find(const DataCell& cell) const {
    if (cell.type == CellType::Number) return findNumber(cell.number);
    return strings_.find(hashOf(cell), [&](CellId c) { return same(c, cell); });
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

void CellPool::closeLookups() {
    strings_.clear();
    std::vector<NumberSlot>().swap(numbers_);
    numberCount_ = 0;
    closed_ = true;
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
    strings_.remap(map);
    for (NumberSlot& slot : numbers_)
        if (slot.id != kNone) slot.id = map[slot.id];
    ordered_ = true;
    return map;
}
