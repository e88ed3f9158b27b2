#include "relational/RowTable.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "relational/TupleSort.h"
#include "values/RowWidth.h"

namespace {

// Arrays of a megabyte or more are mapped straight from the system, aligned
// to and asked for huge pages: the system hands out zeroed pages on first
// touch, and a table of millions of slots probed at random then costs far
// fewer page faults and address-translation misses.
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool mappedSize(std::size_t bytes) { return bytes >= kMappedBytes; }

// Writes every page of a new zeroed array before a probe reads it: a page
// first read maps the shared zero page, and the write that follows must then
// take that mapping back from every core the process runs on, which with
// several threads costs an interrupt to each (measured: a quarter of a
// two-thread run of a transitive closure).
CellId* touched(CellId* array, std::size_t bytes) {
    volatile char* page = reinterpret_cast<char*>(array);
    for (std::size_t at = 0; at < bytes; at += 4096) page[at] = 0;
    return array;
}

CellId* allocateZeroed(std::size_t bytes) {
    if (!mappedSize(bytes)) {
        void* p = std::calloc(bytes, 1);
        if (p == nullptr) throw std::bad_alloc();
        return touched(static_cast<CellId*>(p), bytes);
    }
    const std::size_t span = bytes + kHugePage;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > base) ::munmap(p, aligned - base);
    const std::uintptr_t end = aligned + bytes;
    const std::uintptr_t spanEnd = base + span;
    const std::uintptr_t pageEnd = (end + 4095) & ~std::uintptr_t{4095};
    if (spanEnd > pageEnd) ::munmap(reinterpret_cast<void*>(pageEnd), spanEnd - pageEnd);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return touched(reinterpret_cast<CellId*>(aligned), bytes);
}

void release(CellId* array, std::size_t bytes, bool mapped) {
    if (array == nullptr) return;
    if (!mapped)
        std::free(array);
    else
        ::munmap(array, bytes);
}

// Keeps the first `keep` bytes of an array of `bytes` bytes; returns the
// array, which may have moved, and sets bytes to what it now holds.
CellId* shrink(CellId* array, std::size_t& bytes, bool mapped, std::size_t keep) {
    if (keep == 0) {
        release(array, bytes, mapped);
        bytes = 0;
        return nullptr;
    }
    if (!mapped) {
        void* smaller = std::realloc(array, keep);
        if (smaller == nullptr) return array;
        bytes = keep;
        return static_cast<CellId*>(smaller);
    }
    // A mapped array gives its unused whole pages back where it stands.
    const std::size_t kept = (keep + 4095) & ~std::size_t{4095};
    if (kept < bytes) {
        ::munmap(reinterpret_cast<char*>(array) + kept, bytes - kept);
        bytes = kept;
    }
    return array;
}

// How rows of one width are hashed and compared. Width 0 stands for any width
// not given its own form. A slot holds the row with its first cell plus one,
// so that a zero first cell marks an empty slot.
template <std::uint32_t W>
struct Form {
    static std::uint64_t hash(const CellId* row, std::uint32_t width) {
        if constexpr (W == 1) {
            return (std::uint64_t{row[0]} + 1) * 0x9e3779b97f4a7c15ULL;
        } else if constexpr (W == 2) {
            return ((std::uint64_t{row[0]} << 32 | row[1]) + 1) * 0x9e3779b97f4a7c15ULL;
        } else {
            std::uint64_t h = std::uint64_t{row[0]} << 32 | row[1];
            for (std::uint32_t c = 2; c < width; ++c) h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL + row[c];
            h ^= h >> 31;
            return (h + width) * 0x9e3779b97f4a7c15ULL;
        }
    }
    // The hash of the row a slot holds.
    static std::uint64_t hashOfSlot(const CellId* slot, std::uint32_t width) {
        if constexpr (W == 1) {
            return std::uint64_t{slot[0]} * 0x9e3779b97f4a7c15ULL;
        } else if constexpr (W == 2) {
            return (std::uint64_t{slot[0] - 1} << 32 | slot[1]) * 0x9e3779b97f4a7c15ULL + 0x9e3779b97f4a7c15ULL;
        } else {
            CellId row[64];
            if (width <= 64) {
                std::memcpy(row, slot, width * sizeof(CellId));
                --row[0];
                return hash(row, width);
            }
            std::vector<CellId> big(slot, slot + width);
            --big[0];
            return hash(big.data(), width);
        }
    }
    static bool holds(const CellId* slot, const CellId* row, std::uint32_t width) {
        if (slot[0] != row[0] + 1) return false;
        if constexpr (W == 1) {
            return true;
        } else if constexpr (W == 2) {
            return slot[1] == row[1];
        } else {
            for (std::uint32_t c = 1; c < width; ++c)
                if (slot[c] != row[c]) return false;
            return true;
        }
    }
    static void store(CellId* slot, const CellId* row, std::uint32_t width) {
        slot[0] = row[0] + 1;
        if constexpr (W == 2) {
            slot[1] = row[1];
        } else if constexpr (W != 1) {
            std::memcpy(slot + 1, row + 1, (width - 1) * sizeof(CellId));
        }
    }
};

}  // namespace

