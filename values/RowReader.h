// RowReader: reads one data line into the cells of a row. Fields are separated
// by commas (a comma inside quotes still separates), are not trimmed, and each
// must be a value text (see parseValueText). A line with fewer fields than the
// row's width is an error; fields beyond the row's width are ignored, and so
// are the trailing characters of a number text such as "9.99", each with a
// warning.
//
// The reader interns every value into the pool it was built on; the pool must
// outlive the reader. Not safe to share between threads (it keeps scratch
// space).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "values/CellPool.h"
#include "values/Problem.h"

class RowReader {
public:
    explicit RowReader(CellPool& pool) : pool_(pool) {}

    // Fills cells[0..width) from the line. Appends one Problem per error or
    // warning (offsets into the line). Returns false when there was an error:
    // the line is then not a row, and the cells are unspecified.
    //
    // With rawColumns (one flag per column), a number in a flagged column is
    // stored raw (CellPool::rawOf) instead of interned. A string in a flagged
    // column clears its flag and adds the column to `unflagged`: the caller
    // must then intern that column's raw cells of earlier rows.
    bool read(std::string_view line, std::uint32_t width, CellId* cells, std::vector<Problem>& problems,
              std::vector<std::uint8_t>* rawColumns = nullptr, std::vector<std::uint32_t>* unflagged = nullptr);

private:
    CellPool& pool_;
    std::vector<DataCell> parsed_;       // the current line's values
    std::vector<std::uint32_t> hashes_;  // and their hashes in the pool
};
