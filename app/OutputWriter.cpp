#include "app/OutputWriter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/OrderedChunks.h"
#include "values/Text.h"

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
    void row(std::string& out, const CellId* cells, std::uint32_t arity, const CellPool& pool) const {
        if (format == DataFormat::Text) {
            appendRow(out, Row{cells, arity}, pool);
            out += '\n';
            return;
        }
        const char separator = format == DataFormat::Csv ? ',' : '\t';
        for (std::uint32_t i = 0; i < arity; ++i) {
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
void walk(const std::vector<const Relation*>& relations, const Layout& layout, Place& place, std::size_t budget,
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
                    const CellId* row = relation.runData(place.run) + place.row * arity;
                    for (std::size_t i = 0; i < take; ++i, row += arity) layout.row(*out, row, arity, pool);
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
constexpr std::size_t kChunkCells = 1 << 14;
// Chunks formatted or waiting to be written, per worker.
constexpr std::size_t kChunksPerWorker = 8;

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

void writeRelations(const std::vector<const Relation*>& inOrder, const Layout& layout, const CellPool& cells,
                    WorkerPool& workers, OutputFile& output) {
    writeRelations(inOrder, layout, cells, workers, [&](const std::string& out) { output.write(out); });
}

// Rows of a split relation a rank sends rank 0 at a time.
constexpr std::size_t kMergeRows = std::size_t{1} << 15;

// A chunk of a rank's share of a split relation, as it travels to rank 0:
// the row count n, the n rows, n + 1 offsets of each row's text in the text
// that follows, then the text (formatted where the rows are, so that every
// rank formats its own share).
void appendChunkText(Comm::Words& chunk, std::size_t rows, const std::string& text,
                     const std::vector<std::uint32_t>& ends) {
    chunk[0] = static_cast<std::uint32_t>(rows);
    chunk.push_back(0);
    chunk.insert(chunk.end(), ends.begin(), ends.end());
    const std::size_t at = chunk.size();
    chunk.resize(at + (text.size() + 3) / 4);
    std::memcpy(chunk.data() + at, text.data(), text.size());
}

// The rows of one rank's share of a split relation, in value order: the
// local runs on rank 0, chunks from the rank elsewhere.
struct MergeSource {
    const Relation* local = nullptr;  // on rank 0
    std::size_t run = 0, row = 0;
    Comm* comm = nullptr;  // elsewhere: the rank it comes from
    int from = 0;
    Comm::Words chunk;
    std::size_t rows = 0, next = 0;  // in the chunk: its rows, the next one
    bool done = false;

    // The next row, or null when there is none.
    const CellId* head(std::uint32_t width) {
        if (done) return nullptr;
        if (local != nullptr) {
            while (run < local->runCount() && row == local->runRows(run)) {
                ++run;
                row = 0;
            }
            if (run == local->runCount()) done = true;
            return done ? nullptr : local->runData(run) + row * width;
        }
        if (next == rows) {
            chunk = comm->receive(from);
            next = 0;
            rows = chunk.empty() ? 0 : chunk[0];
            if (rows == 0) done = true;
        }
        return done ? nullptr : rowAt(next, width);
    }
    // In a chunk: row i, and the text of rows [first, last).
    const CellId* rowAt(std::size_t i, std::uint32_t width) const { return chunk.data() + 1 + i * width; }
    std::string_view textOf(std::size_t first, std::size_t last, std::uint32_t width) const {
        const std::uint32_t* ends = chunk.data() + 1 + rows * width;
        const char* bytes = reinterpret_cast<const char*>(ends + rows + 1);
        return std::string_view(bytes + ends[first], ends[last] - ends[first]);
    }
    void pop() {
        if (local != nullptr)
            ++row;
        else
            ++next;
    }
};

// The relations on several ranks: rank 0 writes each relation held whole as
// one process would; of a split one, the header, then every rank's rows
// merged in value order as they come, chunk by chunk from each rank, so no
// rank holds more than its own share and a few chunks.
void writeRelationsOnRanks(const std::vector<const Relation*>& inOrder, const CellPool& cells, WorkerPool& workers,
                           OutputFile& output, const SplitOutput& ranks) {
    Comm& comm = *ranks.comm;
    auto isSplit = [&](const Relation* relation) {
        return std::find(ranks.split.begin(), ranks.split.end(), relation) != ranks.split.end();
    };
    if (comm.rank() != 0) {
        // Each chunk waits in send() until rank 0 takes it; an empty one ends the relation.
        for (const Relation* relation : inOrder) {
            if (!isSplit(relation)) continue;
            const std::uint32_t width = relation->arity();
            const Layout layout;
            Comm::Words chunk{0};
            std::string text;
            std::vector<std::uint32_t> ends;
            std::size_t rows = 0;
            auto send = [&] {
                appendChunkText(chunk, rows, text, ends);
                comm.send(0, chunk);
                chunk.assign(1, 0);
                text.clear();
                ends.clear();
                rows = 0;
            };
            for (std::size_t run = 0; run < relation->runCount(); ++run)
                for (std::size_t i = 0; i < relation->runRows(run); ++i) {
                    const CellId* row = relation->runData(run) + i * width;
                    chunk.insert(chunk.end(), row, row + width);
                    layout.row(text, row, width, cells);
                    ends.push_back(static_cast<std::uint32_t>(text.size()));
                    if (++rows == kMergeRows) send();
                }
            if (rows != 0) send();
            comm.send(0, Comm::Words{});
        }
        return;
    }
    std::vector<const Relation*> whole;
    const Layout layout;
    for (const Relation* relation : inOrder) {
        if (!isSplit(relation)) {
            whole.push_back(relation);
            continue;
        }
        writeRelations(whole, layout, cells, workers, output);
        whole.clear();
        const std::uint32_t width = relation->arity();
        std::vector<MergeSource> sources(static_cast<std::size_t>(comm.size()));
        sources[0].local = relation;
        for (int r = 1; r < comm.size(); ++r) {
            sources[static_cast<std::size_t>(r)].comm = &comm;
            sources[static_cast<std::size_t>(r)].from = r;
        }
        std::string text;
        layout.header(text, *relation);
        for (;;) {
            // The least head among the ranks' next rows, and the least of
            // the others: few ranks, so a scan. Rows of one rank run on
            // until they pass the others' least (a split relation keyed by a
            // column keeps that column's rows together on one rank), and a
            // run from another rank is one copy of its text.
            auto less = [width](const CellId* a, const CellId* b) {
                return std::lexicographical_compare(a, a + width, b, b + width);
            };
            MergeSource* least = nullptr;
            const CellId* best = nullptr;
            const CellId* second = nullptr;
            for (MergeSource& source : sources) {
                const CellId* row = source.head(width);
                if (row == nullptr) continue;
                if (best == nullptr || less(row, best)) {
                    second = best;
                    best = row;
                    least = &source;
                } else if (second == nullptr || less(row, second)) {
                    second = row;
                }
            }
            if (least == nullptr) break;
            if (least->local != nullptr) {
                for (const CellId* row = best; row != nullptr && (second == nullptr || less(row, second));
                     row = least->head(width)) {
                    layout.row(text, row, width, cells);
                    least->pop();
                }
            } else {
                const std::size_t first = least->next;
                do least->pop();
                while (least->next < least->rows &&
                       (second == nullptr || less(least->rowAt(least->next, width), second)));
                text += least->textOf(first, least->next, width);
            }
            if (text.size() >= (std::size_t{1} << 20)) {
                output.write(text);
                text.clear();
            }
        }
        layout.close(text);
        output.write(text);
    }
    writeRelations(whole, layout, cells, workers, output);
}

// Whether the text format reads `text`, written as a string value, back as
// that string: a comma would end the field, a line feed the line.
bool textHolds(std::string_view text) { return text.find_first_of(",\n") == std::string_view::npos; }

// The rule section as written, then the empty line that ends it.
std::string ruleSection(const std::vector<std::string>& ruleLines) {
    std::string text;
    for (const std::string& line : ruleLines) {
        text += line;
        text += '\n';
    }
    text += '\n';
    return text;
}

}  // namespace

void writeOutput(const std::vector<std::string>& ruleLines, const Catalog& catalog, const CellPool& cells,
                 WorkerPool& workers, OutputFile& output, const std::vector<Relation*>& only,
                 const SplitOutput* ranks) {
    if (ranks != nullptr && ranks->comm->distributed()) {
        if (only.empty() && ranks->comm->rank() == 0) output.write(ruleSection(ruleLines));
        const std::vector<Relation*>& order = only.empty() ? catalog.outputOrder() : only;
        writeRelationsOnRanks(std::vector<const Relation*>(order.begin(), order.end()), cells, workers, output, *ranks);
        return;
    }
    if (only.empty()) output.write(ruleSection(ruleLines));
    const std::vector<Relation*>& order = only.empty() ? catalog.outputOrder() : only;
    writeRelations(std::vector<const Relation*>(order.begin(), order.end()), Layout{}, cells, workers, output);
}

void writeDataFile(const Relation& relation, DataFormat format, const CsvStyle& style, const CellPool& cells,
                   WorkerPool& workers, OutputFile& output) {
    if (format == DataFormat::Csv && style.byteOrderMark) output.write("\xEF\xBB\xBF", 3);
    const Layout layout{format, format == DataFormat::Csv && style.crlf ? "\r\n" : "\n"};
    writeRelations({&relation}, layout, cells, workers, output);
}

Status checkTextOutput(const std::vector<const Relation*>& relations, const CellPool& cells) {
    // The strings that cannot be written, by id; most runs have none, and
    // then no row is looked at.
    std::vector<std::uint8_t> bad;
    bool any = false;
    for (CellId id = cells.numberEnd(); id < cells.size(); ++id) {
        if (textHolds(cells.cell(id).text)) continue;
        if (bad.empty()) bad.resize(cells.size());
        bad[id] = 1;
        any = true;
    }
    const char* const advice =
        "; the text format has no escape for it: write the relations to files with -D DIR "
        "(CSV quotes such values)";
    for (const Relation* relation : relations) {
        for (const std::string& column : relation->columns())
            if (!textHolds(column) || column.find(')') != std::string::npos)
                return Status::failure("relation " + quoted(relation->name()) + ": the column name " + quoted(column) +
                                       " cannot be written in the header of the output (it holds a comma, a \")\" "
                                       "or a line feed)" +
                                       advice);
        if (!any) continue;
        const std::uint32_t arity = relation->arity();
        for (std::size_t run = 0; run < relation->runCount(); ++run) {
            const CellId* row = relation->runData(run);
            for (std::size_t i = 0; i < relation->runRows(run) * arity; ++i)
                if (bad[row[i]])
                    return Status::failure(
                        "relation " + quoted(relation->name()) + " holds the string " +
                        quoted(cells.cell(row[i]).text) + ", which the output's text format cannot hold: a " +
                        (cells.cell(row[i]).text.find('\n') != std::string_view::npos ? "line feed" : "comma") +
                        " in it would read back as " +
                        (cells.cell(row[i]).text.find('\n') != std::string_view::npos ? "the end of the row"
                                                                                      : "the end of the value") +
                        advice);
        }
    }
    return Status::success();
}

Status checkTsvOutput(const Relation& relation, const CellPool& cells) {
    const std::uint32_t arity = relation.arity();
    for (std::size_t run = 0; run < relation.runCount(); ++run) {
        const CellId* row = relation.runData(run);
        for (std::size_t i = 0; i < relation.runRows(run) * arity; ++i) {
            if (row[i] < cells.numberEnd()) continue;
            const std::string_view text = cells.cell(row[i]).text;
            if (const std::string why = tsvCannotHold(text, arity == 1); !why.empty())
                return Status::failure("relation " + quoted(relation.name()) + " holds the string " + quoted(text) +
                                       ", which TSV cannot hold: " + why +
                                       "; write CSV (--output-format csv), "
                                       "which quotes it");
        }
    }
    return Status::success();
}