RowTable::RowTable(std::uint32_t width, CellId idLimit)
    : width_(width), shardScale_(idLimit == 0 ? 0 : (std::uint64_t{kShards} << 32) / idLimit) {}

// These run with no shared insert (see RowTable.h), so the calling thread
// alone touches the shards.
RowTable::~RowTable() {
    for (std::size_t i = 0; i < shardCount_; ++i) {
        Shard& shard = shards_[i];
        const PhaseLock alone(shard.lock);
        release(shard.slots, shard.bytes, shard.mapped);
    }
}

std::size_t RowTable::bytesHeld() const {
    std::size_t bytes = shardCount_ * sizeof(Shard);
    for (std::size_t i = 0; i < shardCount_; ++i) {
        const Shard& shard = shards_[i];
        const PhaseLock alone(shard.lock);
        bytes += shard.bytes;
    }
    return bytes;
}

std::size_t RowTable::slotCount() const {
    std::size_t slots = 0;
    for (std::size_t i = 0; i < shardCount_; ++i) {
        const Shard& shard = shards_[i];
        const PhaseLock alone(shard.lock);
        slots += shard.capacity;
    }
    return slots;
}

template <std::uint32_t W>
void RowTable::growAs(Shard& shard, std::size_t index) {
    // First sizes spread evenly (in ratio) over one growth step, so that the
    // shards reach their limits at different moments.
    const std::size_t capacity =
        shard.capacity == 0 ? static_cast<std::size_t>(24.0 * std::pow(1.5, static_cast<double>(index) / kShards))
                            : shard.capacity + shard.capacity / 2;
    const std::uint32_t w = rowWidth<W>(width_);
    const std::size_t bytes = capacity * w * sizeof(CellId);
    CellId* slots = allocateZeroed(bytes);
    for (std::size_t k = 0; k < shard.capacity; ++k) {
        const CellId* from = shard.slots + k * w;
        if (from[0] == 0) continue;
        std::size_t at = home(Form<W>::hashOfSlot(from, w), capacity);
        while (slots[at * w] != 0)
            if (++at == capacity) at = 0;
        std::memcpy(slots + at * w, from, w * sizeof(CellId));
    }
    release(shard.slots, shard.bytes, shard.mapped);
    shard.slots = slots;
    shard.bytes = bytes;
    shard.mapped = mappedSize(bytes);
    shard.capacity = capacity;
}

template <std::uint32_t W>
void RowTable::splitAs() {
    const std::unique_ptr<Shard[]> small = std::move(shards_);
    shards_ = std::make_unique<Shard[]>(kShards);
    shardCount_ = kShards;
    count_ = 0;
    const std::uint32_t w = rowWidth<W>(width_);
    std::vector<CellId> row(w);
    Shard& old = small[0];
    const PhaseLock alone(old.lock);
    for (std::size_t k = 0; k < old.capacity; ++k) {
        const CellId* slot = old.slots + k * w;
        if (slot[0] == 0) continue;
        row.assign(slot, slot + w);
        --row[0];
        const std::size_t index = shardOf(row[0]);
        Shard& shard = shards_[index];
        const PhaseLock into(shard.lock);
        insertAs<W>(shard, index, row.data(), Form<W>::hash(row.data(), w));
    }
    release(old.slots, old.bytes, old.mapped);
}

