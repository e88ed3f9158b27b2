#include "relational/PrefixSearch.h"

#include <algorithm>

PrefixSearch::PrefixSearch(const CellId* rows, std::size_t count, std::uint32_t width, std::uint32_t keyWidth)
    : rows_(rows), count_(count), width_(width), keyWidth_(keyWidth) {
    samples_.reserve((count + kStride - 1) / kStride * keyWidth);
    for (std::size_t r = 0; r < count; r += kStride)
        samples_.insert(samples_.end(), rows + r * width, rows + r * width + keyWidth);
}

bool PrefixSearch::hasPrefix(const CellId* key) const {
    if (count_ == 0) return false;
    // The first sample not below the key: the first row not below it lies
    // in the stretch before that sample's row, or is that row.
    std::size_t low = 0, n = samples_.size() / keyWidth_;
    while (n > 0) {
        const std::size_t half = n / 2;
        if (compare(samples_.data() + (low + half) * keyWidth_, key) < 0) {
            low += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    if (low < samples_.size() / keyWidth_ && compare(samples_.data() + low * keyWidth_, key) == 0) return true;
    if (low == 0) return false;
    // Within the stretch of rows [(low - 1) kStride, low kStride), whose
    // first row is below the key.
    std::size_t first = (low - 1) * kStride + 1, m = std::min(low * kStride, count_) - first;
    while (m > 0) {
        const std::size_t half = m / 2;
        if (compare(rows_ + (first + half) * width_, key) < 0) {
            first += half + 1;
            m -= half + 1;
        } else {
            m = half;
        }
    }
    return first < count_ && compare(rows_ + first * width_, key) == 0;
}
