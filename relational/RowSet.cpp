#include "relational/RowSet.h"

bool RowSet::insert(const CellId* row, std::uint32_t id, const CellId* store) {
    if (width_ == 2) {
        if ((pairCount_ + 1) * 4 > pairs_.size() * 3) growPairs(pairs_.empty() ? 16 : pairs_.size() * 2);
        const std::uint64_t key = pack(row);
        const std::size_t mask = pairs_.size() - 1;
        for (std::size_t i = pairPosition(key);; i = (i + 1) & mask) {
            if (pairs_[i] == key) return false;
            if (pairs_[i] == kEmpty) {
                pairs_[i] = key;
                ++pairCount_;
                return true;
            }
        }
    }
    if (width_ == 1) return ids_.findOrInsert(row[0], id, [](std::uint32_t) { return true; }).second;
    const std::uint32_t width = width_;
    return ids_
        .findOrInsert(hashCells(row, width), id,
                      [&](std::uint32_t other) {
                          const CellId* o = store + static_cast<std::size_t>(other) * width;
                          for (std::uint32_t c = 0; c < width; ++c)
                              if (o[c] != row[c]) return false;
                          return true;
                      })
        .second;
}

void RowSet::prefetch(const CellId* row) const {
    if (width_ == 2) {
        if (!pairs_.empty()) __builtin_prefetch(&pairs_[pairPosition(pack(row))]);
    } else {
        ids_.prefetch(width_ == 1 ? row[0] : hashCells(row, width_));
    }
}

void RowSet::reserve(std::size_t rows) {
    if (width_ != 2) {
        ids_.reserve(rows);
        return;
    }
    std::size_t wanted = 16;
    while (wanted * 3 < rows * 4 + 4) wanted *= 2;
    if (wanted > pairs_.size()) growPairs(wanted);
}

void RowSet::clear() {
    ids_.clear();
    std::vector<std::uint64_t>().swap(pairs_);
    pairCount_ = 0;
    pairShift_ = 64;
}

void RowSet::growPairs(std::size_t capacity) {
    std::vector<std::uint64_t> old(capacity, kEmpty);
    old.swap(pairs_);
    pairShift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --pairShift_;
    const std::size_t mask = capacity - 1;
    for (std::uint64_t key : old) {
        if (key == kEmpty) continue;
        std::size_t i = pairPosition(key);
        while (pairs_[i] != kEmpty) i = (i + 1) & mask;
        pairs_[i] = key;
    }
}