template <std::uint32_t W, bool Shared>
bool RowTable::insertAs(Shard& shard, std::size_t index, const CellId* row, std::uint64_t hash) {
    if ((shard.count + 1) * 10 > shard.capacity * 9) growAs<W>(shard, index);
    const std::uint32_t w = rowWidth<W>(width_);
    std::size_t at = home(hash, shard.capacity);
    if constexpr (W == 2) {
        // A slot of two cells is one aligned 64-bit word: one load and one
        // comparison per probe (the first cell, plus one, in the low half).
        std::uint64_t key;
        const CellId stored[2] = {row[0] + 1, row[1]};
        std::memcpy(&key, stored, sizeof key);
        for (;;) {
            std::uint64_t word;
            std::memcpy(&word, shard.slots + at * 2, sizeof word);
            if (word == key) return false;
            if ((word & 0xffffffffu) == 0) {
                std::memcpy(shard.slots + at * 2, &key, sizeof key);
                ++shard.count;
                if (!Shared) ++count_;
                return true;
            }
            if (++at == shard.capacity) at = 0;
        }
    }
    for (;;) {
        CellId* slot = shard.slots + at * w;
        if (slot[0] == 0) {
            Form<W>::store(slot, row, w);
            ++shard.count;
            if (!Shared) ++count_;
            return true;
        }
        if (Form<W>::holds(slot, row, w)) return false;
        if (++at == shard.capacity) at = 0;
    }
}

template <std::uint32_t W>
std::size_t RowTable::insertManyAs(const CellId* rows, std::size_t count, std::uint8_t* added) {
    if (!shards_) {
        shards_ = std::make_unique<Shard[]>(1);
        shardCount_ = 1;
    }
    const std::uint32_t w = rowWidth<W>(width_);
    // In groups: the hashes of a group are computed and their slots fetched
    // before any of its rows is inserted.
    constexpr std::size_t kGroup = 16;
    std::uint64_t hashes[kGroup];
    std::size_t total = 0;
    for (std::size_t start = 0; start < count; start += kGroup) {
        const std::size_t n = std::min(kGroup, count - start);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t h = Form<W>::hash(rows + (start + i) * w, w);
            hashes[i] = h;
            const Shard& shard = shards_[shardOf(rows[(start + i) * w])];
            const PhaseLock alone(shard.lock);
            if (shard.capacity != 0) __builtin_prefetch(shard.slots + home(h, shard.capacity) * w);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const CellId* row = rows + (start + i) * w;
            if (shardCount_ == 1 && count_ >= kSplitRows) splitAs<W>();
            const std::size_t index = shardOf(row[0]);
            Shard& shard = shards_[index];
            const PhaseLock alone(shard.lock);
            const bool fresh = insertAs<W>(shard, index, row, hashes[i]);
            added[start + i] = fresh;
            total += fresh;
        }
    }
    return total;
}

std::size_t RowTable::insertMany(const CellId* rows, std::size_t count, std::uint8_t* added) {
    assert(sharedCalls_.none() && !unsettled_.on() && !sorted_.on());
    sharedOpen_.set(false);
    return withWidth<kFixedWidths>(width_, [&](auto w) { return insertManyAs<w>(rows, count, added); });
}

template <std::uint32_t W>
std::size_t RowTable::insertSharedAs(const CellId* rows, std::size_t count, std::uint8_t* added) {
    const std::uint32_t w = rowWidth<W>(width_);
    // In pieces of rows grouped by shard (a counting sort), so that each
    // shard's lock is taken once per piece: rows derived by several workers
    // land all over the table. A shard another thread holds is put aside and
    // come back to, so that a thread waits only when all it has left is busy.
    constexpr std::size_t kPiece = 1024;
    std::uint8_t shardOfRow[kPiece];
    std::uint16_t order[kPiece];
    std::uint16_t start[kShards + 1];
    std::uint8_t aside[kShards];
    std::size_t total = 0;
    const CellId* piece = rows;
    std::uint8_t* pieceAdded = added;
    // Inserts the piece's rows of shard s unless another thread holds its
    // lock; returns whether it did. The lock is given back however the block
    // is left: growing the shard may throw.
    auto tryInsertGroup = [&](std::size_t s) {
        Shard& shard = shards_[s];
        if (!shard.lock.tryLock()) return false;
        const SpinHold release(shard.lock, kAdoptLock);
        constexpr std::size_t kGroup = 16;
        std::uint64_t hashes[kGroup];
        for (std::size_t at = start[s]; at < start[s + 1]; at += kGroup) {
            const std::size_t n = std::min<std::size_t>(kGroup, start[s + 1] - at);
            for (std::size_t i = 0; i < n; ++i) {
                hashes[i] = Form<W>::hash(piece + order[at + i] * w, w);
                if (shard.capacity != 0) __builtin_prefetch(shard.slots + home(hashes[i], shard.capacity) * w);
            }
            for (std::size_t i = 0; i < n; ++i) {
                const bool fresh = insertAs<W, true>(shard, s, piece + order[at + i] * w, hashes[i]);
                pieceAdded[order[at + i]] = fresh;
                total += fresh;
            }
        }
        return true;
    };
    for (std::size_t base = 0; base < count; base += kPiece) {
        const std::size_t n = std::min(kPiece, count - base);
        piece = rows + base * w;
        pieceAdded = added + base;
        // Counted and placed by runs of neighbours in one shard, which rows
        // derived together mostly are: a counter per run rather than per
        // row (per row, each count waited for the one before: a sixth of
        // the inserts' time on andersen).
        std::fill(start, start + shardCount_ + 1, 0);
        for (std::size_t i = 0; i < n; ++i) shardOfRow[i] = static_cast<std::uint8_t>(shardOf(piece[i * w]));
        for (std::size_t i = 0, j; i < n; i = j) {
            for (j = i + 1; j < n && shardOfRow[j] == shardOfRow[i];) ++j;
            start[shardOfRow[i] + 1] += static_cast<std::uint16_t>(j - i);
        }
        for (std::size_t s = 0; s < shardCount_; ++s) start[s + 1] += start[s];
        std::uint16_t fill[kShards];
        std::copy(start, start + shardCount_, fill);
        for (std::size_t i = 0, j; i < n; i = j) {
            std::uint16_t at = fill[shardOfRow[i]];
            for (j = i; j < n && shardOfRow[j] == shardOfRow[i]; ++j) order[at++] = static_cast<std::uint16_t>(j);
            fill[shardOfRow[i]] = at;
        }
        std::size_t asideCount = 0;
        for (std::size_t s = 0; s < shardCount_; ++s) {
            if (start[s] == start[s + 1]) continue;
            if (!tryInsertGroup(s)) aside[asideCount++] = static_cast<std::uint8_t>(s);
        }
        for (unsigned spins = 0; asideCount != 0;) {
            std::size_t left = 0;
            for (std::size_t k = 0; k < asideCount; ++k) {
                if (!tryInsertGroup(aside[k])) aside[left++] = aside[k];
            }
            if (left == asideCount) WorkerPool::relax(spins++);
            asideCount = left;
        }
    }
    return total;
}

