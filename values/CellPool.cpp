#include "values/CellPool.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "relational/WorkerPool.h"
#include "values/Limits.h"

std::uint32_t CellPool::hashOf(const DataCell& cell) const {
    if (cell.type == CellType::Number) return static_cast<std::uint32_t>(cell.number);  // the numbers' table's tag
    // FNV-1a over the bytes, then mixed.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : cell.text) h = (h ^ c) * 0x100000001b3ULL;
    return finishHash(h);
}

std::string_view CellPool::recordText(std::uint32_t record) const {
    const char* at = arena_.data() + std::size_t{record} * 8;
    std::uint32_t length;
    std::memcpy(&length, at, sizeof length);
    if (length == 0) return {};
    return std::string_view(at + kRecordHeader, static_cast<std::size_t>(length));
}

CellId CellPool::recordId(std::uint32_t record) const {
    CellId id;
    std::memcpy(&id, arena_.data() + std::size_t{record} * 8 + 4, sizeof id);
    return id;
}

void CellPool::setRecordId(std::uint32_t record, CellId id) {
    std::memcpy(arena_.data() + std::size_t{record} * 8 + 4, &id, sizeof id);
}

bool CellPool::same(std::uint32_t record, const DataCell& cell) const { return recordText(record) == cell.text; }

std::uint32_t CellPool::prefetch(const DataCell& cell) const {
    const std::uint32_t hash = hashOf(cell);
    if (cell.type == CellType::Number)
        numbers_.prefetch(static_cast<std::uint32_t>(cell.number));
    else
        strings_.prefetch(hash);
    return hash;
}

CellId CellPool::intern(const DataCell& cell, std::uint32_t hash) {
    assert(!closed_);
    const CellId fresh = static_cast<CellId>(entries_.size());
    if (cell.type == CellType::Number) {
        // A number's 32 bits are its whole key, so the table compares nothing else.
        const auto [id, added] =
            numbers_.findOrInsert(static_cast<std::uint32_t>(cell.number), fresh, [](std::uint32_t) { return true; });
        if (!added) return id;
        checkIdRoom(entries_.size());
        entries_.push_back(static_cast<std::uint32_t>(cell.number));
        return fresh;
    }
    // Record numbers and byte counts are 32 bits wide: 32 GiB of distinct
    // string bytes at most, and 4 GiB in one string.
    if (arena_.size() / 8 >= IdHashTable::kNone || cell.text.size() >= 0xffffffffu)
        throw LimitExceeded("the input holds more than 32 GiB of distinct string bytes, or a string of 4 GiB");
    const auto record = static_cast<std::uint32_t>(arena_.size() / 8);
    auto [found, added] = strings_.findOrInsert(hash, record, [&](std::uint32_t r) { return same(r, cell); });
    if (!added) return recordId(found);
    const auto length = static_cast<std::uint32_t>(cell.text.size());
    const std::size_t start = arena_.size();
    const std::size_t padded = (kRecordHeader + cell.text.size() + 7) / 8 * 8;
    arena_.resize(start + padded);
    std::memcpy(arena_.data() + start, &length, sizeof length);
    std::memcpy(arena_.data() + start + 4, &fresh, sizeof fresh);
    if (!cell.text.empty()) std::memcpy(arena_.data() + start + kRecordHeader, cell.text.data(), cell.text.size());
    checkIdRoom(entries_.size());
    entries_.push_back(kStringBit | start);
    return fresh;
}

DataCell CellPool::cell(CellId id) const {
    DataCell c;
    if (numbersApart_ && id < numberEnd_) {
        c.type = CellType::Number;
        c.number = numberOfRaw(sortedNumbers_[id]);
        return c;
    }
    const Entry e = entries_[numbersApart_ ? id - numberEnd_ : id];
    if (e & kStringBit) {
        c.type = CellType::String;
        c.text = stringAt(e);
    } else {
        c.type = CellType::Number;
        c.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(e));
    }
    return c;
}

std::size_t CellPool::closeLookups() {
    const std::size_t freed = strings_.memoryBytes() + numbers_.memoryBytes();
    strings_.clear();
    numbers_.clear();
    closed_ = true;
    return freed;
}

namespace {

// Fewer strings than this are sorted by one thread.
constexpr std::size_t kSharedSortItems = std::size_t{1} << 14;

// Sorts `items` by `less`: with several workers, as many parts sorted at
// once, then merged pairwise, the merges of a round at once.
template <class Less>
void sortShared(std::vector<CellId>& items, Less less, WorkerPool* workers) {
    const std::size_t parts = workers == nullptr || items.size() < kSharedSortItems ? 1 : workers->size();
    if (parts == 1) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    std::vector<std::ptrdiff_t> bounds(parts + 1);
    for (std::size_t p = 0; p <= parts; ++p) bounds[p] = static_cast<std::ptrdiff_t>(items.size() * p / parts);
    const auto at = [&](std::size_t p) { return items.begin() + bounds[std::min(p, parts)]; };
    workers->forEach(parts, [&](std::size_t p, unsigned) { std::sort(at(p), at(p + 1), less); });
    std::vector<CellId> merged(items.size());
    for (std::size_t span = 1; span < parts; span *= 2) {
        workers->forEach((parts + 2 * span - 1) / (2 * span), [&](std::size_t k, unsigned) {
            const std::size_t first = k * 2 * span;
            std::merge(at(first), at(first + span), at(first + span), at(first + 2 * span),
                       merged.begin() + bounds[first], less);
        });
        items.swap(merged);
    }
}

}  // namespace

