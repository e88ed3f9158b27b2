// Row: one tuple of a relation, a borrowed run of CellIds, one per column.
// A Row never owns its cells: it points into a relation's row store (or any
// caller's array), which must outlive it and must not grow while it is used.
// Rows print as their cells joined by commas, strings between single quotes.
// A value type; reading it is safe from any thread while its cells stay put.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "values/CellPool.h"

struct Row {
    const CellId* cells = nullptr;
    std::uint32_t size = 0;

    CellId operator[](std::uint32_t i) const { return cells[i]; }
    const CellId* begin() const { return cells; }
    const CellId* end() const { return cells + size; }
};

// Whether row a comes before row b of the same width in id order (column 0
// first): the order of a relation's rows once ids are in value order.
inline bool rowBefore(const CellId* a, const CellId* b, std::uint32_t width) {
    return std::lexicographical_compare(a, a + width, b, b + width);
}

// Appends the printed form of the row (no line end) to out. With `ahead`
// (a row of the same width to be written later), its values are fetched
// into the cache meanwhile.
void appendRow(std::string& out, Row row, const CellPool& pool, const CellId* ahead = nullptr);
