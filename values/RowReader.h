// RowReader: reads one data line into the cells of a row. Fields are separated
// by commas (a comma inside quotes still separates), are not trimmed, and each
// must be a value text (see parseValueText). Fields beyond the row's width are
// ignored; a line with fewer fields than the row's width is a problem.
//
// The reader interns every value into the pool it was built on; the pool must
// outlive the reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "values/CellPool.h"

class RowReader {
public:
    explicit RowReader(CellPool& pool) : pool_(pool) {}

    // Fills cells[0..width) from the line. Returns false, with one message per
    // problem appended to problems, when the line is not a row of that width;
    // the cells are then unspecified.
    bool read(std::string_view line, std::uint32_t width, CellId* cells, std::vector<std::string>& problems);

private:
    CellPool& pool_;
    std::vector<DataCell> parsed_;       // the current line's values
    std::vector<std::uint32_t> hashes_;  // and their hashes in the pool
};
