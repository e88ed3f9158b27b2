/*
 * Maps key cells to rows through a hash table whose ids are row numbers for a row set, and
 * otherwise word offsets of blocks in one growing array. The constructor picks the form, add()
 * fills it, and lookups settle equal tags by comparing key cells with the store or the block. Rows
 * are numbered by a running counter, so batches must arrive in row order.
 */
#include "relational/HashIndex.h"

#include <algorithm>

#include "values/Limits.h"

namespace {
// A single key column is its own tag (no block needs reading to compare
// keys); wider keys are hashed.
std::uint32_t tagOfKey(std::size_t count, const CellId* key) { return count == 1 ? key[0] : hashCells(key, count); }
}  // namespace

HashIndex::HashIndex(std::vector<std::uint32_t> keyColumns, std::uint32_t width, bool copyRows)
    : columns_(std::move(keyColumns)), width_(width), copyRows_(copyRows) {
    // Ascending, as payloadPosition's binary search needs: width 4 with key columns {2, 0} gives
    // {1, 3}, so column 3 stands at 1.
    for (std::uint32_t c = 0; copyRows && c < width; ++c)
        if (std::find(columns_.begin(), columns_.end(), c) == columns_.end()) others_.push_back(c);
    payloadWidth_ = static_cast<std::uint32_t>(others_.size());
    rowSet_ = !copyRows && columns_.size() == width;
}

std::uint32_t HashIndex::payloadPosition(std::uint32_t column) const {
    return static_cast<std::uint32_t>(std::lower_bound(others_.begin(), others_.end(), column) - others_.begin());
}

bool HashIndex::blockHasKey(std::uint32_t block, const CellId* key) const {
    if (columns_.size() == 1) return true;  // the tag is the key
    return std::equal(key, key + columns_.size(), words_.data() + block + 3);
}

// Different wide keys can share a tag, so the cells decide; row r is read at r * width_, which
// holds only while the index and the store number rows alike.
std::uint32_t HashIndex::findRow(const CellId* key, const RowStore& store) const {
    return heads_.find(tagOfKey(columns_.size(), key), [&](std::uint32_t r) {
        const CellId* row = store.data() + std::size_t{r} * width_;
        for (std::size_t k = 0; k < columns_.size(); ++k)
            if (row[columns_[k]] != key[k]) return false;
        return true;
    });
}

void HashIndex::add(const CellId* rows, std::size_t rowCount, const RowStore* store) {
    const std::size_t keyCount = columns_.size();
    const std::uint32_t width = width_;
    std::vector<CellId> key(keyCount);
    if (rowSet_) {
        // One entry a row: room for all at once, rather than growing by doubling.
        heads_.reserve(indexed_ + rowCount);
        for (std::size_t i = 0; i < rowCount; ++i) {
            const CellId* row = rows + i * width;
            for (std::size_t k = 0; k < keyCount; ++k) key[k] = row[columns_[k]];
            const std::uint32_t number = static_cast<std::uint32_t>(indexed_++);
            heads_.findOrInsert(tagOfKey(keyCount, key.data()), number, [&](std::uint32_t r) {
                const CellId* held = store->data() + std::size_t{r} * width;
                for (std::size_t k = 0; k < keyCount; ++k)
                    if (held[columns_[k]] != key[k]) return false;
                return true;
            });
        }
        return;
    }
    auto sameKey = [&](std::uint32_t block) { return blockHasKey(block, key.data()); };
    for (std::size_t i = 0; i < rowCount; ++i) {
        const CellId* row = rows + i * width;
        for (std::size_t k = 0; k < keyCount; ++k) key[k] = row[columns_[k]];
        const std::uint32_t number = static_cast<std::uint32_t>(indexed_++);
        const std::uint32_t tag = tagOfKey(keyCount, key.data());
        std::uint32_t block = heads_.find(tag, sameKey);
        // A new key, or a full newest block, opens another block: a key with 7 rows gets rooms of
        // 2, 4 and 8, holding 2, 4 and 1.
        if (block == kNone || count(block) == words_[block + 2]) {
            const std::uint32_t room =
                block == kNone ? kFirstBlockRows : std::min(kMaxBlockRows, 2 * words_[block + 2]);
            // With two key columns, two payload cells and room 2, this is 3 + 2 + 2 * 3 = 11
            // words.
            const std::size_t blockWords = 3 + keyCount + std::size_t{room} * (1 + payloadWidth_);
            // Block ids are word offsets, which must stay below kNone.
            if (words_.size() + blockWords >= kNone)
                throw LimitExceeded("an index would hold more than 16 GiB, the most one index can hold");
            const auto fresh = static_cast<std::uint32_t>(words_.size());
            words_.growTo(words_.size() + blockWords);
            words_[fresh] = block;
            words_[fresh + 1] = 0;
            words_[fresh + 2] = room;
            std::copy(key.begin(), key.end(), words_.data() + fresh + 3);
            // The table now leads to the fresh block, whose first word links to the older one, or
            // is kNone for a new key.
            heads_.exchange(tag, fresh, sameKey);
            block = fresh;
        }
        // The count before the increment is the new entry's place, so row numbers ascend within a
        // block, which lets forEach and findOldest stop early.
        const std::size_t at = entry(block, words_[block + 1]++);
        words_[at] = number;
        for (std::uint32_t p = 0; p < payloadWidth_; ++p) words_[at + 1 + p] = row[others_[p]];
    }
}

std::uint32_t HashIndex::find(const CellId* key) const {
    return heads_.find(tagOfKey(columns_.size(), key), [&](std::uint32_t block) { return blockHasKey(block, key); });
}
