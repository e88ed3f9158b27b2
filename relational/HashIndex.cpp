#include "relational/HashIndex.h"

#include "relational/Relation.h"

namespace {
// A single key column is its own tag (no row needs reading to compare keys);
// wider keys are hashed.
std::uint32_t tagOfKey(std::size_t count, const CellId* key) { return count == 1 ? key[0] : hashCells(key, count); }
}  // namespace

void HashIndex::catchUp(const Relation& relation) {
    const std::size_t total = relation.size();
    if (next_.size() >= total) return;
    heads_.reserve(heads_.size() + (total - next_.size()) / 4);
    next_.reserve(total);
    const bool single = columns_.size() == 1;
    std::vector<CellId> key(columns_.size());
    for (std::size_t r = next_.size(); r < total; ++r) {
        const CellId* row = relation.rowData(r);
        for (std::size_t i = 0; i < columns_.size(); ++i) key[i] = row[columns_[i]];
        const std::uint32_t prev =
            heads_.exchange(tagOfKey(key.size(), key.data()), static_cast<std::uint32_t>(r), [&](std::uint32_t other) {
                if (single) return true;
                const CellId* o = relation.rowData(other);
                for (std::uint32_t c : columns_)
                    if (o[c] != row[c]) return false;
                return true;
            });
        next_.push_back(prev);
    }
}

std::uint32_t HashIndex::find(const Relation& relation, const CellId* key) const {
    const bool single = columns_.size() == 1;
    return heads_.find(tagOfKey(columns_.size(), key), [&](std::uint32_t other) {
        if (single) return true;
        const CellId* o = relation.rowData(other);
        for (std::size_t i = 0; i < columns_.size(); ++i)
            if (o[columns_[i]] != key[i]) return false;
        return true;
    });
}
