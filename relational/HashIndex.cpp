#include "relational/HashIndex.h"

#include "relational/Relation.h"

namespace {
std::uint32_t hashKey(const std::vector<std::uint32_t>& columns, const CellId* row) {
    CellId key[16];
    std::uint64_t h = 0x9e3779b97f4a7c15ULL + columns.size();
    if (columns.size() <= 16) {
        for (std::size_t i = 0; i < columns.size(); ++i) key[i] = row[columns[i]];
        return hashCells(key, columns.size());
    }
    for (std::uint32_t c : columns) h = (h ^ row[c]) * 0x100000001b3ULL + (h >> 29);
    return finishHash(h);
}

std::uint32_t hashProbe(std::size_t count, const CellId* key) {
    if (count <= 16) return hashCells(key, count);
    std::uint64_t h = 0x9e3779b97f4a7c15ULL + count;
    for (std::size_t i = 0; i < count; ++i) h = (h ^ key[i]) * 0x100000001b3ULL + (h >> 29);
    return finishHash(h);
}
}  // namespace

void HashIndex::catchUp(const Relation& relation) {
    const std::size_t total = relation.size();
    if (next_.size() >= total) return;
    if (next_.empty()) heads_.reserve(total);
    for (std::size_t r = next_.size(); r < total; ++r) {
        const CellId* row = relation.rowData(r);
        const std::uint32_t prev = heads_.exchange(hashKey(columns_, row), static_cast<std::uint32_t>(r),
                                                   [&](std::uint32_t other) {
                                                       const CellId* o = relation.rowData(other);
                                                       for (std::uint32_t c : columns_)
                                                           if (o[c] != row[c]) return false;
                                                       return true;
                                                   });
        next_.push_back(prev);
    }
}

std::uint32_t HashIndex::find(const Relation& relation, const CellId* key) const {
    return heads_.find(hashProbe(columns_.size(), key), [&](std::uint32_t other) {
        const CellId* o = relation.rowData(other);
        for (std::size_t i = 0; i < columns_.size(); ++i)
            if (o[columns_[i]] != key[i]) return false;
        return true;
    });
}