std::size_t RowTable::insertManyShared(const CellId* rows, std::size_t count, std::uint8_t* added) {
    const SharedCalls::Scope inside(sharedCalls_);
    assert(sharedOpen_.on());
    unsettled_.set(true);
    return withWidth<kFixedWidths>(width_, [&](auto w) { return insertSharedAs<w>(rows, count, added); });
}

void RowTable::settle(bool manyRows) {
    assert(sharedCalls_.none() && !sorted_.on());
    unsettled_.set(false);
    sharedOpen_.set(true);
    if (!shards_) {
        shards_ = std::make_unique<Shard[]>(1);
        shardCount_ = 1;
    }
    count_ = 0;
    for (std::size_t i = 0; i < shardCount_; ++i) {
        const Shard& shard = shards_[i];
        const PhaseLock alone(shard.lock);
        count_ += shard.count;
    }
    if (shardCount_ == 1 && (count_ >= kSplitRows || manyRows))
        withWidth<kFixedWidths>(width_, [&](auto w) { splitAs<w>(); });
}

bool RowTable::insert(const CellId* row) {
    std::uint8_t added = 0;
    insertMany(row, 1, &added);
    return added != 0;
}

void RowTable::sort(WorkerPool& pool) {
    assert(sharedCalls_.none() && !unsettled_.on());
    sharedOpen_.set(false);
    sorted_.set(true);
    const std::uint32_t w = width_;
    pool.forEach(shardCount_, [&](std::size_t i, unsigned) {
        // Each shard goes to one worker, and no insert runs.
        Shard& shard = shards_[i];
        const PhaseLock alone(shard.lock);
        std::size_t kept = 0;
        withWidth<kFixedWidths>(w, [&](auto fixed) {
            const PhaseLock stillAlone(shard.lock);
            for (std::size_t k = 0; k < shard.capacity; ++k) {
                const CellId* from = shard.slots + k * w;
                if (from[0] == 0) continue;
                CellId* to = shard.slots + kept * w;
                // Rows of a fixed width are moved in place through a local
                // copy rather than by a call to the library.
                if constexpr (fixed != 0) {
                    CellId row[fixed];
                    std::memcpy(row, from, sizeof row);
                    std::memcpy(to, row, sizeof row);
                } else {
                    std::memmove(to, from, w * sizeof(CellId));
                }
                --to[0];
                ++kept;
            }
        });
        // A shard is a small part of the table, so sorting it through a copy
        // costs little memory.
        sortUniqueRows(shard.slots, kept, w, true);
        shard.slots = shrink(shard.slots, shard.bytes, shard.mapped, kept * w * sizeof(CellId));
        shard.capacity = kept;
    });
}
