#include "values/Row.h"

void appendRow(std::string& out, Row row, const CellPool& pool, const CellId* ahead) {
    for (std::uint32_t i = 0; i < row.size; ++i) {
        // Within the loop that writes: a loop of prefetches alone is one the
        // compiler deletes.
        if (ahead != nullptr) pool.prefetch(ahead[i]);
        if (i != 0) out.push_back(',');
        pool.cell(row[i]).appendTo(out);
    }
}
