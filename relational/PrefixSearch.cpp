#include "relational/PrefixSearch.h"

#include <algorithm>

PrefixSearch::PrefixSearch(const CellId* rows, std::size_t count, std::uint32_t width, std::uint32_t keyWidth)
    : rows_(rows), count_(count), width_(width), keyWidth_(keyWidth) {
    if (count == 0) return;
    const CellId lowest = rows[0], highest = rows[(count - 1) * width];
    if (count < 0xffffffffu && std::size_t{highest} - lowest <= 2 * count) {
        lowest_ = lowest;
        starts_.resize(std::size_t{highest} - lowest + 2);
        std::size_t r = 0;
        for (std::size_t id = 0; id + 1 < starts_.size(); ++id) {
            while (r < count && rows[r * width] < lowest + id) ++r;
            starts_[id] = static_cast<std::uint32_t>(r);
        }
        starts_.back() = static_cast<std::uint32_t>(count);
        return;
    }
    samples_.reserve((count + kStride - 1) / kStride * keyWidth);
    for (std::size_t r = 0; r < count; r += kStride)
        samples_.insert(samples_.end(), rows + r * width, rows + r * width + keyWidth);
}

std::size_t PrefixSearch::lowerBound(const CellId* key) const {
    if (count_ == 0) return 0;
    std::size_t first = 0, end = count_;
    if (!starts_.empty()) {
        // The rows of the key's first id.
        if (key[0] < lowest_) return 0;
        const std::size_t id = std::size_t{key[0]} - lowest_;
        if (id + 1 >= starts_.size()) return count_;
        first = starts_[id];
        if (keyWidth_ == 1) return first;
        end = starts_[id + 1];
    } else {
        // The first sample not below the key: the first row not below it
        // lies in the stretch before that sample's row, or is that row.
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
        if (low == 0) return 0;
        first = (low - 1) * kStride + 1;
        end = std::min(low * kStride, count_);
    }
    // Among rows [first, end), the first not below the key, else end.
    std::size_t m = end - first;
    while (m > 0) {
        const std::size_t half = m / 2;
        if (compare(rows_ + (first + half) * width_, key) < 0) {
            first += half + 1;
            m -= half + 1;
        } else {
            m = half;
        }
    }
    return first;
}
