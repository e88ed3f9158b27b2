/*
 * Finds or adds rows in one of two layouts chosen by width: pairs go into open-addressed shards of
 * packed keys, other widths into the id table. Inserting and prefetching derive the same hash, so
 * a prefetch touches the slot where the later probe begins. A shard owns no slots until its first
 * insert or a reserve, and its capacity stays a power of two, which both the probe mask and the
 * shift rely on.
 */
#include "relational/RowSet.h"

#include <sys/mman.h>

#include <new>
#include <utility>

bool RowSet::insert(const CellId* row, std::uint32_t id, const CellId* store) {
    if (width_ == 2) {
        const std::uint64_t key = pack(row);
        const std::uint64_t mixed = mix(key);
        Shard& shard = shardOf(shards_, mixed);
        // Growing comes before the search, so a repeat can trigger it too. It gives an empty shard
        // its first slots and keeps a quarter free, so that probing always meets a zero: 16 slots
        // take 12 keys, and the next insert doubles them.
        if ((shard.count + 1) * 4 > shard.capacity * 3) grow(shard, shard.capacity == 0 ? 16 : shard.capacity * 2);
        const std::size_t mask = shard.capacity - 1;
        for (std::size_t i = shard.position(mixed);; i = (i + 1) & mask) {
            if (shard.slots[i] == key) return false;
            if (shard.slots[i] == 0) {
                shard.slots[i] = key;
                ++shard.count;
                return true;
            }
        }
    }
    // The cell serves as its own hash, so a match already means an equal row.
    if (width_ == 1) return ids_.findOrInsert(row[0], id, [](std::uint32_t) { return true; }).second;
    const std::uint32_t width = width_;
    return ids_
        .findOrInsert(hashCells(row, width), id,
                      [&](std::uint32_t other) {
                          // Widened before multiplying, since row number times width may exceed 32
                          // bits.
                          const CellId* o = store + static_cast<std::size_t>(other) * width;
                          for (std::uint32_t c = 0; c < width; ++c)
                              if (o[c] != row[c]) return false;
                          return true;
                      })
        .second;
}

void RowSet::prefetch(const CellId* row) const {
    if (width_ == 2) {
        const std::uint64_t mixed = mix(pack(row));
        const Shard& shard = shards_[mixed >> (64 - kShardBits)];
        if (shard.capacity != 0) __builtin_prefetch(&shard.slots[shard.position(mixed)]);
    } else {
        ids_.prefetch(width_ == 1 ? row[0] : hashCells(row, width_));
    }
}

void RowSet::reserve(std::size_t rows) {
    if (width_ != 2) {
        ids_.reserve(rows);
        return;
    }
    const std::size_t perShard = rows >> kShardBits;
    // Smallest doubling that holds an even share below the load limit: 6400 rows give 100 per
    // shard, 128 slots fall short (384 < 404), so 256 are taken. Fuller shards still grow on
    // insert.
    std::size_t wanted = 16;
    while (wanted * 3 < perShard * 4 + 4) wanted *= 2;
    for (Shard& shard : shards_)
        if (wanted > shard.capacity) grow(shard, wanted);
}

void RowSet::clear() {
    ids_.clear();
    for (Shard& shard : shards_) {
        release(shard.slots, shard.capacity);
        shard = Shard{};
    }
}

// Large tables are mapped straight from the system, which hands out zeroed
// pages on first touch, and asked for huge pages: filling a table of millions
// of slots then costs far fewer page faults.
std::uint64_t* RowSet::allocateZeroed(std::size_t slots) {
    const std::size_t bytes = slots * sizeof(std::uint64_t);
    if (bytes >= kMappedBytes) {
        // Aligned to a huge page, so that the system can back it with them.
        constexpr std::size_t kHuge = std::size_t{2} << 20;
        // The extra huge page leaves room to align: 1 MiB mapped at 5 MiB starts at 6 MiB, and the
        // spare on both sides is unmapped.
        const std::size_t span = bytes + kHuge;
        void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        const auto base = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t aligned = (base + kHuge - 1) & ~(kHuge - 1);
        if (aligned > base) ::munmap(p, aligned - base);
        const std::uintptr_t end = aligned + bytes;
        if (base + span > end) ::munmap(reinterpret_cast<void*>(end), base + span - end);
        ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        return reinterpret_cast<std::uint64_t*>(aligned);
    }
    void* p = std::calloc(slots, sizeof(std::uint64_t));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<std::uint64_t*>(p);
}

void RowSet::release(std::uint64_t* table, std::size_t slots) {
    if (table == nullptr) return;
    const std::size_t bytes = slots * sizeof(std::uint64_t);
    // Must mirror the allocation's threshold, as no flag records which way the slots were
    // obtained.
    if (bytes >= kMappedBytes)
        ::munmap(table, bytes);
    else
        std::free(table);
}

void RowSet::grow(Shard& shard, std::size_t capacity) {
    // The new slots are allocated before the exchange, so a throw leaves the shard unchanged.
    std::uint64_t* old = std::exchange(shard.slots, allocateZeroed(capacity));
    const std::size_t oldCapacity = std::exchange(shard.capacity, capacity);
    // Ends at 64 minus log2 of the capacity: 16 slots give 60, so four hash bits pick the
    // position.
    shard.shift = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shard.shift;
    const std::size_t mask = capacity - 1;
    for (std::size_t k = 0; k < oldCapacity; ++k) {
        const std::uint64_t key = old[k];
        if (key == 0) continue;
        // Keys are already distinct, so only a free slot is sought and the count stands.
        std::size_t i = shard.position(mix(key));
        while (shard.slots[i] != 0) i = (i + 1) & mask;
        shard.slots[i] = key;
    }
    release(old, oldCapacity);
}
