#include "app/OutputWriter.h"

#include <algorithm>
#include <string>

#include "base/OrderedChunks.h"

namespace {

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

// Moves `place` on over about `budget` cells of output (a header and a row
// count one cell a column, a blank line one), appending the text it passes
// over to `out` unless that is null. The same budget from the same place
// always ends at the same place, so a chunk of output is named by where it
// starts.
void walk(const std::vector<Relation*>& relations, Place& place, std::size_t budget, std::string* out,
          const CellPool& pool) {
    while (budget > 0 && place.at < relations.size()) {
        const Relation& relation = *relations[place.at];
        const std::uint32_t arity = relation.arity();
        const std::size_t rowCells = std::max<std::uint32_t>(arity, 1);
        switch (place.part) {
            case Place::Header:
                if (out != nullptr) {
                    *out += relation.name();
                    *out += '(';
                    for (std::size_t c = 0; c < relation.columns().size(); ++c) {
                        if (c != 0) *out += ',';
                        *out += relation.columns()[c];
                    }
                    *out += ")\n";
                }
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
                    const CellId* row = relation.runData(place.run) + place.row * arity;
                    for (std::size_t i = 0; i < take; ++i, row += arity) {
                        appendRow(*out, Row{row, arity}, pool);
                        *out += '\n';
                    }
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
                if (out != nullptr) *out += '\n';
                --budget;
                ++place.at;
                place.part = Place::Header;
                break;
        }
    }
}

// Cells of output a chunk holds: about 100 KiB of text for rows of two
// numbers of six digits.
constexpr std::size_t kChunkCells = 1 << 14;
// Chunks formatted or waiting to be written, per worker.
constexpr std::size_t kChunksPerWorker = 8;

}  // namespace

void writeOutput(const std::vector<Rule>& rules, const Catalog& catalog, const CellPool& cells, WorkerPool& workers,
                 OutputFile& output, const std::vector<Relation*>& only) {
    if (only.empty()) {
        std::string text;
        for (const Rule& rule : rules) {
            text += rule.text;
            text += '\n';
        }
        text += '\n';
        output.write(text);
    }

    const std::vector<Relation*>& inOrder = only.empty() ? catalog.outputOrder() : only;
    Place next;
    formatInOrder<Place>(
        workers, kChunksPerWorker,
        [&](Place& chunk) {
            if (next.at == inOrder.size()) return false;
            chunk = next;
            walk(inOrder, next, kChunkCells, nullptr, cells);
            return true;
        },
        [&](const Place& chunk, std::string& out) {
            Place place = chunk;
            walk(inOrder, place, kChunkCells, &out, cells);
        },
        [&](const std::string& out) { output.write(out); });
}
