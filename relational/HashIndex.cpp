#include "relational/HashIndex.h"

#include "relational/Relation.h"

namespace {
// A single key column is its own tag (no row needs reading to compare keys);
// wider keys are hashed.
std::uint32_t tagOfKey(std::size_t count, const CellId* key) { return count == 1 ? key[0] : hashCells(key, count); }
}  // namespace

void HashIndex::catchUp(const Relation& relation) {
    const std::size_t total = relation.storedRows();
    if (indexed_ >= total) return;
    std::vector<CellId> key(columns_.size());
    auto sameKey = [&](std::uint32_t block) { return blockHasKey(relation, block, key.data()); };
    for (std::size_t r = indexed_; r < total; ++r) {
        const CellId* row = relation.rowData(r);
        for (std::size_t i = 0; i < columns_.size(); ++i) key[i] = row[columns_[i]];
        const std::uint32_t tag = tagOfKey(key.size(), key.data());
        const std::uint32_t head = heads_.find(tag, sameKey);
        if (head != kNone && blocks_[head].count < kBlockRows) {
            Block& b = blocks_[head];
            b.rows[b.count++] = static_cast<std::uint32_t>(r);
            continue;
        }
        Block fresh;
        fresh.next = head;
        fresh.count = 1;
        fresh.rows[0] = static_cast<std::uint32_t>(r);
        blocks_.push_back(fresh);
        heads_.exchange(tag, static_cast<std::uint32_t>(blocks_.size() - 1), sameKey);
    }
    indexed_ = total;
}

bool HashIndex::blockHasKey(const Relation& relation, std::uint32_t block, const CellId* key) const {
    if (columns_.size() == 1) return true;  // the tag is the key
    const CellId* row = relation.rowData(blocks_[block].rows[0]);
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (row[columns_[i]] != key[i]) return false;
    return true;
}

std::uint32_t HashIndex::find(const Relation& relation, const CellId* key) const {
    return heads_.find(tagOfKey(columns_.size(), key),
                       [&](std::uint32_t block) { return blockHasKey(relation, block, key); });
}