std::vector<CellId> CellPool::orderByValue(std::vector<std::uint32_t> raw, WorkerPool* workers) {
    assert(!numbersApart_);
    // Numbers by value: the interned ones (constants of rules, numbers of
    // columns that also hold strings; few as a rule) are sorted and merged
    // into the raw ones, which come sorted.
    std::vector<CellId> strings;
    const std::size_t rawCount = raw.size();
    std::size_t interned = 0;
    for (const Entry e : entries_) interned += (e & kStringBit) ? 0 : 1;
    raw.reserve(rawCount + interned);
    for (CellId id = 0; id < entries_.size(); ++id) {
        if (entries_[id] & kStringBit)
            strings.push_back(id);
        else
            raw.push_back(rawOf(static_cast<std::int32_t>(static_cast<std::uint32_t>(entries_[id]))));
    }
    std::sort(raw.begin() + static_cast<std::ptrdiff_t>(rawCount), raw.end());
    std::inplace_merge(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(rawCount), raw.end());
    raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
    sortedNumbers_.assign(raw.begin(), raw.end());
    std::vector<std::uint32_t>().swap(raw);
    numberEnd_ = static_cast<CellId>(sortedNumbers_.size());
    // Buckets split the range the numbers span, so that numbers close
    // together (small counts, ids of one kind) still spread over them.
    lowestRaw_ = sortedNumbers_.empty() ? 0 : sortedNumbers_.front();
    const std::uint32_t span = sortedNumbers_.empty() ? 0 : sortedNumbers_.back() - lowestRaw_;
    bucketShift_ = 0;
    while ((span >> bucketShift_) >= (std::uint32_t{1} << kBucketBits)) ++bucketShift_;
    buckets_.assign(std::size_t{(span >> bucketShift_)} + 2, 0);
    for (const std::uint32_t r : sortedNumbers_) ++buckets_[((r - lowestRaw_) >> bucketShift_) + 1];
    for (std::size_t b = 1; b < buckets_.size(); ++b) buckets_[b] += buckets_[b - 1];

    // Then strings by their bytes (memcmp compares unsigned).
    sortShared(strings, [&](CellId a, CellId b) { return stringAt(entries_[a]) < stringAt(entries_[b]); }, workers);
    std::vector<CellId> map(entries_.size());
    std::vector<Entry> stringEntries(strings.size());
    for (std::size_t k = 0; k < strings.size(); ++k) {
        const Entry e = entries_[strings[k]];
        stringEntries[k] = e;
        map[strings[k]] = static_cast<CellId>(numberEnd_ + k);
        setRecordId(static_cast<std::uint32_t>((e & ~kStringBit) / 8), static_cast<CellId>(numberEnd_ + k));
    }
    std::vector<CellId>().swap(strings);
    for (CellId id = 0; id < entries_.size(); ++id)
        if (!(entries_[id] & kStringBit))
            map[id] = idOfRaw(rawOf(static_cast<std::int32_t>(static_cast<std::uint32_t>(entries_[id]))));
    entries_.swap(stringEntries);
    numbersApart_ = true;
    return map;
}

CellId CellPool::idOfRaw(std::uint32_t raw) const {
    const std::size_t bucket = (raw - lowestRaw_) >> bucketShift_;
    // A binary search without branches (a bucket may hold thousands where
    // the numbers are dense, and the branches of a search mispredict).
    const std::uint32_t* first = sortedNumbers_.data() + buckets_[bucket];
    std::size_t count = buckets_[bucket + 1] - buckets_[bucket];
    if (count == 0) return static_cast<CellId>(first - sortedNumbers_.data());
    while (count > 1) {
        const std::size_t half = count / 2;
        first = first[half] < raw ? first + half : first;
        count -= half;
    }
    return static_cast<CellId>(first - sortedNumbers_.data() + (*first < raw));
}

void CellPool::replaceRaw(CellId* cells, std::size_t count, std::size_t stride) const {
    // Lookups of distinct numbers are far apart in the tables: the bucket of
    // the number kAhead places on is fetched, and the numbers of the bucket
    // kAhead / 2 places on, so that the lookup itself finds both cached.
    constexpr std::size_t kAhead = 16;
    auto bucketOf = [&](std::size_t i) { return (cells[i * stride] - lowestRaw_) >> bucketShift_; };
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) __builtin_prefetch(&buckets_[bucketOf(i + kAhead)]);
        if (i + kAhead / 2 < count) __builtin_prefetch(&sortedNumbers_[buckets_[bucketOf(i + kAhead / 2)]]);
        cells[i * stride] = idOfRaw(cells[i * stride]);
    }
}
