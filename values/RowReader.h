// RowReader: reads data lines into rows of cells. Fields are separated by
// commas (a comma inside quotes still separates), are not trimmed, and each
// must be a value text (see parseValueText). A line with fewer fields than the
// row's width is an error; fields beyond the row's width are ignored, and so
// are the trailing characters of a number text such as "9.99", each with a
// warning.
//
// The reader interns values into the pool it was built on; the pool must
// outlive the reader. A reader keeps scratch space, so each thread needs its
// own; readers on several threads may share a pool when they read with
// readShared().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/CellPool.h"
#include "values/Problem.h"

class RowReader {
public:
    explicit RowReader(CellPool& pool) : pool_(pool) {}

    // What reading a run of lines gives.
    struct Rows {
        // A problem of one line: the line's index in the run and its text
        // (`start`, `length` in the run's text), and the problem (offsets
        // into the line).
        struct LineProblem {
            std::size_t line = 0;
            std::size_t start = 0, length = 0;
            Problem problem;
        };
        std::vector<CellId> cells;          // the rows read, end to end
        std::size_t count = 0;              // how many (also for rows of no cells)
        std::size_t lines = 0;              // lines read, rows or not
        std::vector<LineProblem> problems;  // in line order, then as found in the line
        // For each column read raw: the rows (by their place among the rows
        // read) whose cell there is a string's id, not a raw number; empty
        // for a column without strings and for one not read raw.
        std::vector<std::vector<std::uint32_t>> strings;
    };

    // Reads every line of `text` (each ended by a line feed) as a row of
    // `width` cells into `out`, which is emptied first; a line with an error
    // is no row. A number in a column flagged in `raw` (one flag per column)
    // is stored raw (CellPool::rawOf); every other value is interned, a few
    // thousand at a time (CellPool::internMany).
    void read(std::string_view text, std::uint32_t width, const std::vector<std::uint8_t>& raw, Rows& out);
    // The same, while readers on other threads share the pool
    // (CellPool::internManyShared).
    void readShared(std::string_view text, std::uint32_t width, const std::vector<std::uint8_t>& raw, Rows& out);

private:
    template <bool Shared>
    void readAs(std::string_view text, std::uint32_t width, const std::vector<std::uint8_t>& raw, Rows& out);
    template <bool Shared>
    void intern(Rows& out) {
        if constexpr (Shared)
            pool_.internManyShared(requests_, out.cells.data());
        else
            pool_.internMany(requests_, out.cells.data());
    }

    // Reads the fields of one line into parsed_; appends the line's problems;
    // returns whether it had no error.
    bool parseFields(std::string_view line, std::uint32_t width, std::vector<Problem>& problems);

    CellPool& pool_;
    std::vector<DataCell> parsed_;             // the current line's values
    std::vector<Problem> lineProblems_;        // and its problems
    std::vector<CellPool::Request> requests_;  // values read and not interned yet
};
