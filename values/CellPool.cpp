#include "values/CellPool.h"

#include <algorithm>
#include <cstring>
#include <numeric>

std::uint32_t CellPool::hashOf(const DataCell& cell) const {
    if (cell.type == CellType::Number)
        return finishHash(static_cast<std::uint32_t>(cell.number) * 0x9e3779b97f4a7c15ULL);
    // FNV-1a over the bytes, then mixed; strings hash apart from numbers.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : cell.text) h = (h ^ c) * 0x100000001b3ULL;
    return finishHash(h ^ 0x5bd1e995);
}

bool CellPool::same(CellId id, const DataCell& cell) const {
    const Entry& e = entries_[id];
    if (e.type != cell.type) return false;
    if (cell.type == CellType::Number) return static_cast<std::int32_t>(e.payload) == cell.number;
    return e.length == cell.text.size() &&
           (e.length == 0 || std::memcmp(arena_.data() + e.payload, cell.text.data(), e.length) == 0);
}

CellId CellPool::intern(const DataCell& cell) {
    const std::uint32_t hash = hashOf(cell);
    const CellId fresh = static_cast<CellId>(entries_.size());
    auto [id, added] = table_.findOrInsert(hash, fresh, [&](CellId c) { return same(c, cell); });
    if (added) {
        Entry e;
        e.type = cell.type;
        if (cell.type == CellType::Number) {
            e.payload = static_cast<std::uint32_t>(cell.number);
        } else {
            e.payload = arena_.size();
            e.length = static_cast<std::uint32_t>(cell.text.size());
            arena_.insert(arena_.end(), cell.text.begin(), cell.text.end());
        }
        entries_.push_back(e);
        ordered_ = false;
    }
    return id;
}

CellId CellPool::find(const DataCell& cell) const {
    return table_.find(hashOf(cell), [&](CellId c) { return same(c, cell); });
}

DataCell CellPool::cell(CellId id) const {
    const Entry& e = entries_[id];
    DataCell c;
    c.type = e.type;
    if (e.type == CellType::Number)
        c.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.payload));
    else if (e.length != 0)
        c.text = std::string_view(arena_.data() + e.payload, e.length);
    return c;
}

std::vector<CellId> CellPool::orderByValue() {
    std::vector<CellId> byValue(entries_.size());
    std::iota(byValue.begin(), byValue.end(), 0);
    std::sort(byValue.begin(), byValue.end(),
              [&](CellId a, CellId b) { return compareCells(cell(a), cell(b)) < 0; });
    std::vector<CellId> map(entries_.size());
    std::vector<Entry> reordered(entries_.size());
    numberEnd_ = 0;
    for (CellId rank = 0; rank < byValue.size(); ++rank) {
        map[byValue[rank]] = rank;
        reordered[rank] = entries_[byValue[rank]];
        if (reordered[rank].type == CellType::Number) numberEnd_ = rank + 1;
    }
    entries_.swap(reordered);
    table_.remap(map);
    ordered_ = true;
    return map;
}
