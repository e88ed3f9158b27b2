// RowReader: reads data lines into rows of cells. In the input's own format
// (DataFormat::Text) fields are separated by commas (a comma inside quotes
// still separates), the blanks around each are dropped, and each must be a
// value text (see parseValueText). A line with fewer fields than the row's width is an error;
// fields beyond the row's width are ignored, and so are the trailing
// characters of a number text such as "9.99", each with a warning.
//
// The records of CSV and TSV files (DelimitedFields.h) are read the same
// way, with their own field syntax: a CSV record may span several lines
// (inside double quotes), an empty line is no row, and a record with more or
// fewer fields than the row's width is an error.
//
// The reader interns values into the pool it was built on; the pool must
// outlive the reader. A reader keeps scratch space, so each thread needs its
// own; readers on several threads may share a pool when they read with
// readShared().
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "values/CellPool.h"
#include "values/DelimitedFields.h"
#include "values/Problem.h"

class RowReader {
public:
    explicit RowReader(CellPool& pool) : pool_(pool) {}

    // What reading a run of lines gives.
    struct Rows {
        // A problem of one line: the line's index in the run and its text
        // (`start`, `length` in the run's text), and the problem (offsets
        // into the line). A record over several lines reports the line of
        // the place it concerns.
        struct LineProblem {
            std::size_t line = 0;
            std::size_t start = 0, length = 0;
            Problem problem;
        };
        std::vector<CellId> cells;          // the rows read, end to end
        std::size_t count = 0;              // how many (also for rows of no cells)
        std::size_t lines = 0;              // lines read (line feeds passed), rows or not
        std::vector<LineProblem> problems;  // in line order, then as found in the line
        // For each column read raw: the rows (by their place among the rows
        // read) whose cell there is a string's id, not a raw number; empty
        // for a column without strings and for one not read raw.
        std::vector<std::vector<std::uint32_t>> strings;
    };

    // Reads every line of `text` (each ended by a line feed; for CSV, each
    // record) as a row of `width` cells into `out`, which is emptied first; a
    // line with an error is no row. A number in a column flagged in `raw` (one
    // flag per column) is stored raw (CellPool::rawOf); every other value is
    // interned, a few thousand at a time (CellPool::internMany). For CSV and
    // TSV, `widthNote` says where the width comes from, for the message about
    // a record of another width ("from its header row").
    void read(std::string_view text, DataFormat format, std::uint32_t width, const std::vector<std::uint8_t>& raw,
              Rows& out, std::string_view widthNote = {});
    // Lines of the input's own format.
    void read(std::string_view text, std::uint32_t width, const std::vector<std::uint8_t>& raw, Rows& out) {
        read(text, DataFormat::Text, width, raw, out);
    }
    // The same, while readers on other threads share the pool
    // (CellPool::internManyShared).
    void readShared(std::string_view text, DataFormat format, std::uint32_t width, const std::vector<std::uint8_t>& raw,
                    Rows& out, std::string_view widthNote = {});

private:
    template <bool Shared>
    void readAs(std::string_view text, DataFormat format, std::uint32_t width, const std::vector<std::uint8_t>& raw,
                Rows& out, std::string_view widthNote);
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
    // Reads the CSV or TSV record at `start` of `text` into parsed_;
    // appends its problems to `out`; returns where it ends (see readRecord)
    // and, in `ok`, whether it is a row. An empty record is no row and no
    // problem.
    std::size_t parseRecord(std::string_view text, std::size_t start, DataFormat format, std::uint32_t width,
                            std::string_view widthNote, Rows& out, bool& ok);

    CellPool& pool_;
    std::vector<DataCell> parsed_;             // the current line's values
    std::vector<Problem> lineProblems_;        // and its problems
    std::vector<CellPool::Request> requests_;  // values read and not interned yet
    std::vector<FieldSpan> spans_;             // the current record's fields
    std::deque<std::string> decoded_;          // bytes of escaped fields, until they are interned
};
