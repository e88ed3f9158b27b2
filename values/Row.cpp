/*
 * Looks each id up in the pool; an empty row appends nothing.
 */
#include "values/Row.h"

void appendRow(std::string& out, Row row, const CellPool& pool) {
    for (std::uint32_t i = 0; i < row.size; ++i) {
        if (i != 0) out.push_back(',');
        pool.cell(row[i]).appendTo(out);
    }
}
