#include "values/Row.h"

#include <charconv>

void appendRow(std::string& out, Row row, const CellPool& pool, const CellId* ahead) {
    for (std::uint32_t i = 0; i < row.size; ++i) {
        // Within the loop that writes: a loop of prefetches alone is one the
        // compiler deletes.
        if (ahead != nullptr) pool.prefetch(ahead[i]);
        if (i != 0) out.push_back(',');
        std::int32_t narrow;
        if (pool.narrowAt(row[i], narrow)) {
            char text[12];
            out.append(text, std::to_chars(text, text + sizeof text, narrow).ptr);
        } else {
            pool.cell(row[i]).appendTo(out);
        }
    }
}
