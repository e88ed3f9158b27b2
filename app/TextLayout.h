// TextLayout: how relations are laid out as text, and the one machinery
// that formats them chunk by chunk on every worker and hands the chunks on
// in order (OrderedChunks.h): the input's own layout (a header atom, rows of
// values, a blank line after each relation), or one relation as a CSV or TSV
// file. Used by the writer of one process's output and of data files
// (OutputWriter.h) and by the ranked output (dist/RankedOutput.h).
//
// The relations must be finished (Relation::finish), so that their rows are
// runs in output order. Plain functions over borrowed relations; the
// formatting runs on the pool's workers, the sink on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "app/OutputFile.h"
#include "base/OrderedChunks.h"
#include "base/WorkerPool.h"
#include "relational/Relation.h"
#include "values/CellPool.h"
#include "values/DelimitedFields.h"
#include "values/Row.h"

// A place in the output of the relations: in relation `at` of the list, its
// header (Header), row `row` of run `run` (Rows), or the blank line that
// closes it (Close).
struct Place {
    enum Part : std::uint8_t { Header, Rows, Close };
    std::size_t at = 0;
    Part part = Header;
    std::size_t run = 0;
    std::size_t row = 0;
};

// How relations are laid out as text: the input's own layout (a header
// atom, rows of values, a blank line after each relation), or one relation
// as a CSV or TSV file (a header row of column names for CSV, then rows of
// fields; nothing after).
struct Layout {
    DataFormat format = DataFormat::Text;
    const char* lineEnd = "\n";
    void header(std::string& out, const Relation& relation) const {
        if (format == DataFormat::Text) {
            out += relation.name();
            out += '(';
            for (std::size_t c = 0; c < relation.columns().size(); ++c) {
                if (c != 0) out += ',';
                out += relation.columns()[c];
            }
            out += ")\n";
            return;
        }
        if (format == DataFormat::Tsv) return;
        for (std::size_t c = 0; c < relation.columns().size(); ++c) {
            if (c != 0) out += ',';
            appendStringField(out, relation.columns()[c], format, relation.columns().size() == 1);
        }
        out += lineEnd;
    }
    // `ahead`: a row written later, whose values are fetched meanwhile.
    void row(std::string& out, const CellId* cells, std::uint32_t arity, const CellPool& pool,
             const CellId* ahead = nullptr) const {
        if (format == DataFormat::Text) {
            appendRow(out, Row{cells, arity}, pool, ahead);
            out += '\n';
            return;
        }
        const char separator = format == DataFormat::Csv ? ',' : '\t';
        for (std::uint32_t i = 0; i < arity; ++i) {
            if (ahead != nullptr) pool.prefetch(ahead[i]);
            if (i != 0) out += separator;
            const DataCell cell = pool.cell(cells[i]);
            if (cell.type == CellType::Number)
                cell.appendTo(out);
            else
                appendStringField(out, cell.text, format, arity == 1);
        }
        out += lineEnd;
    }
    void close(std::string& out) const {
        if (format == DataFormat::Text) out += '\n';
    }
};

// Moves `place` on over about `budget` cells of output (a header and a row
// count one cell a column, a blank line one), appending the text it passes
// over to `out` unless that is null. The same budget from the same place
// always ends at the same place, so a chunk of output is named by where it
// starts.
inline void walk(const std::vector<const Relation*>& relations, const Layout& layout, Place& place, std::size_t budget,
                 std::string* out, const CellPool& pool) {
    while (budget > 0 && place.at < relations.size()) {
        const Relation& relation = *relations[place.at];
        const std::uint32_t arity = relation.arity();
        const std::size_t rowCells = std::max<std::uint32_t>(arity, 1);
        switch (place.part) {
            case Place::Header:
                if (out != nullptr) layout.header(*out, relation);
                budget -= std::min(budget, rowCells);
                place.part = Place::Rows;
                place.run = 0;
                place.row = 0;
                break;
            case Place::Rows: {
                if (place.run == relation.runCount()) {
                    place.part = Place::Close;
                    break;
                }
                const std::size_t rows = relation.runRows(place.run);
                const std::size_t take = std::min(rows - place.row, std::max<std::size_t>(budget / rowCells, 1));
                if (out != nullptr) {
                    // The values of the rows a few places on are fetched
                    // while these are written: rows sorted by their first
                    // column read the others' values from all over the pool.
                    constexpr std::size_t kAhead = 16;
                    const CellId* row = relation.runData(place.run) + place.row * arity;
                    const std::size_t prefetched = take > kAhead ? take - kAhead : 0;
                    for (std::size_t i = 0; i < take; ++i, row += arity)
                        layout.row(*out, row, arity, pool, i < prefetched ? row + kAhead * arity : nullptr);
                }
                budget -= std::min(budget, take * rowCells);
                place.row += take;
                if (place.row == rows) {
                    ++place.run;
                    place.row = 0;
                }
                break;
            }
            case Place::Close:
                if (out != nullptr) layout.close(*out);
                --budget;
                ++place.at;
                place.part = Place::Header;
                break;
        }
    }
}

// Cells of output a chunk holds: about 100 KiB of text for rows of two
// numbers of six digits.
inline constexpr std::size_t kChunkCells = 1 << 14;
// Chunks formatted or waiting to be written, per worker.
inline constexpr std::size_t kChunksPerWorker = 8;

// Formats the relations in `inOrder` in `layout`, chunk by chunk, on every
// worker, and hands the chunks to sink(const std::string&) in order.
template <class Sink>
void writeRelations(const std::vector<const Relation*>& inOrder, const Layout& layout, const CellPool& cells,
                    WorkerPool& workers, Sink&& sink) {
    Place next;
    formatInOrder<Place>(
        workers, kChunksPerWorker,
        [&](Place& chunk) {
            if (next.at == inOrder.size()) return false;
            chunk = next;
            walk(inOrder, layout, next, kChunkCells, nullptr, cells);
            return true;
        },
        [&](const Place& chunk, std::string& out) {
            Place place = chunk;
            walk(inOrder, layout, place, kChunkCells, &out, cells);
        },
        sink);
}

inline void writeRelations(const std::vector<const Relation*>& inOrder, const Layout& layout, const CellPool& cells,
                           WorkerPool& workers, OutputFile& output) {
    writeRelations(inOrder, layout, cells, workers, [&](const std::string& out) { output.write(out); });
}

// The rule section as written, then the empty line that ends it.
inline std::string ruleSection(const std::vector<std::string>& ruleLines) {
    std::string text;
    for (const std::string& line : ruleLines) {
        text += line;
        text += '\n';
    }
    text += '\n';
    return text;
}
