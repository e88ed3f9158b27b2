/*
 * Turns finished relations into output, either several as one text or a single one as a CSV or TSV
 * file, and tests beforehand whether the values survive the format. Formatting and its spread over
 * the workers are left to writeRelations(); the code here chooses the relations, the layout and
 * the bytes that go before them. The two checks write nothing and return a Status. The write
 * functions do not test the values themselves, so a caller has to run the matching check first and
 * stop when it fails.
 */
#include "app/OutputWriter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/TextLayout.h"
#include "values/Text.h"

namespace {

// Whether the text format reads `text`, written as a string value, back as
// that string: a comma would end the field, a line feed the line.
bool textHolds(std::string_view text) { return text.find_first_of(",\n") == std::string_view::npos; }

}  // namespace

void writeOutput(const std::vector<std::string>& ruleLines, const Catalog& catalog, const CellPool& cells,
                 WorkerPool& workers, OutputFile& output, const std::vector<Relation*>& only) {
    if (only.empty()) output.write(ruleSection(ruleLines));
    // An empty `only` stands for the whole catalog, so an empty list cannot be used to ask for no
    // relations.
    const std::vector<Relation*>& order = only.empty() ? catalog.outputOrder() : only;
    writeRelations(std::vector<const Relation*>(order.begin(), order.end()), Layout{}, cells, workers, output);
}

void writeDataFile(const Relation& relation, DataFormat format, const CsvStyle& style, const CellPool& cells,
                   WorkerPool& workers, OutputFile& output) {
    // `style` counts for CSV alone: a TSV file gets no mark from it and ends its lines with a
    // plain line feed, whatever the style says.
    const bool mark = format == DataFormat::Csv && style.byteOrderMark;
    if (mark) output.write("\xEF\xBB\xBF", 3);
    const Layout layout{format, format == DataFormat::Csv && style.crlf ? "\r\n" : "\n"};
    // A file whose first value begins with the bytes of a byte order mark
    // would lose them when read back, where they are taken for the mark:
    // a mark before them keeps them.
    bool first = !mark;
    writeRelations({&relation}, layout, cells, workers, [&](const std::string& text) {
        // An empty piece leaves `first` set, so the test falls on the first bytes that really go
        // to the file. When a mark was written above, `first` starts out false and nothing is
        // added here.
        if (first && !text.empty()) {
            if (text.starts_with("\xEF\xBB\xBF")) output.write("\xEF\xBB\xBF", 3);
            first = false;
        }
        output.write(text);
    });
}

Status checkTextOutput(const std::vector<const Relation*>& relations, const CellPool& cells) {
    // The strings that cannot be written, by id; most runs have none, and
    // then no row is looked at.
    std::vector<std::uint8_t> bad;
    bool any = false;
    // Ids from numberEnd() on are strings; the numbers sit below it and are skipped.
    for (CellId id = cells.numberEnd(); id < cells.size(); ++id) {
        if (textHolds(cells.cell(id).text)) continue;
        // Sized by the whole pool, numbers included, so that the row loop below can index it with
        // a cell id as it stands.
        if (bad.empty()) bad.resize(cells.size());
        bad[id] = 1;
        any = true;
    }
    const char* const advice =
        "; the text format has no escape for it: write the relations to files with -D DIR "
        "(CSV quotes such values)";
    for (const Relation* relation : relations) {
        // Column names are not taken from the pool's flags, so they are tested even when no string
        // is bad.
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
            // A run is one flat array, row after row: 3 rows of 2 columns are 6 ids, and i = 5 is
            // the last row's second value. A bad string in the pool fails nothing unless a
            // relation given here holds it.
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
            // The arity matters because an empty string alone in its row is refused, while beside
            // other columns it is not. The first value refused ends the search.
            if (const std::string why = tsvCannotHold(text, arity == 1); !why.empty())
                return Status::failure("relation " + quoted(relation.name()) + " holds the string " + quoted(text) +
                                       ", which TSV cannot hold: " + why +
                                       "; write CSV (--output-format csv), "
                                       "which quotes it");
        }
    }
    return Status::success();
}
