#include "rules/JoinEstimates.h"

#include <algorithm>
#include <cmath>

namespace {

// A 64-bit hash of a row's cells in `columns`: distinct keys of a sample
// collide too seldom to matter for a guess.
std::uint64_t keyHash(const CellId* row, const std::vector<std::uint32_t>& columns) {
    std::uint64_t h = 0x9e3779b97f4a7c15u;
    for (const std::uint32_t c : columns) {
        h ^= row[c];
        h *= 0xff51afd7ed558ccdu;
        h ^= h >> 32;
    }
    return h;
}

// Whether columns are 0, 1, ..., k-1: a leading run of the sort order.
bool leading(const std::vector<std::uint32_t>& columns) {
    for (std::uint32_t i = 0; i < columns.size(); ++i)
        if (columns[i] != i) return false;
    return true;
}

}  // namespace

JoinEstimates::Known& JoinEstimates::knownOf(const Relation& relation) {
    auto [it, added] = known_.try_emplace(&relation);
    Known& known = it->second;
    if (added) {
        known.rows = relation.size();
        const std::uint32_t width = relation.arity();
        known.sample.reserve(std::min(known.rows, kSampleRows) * width);
        relation.forEachSampledRow(
            kSampleRows, [&](const CellId* row) { known.sample.insert(known.sample.end(), row, row + width); });
    }
    return known;
}

double JoinEstimates::distinctKeys(const Relation& relation, Known& known,
                                   const std::vector<std::uint32_t>& columns) const {
    if (const HashIndex* index = relation.findIndex(columns); index != nullptr && index->keyCount() != 0)
        return static_cast<double>(index->keyCount());
    const std::uint32_t width = relation.arity();
    if (relation.hasStore() && relation.storeSorted() && leading(columns)) {
        // Sorted rows: a key starts wherever its columns differ from the row before.
        std::size_t keys = 0;
        const std::size_t prefix = columns.size();
        for (std::size_t r = 0; r < known.rows; ++r)
            if (r == 0 || !std::equal(relation.rowData(r), relation.rowData(r) + prefix, relation.rowData(r - 1)))
                ++keys;
        return static_cast<double>(keys);
    }
    const std::size_t sampled = width == 0 ? 0 : known.sample.size() / width;
    if (sampled == 0) return 1;
    // Keys of the sample sorted by hash: each run is one key.
    std::vector<std::uint64_t> keys(sampled);
    for (std::size_t r = 0; r < sampled; ++r) keys[r] = keyHash(known.sample.data() + r * width, columns);
    std::sort(keys.begin(), keys.end());
    double distinct = 0, once = 0;
    for (std::size_t r = 0; r < sampled;) {
        std::size_t end = r + 1;
        while (end < sampled && keys[end] == keys[r]) ++end;
        ++distinct;
        if (end - r == 1) ++once;
        r = end;
    }
    if (sampled >= known.rows) return distinct;
    const double scale = std::sqrt(static_cast<double>(known.rows) / static_cast<double>(sampled));
    return std::clamp(scale * once + (distinct - once), distinct, static_cast<double>(known.rows));
}

double JoinEstimates::matches(const Relation& relation, const std::vector<std::uint32_t>& columns) {
    Known& known = knownOf(relation);
    if (known.rows == 0) return 1;
    if (columns.empty()) return static_cast<double>(known.rows);
    auto [it, added] = known.distinct.try_emplace(columns, 0.0);
    if (added) it->second = std::max(1.0, distinctKeys(relation, known, columns));
    return static_cast<double>(known.rows) / it->second;
}

double JoinEstimates::fraction(const Relation& relation, std::uint32_t column, CellId low, CellId high) {
    Known& known = knownOf(relation);
    const std::uint32_t width = relation.arity();
    const std::size_t sampled = width == 0 ? 0 : known.sample.size() / width;
    if (sampled == 0) return 1;
    std::size_t inside = 0;
    for (std::size_t r = 0; r < sampled; ++r) {
        const CellId cell = known.sample[r * width + column];
        if (cell >= low && cell <= high) ++inside;
    }
    // Never quite zero: a sample can miss the few rows that do fit.
    return std::max(static_cast<double>(inside), 0.5) / static_cast<double>(sampled);
}
