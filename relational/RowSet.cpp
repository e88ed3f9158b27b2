#include "relational/RowSet.h"

#include <sys/mman.h>

#include <new>
#include <utility>

bool RowSet::insert(const CellId* row, std::uint32_t id, const CellId* store) {
    if (width_ == 2) {
        if ((pairCount_ + 1) * 4 > pairCapacity_ * 3) growPairs(pairCapacity_ == 0 ? 16 : pairCapacity_ * 2);
        const std::uint64_t key = pack(row);
        const std::size_t mask = pairCapacity_ - 1;
        for (std::size_t i = pairPosition(key);; i = (i + 1) & mask) {
            if (pairs_[i] == key) return false;
            if (pairs_[i] == 0) {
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
        if (pairCapacity_ != 0) __builtin_prefetch(&pairs_[pairPosition(pack(row))]);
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
    if (wanted > pairCapacity_) growPairs(wanted);
}

void RowSet::clear() {
    ids_.clear();
    release(pairs_, pairCapacity_);
    pairs_ = nullptr;
    pairCapacity_ = 0;
    pairCount_ = 0;
    pairShift_ = 64;
}

// Large tables are mapped straight from the system, which hands out zeroed
// pages on first touch, and asked for huge pages: filling a table of millions
// of slots then costs far fewer page faults.
std::uint64_t* RowSet::allocateZeroed(std::size_t slots) {
    const std::size_t bytes = slots * sizeof(std::uint64_t);
    if (bytes >= kMappedBytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        ::madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<std::uint64_t*>(p);
    }
    void* p = std::calloc(slots, sizeof(std::uint64_t));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<std::uint64_t*>(p);
}

void RowSet::release(std::uint64_t* table, std::size_t slots) {
    if (table == nullptr) return;
    const std::size_t bytes = slots * sizeof(std::uint64_t);
    if (bytes >= kMappedBytes)
        ::munmap(table, bytes);
    else
        std::free(table);
}

void RowSet::growPairs(std::size_t capacity) {
    std::uint64_t* old = std::exchange(pairs_, allocateZeroed(capacity));
    const std::size_t oldCapacity = std::exchange(pairCapacity_, capacity);
    pairShift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --pairShift_;
    const std::size_t mask = capacity - 1;
    for (std::size_t k = 0; k < oldCapacity; ++k) {
        const std::uint64_t key = old[k];
        if (key == 0) continue;
        std::size_t i = pairPosition(key);
        while (pairs_[i] != 0) i = (i + 1) & mask;
        pairs_[i] = key;
    }
    release(old, oldCapacity);
}
