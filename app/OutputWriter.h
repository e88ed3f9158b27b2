// OutputWriter: writes a finished run in the input's layout: the rule lines,
// an empty line, then every relation in the catalog's output order, each a
// header, its rows in value order and an empty line; and writes one
// relation as a CSV or TSV file (DelimitedFields.h).
//
// The relations are cut into chunks of about the same amount of text; any
// worker formats a chunk it claimed, and the chunks reach the output file in
// order (TextLayout.h). The relations must be finished (Relation::finish),
// so that their rows are runs in output order. Borrows everything for the
// call; called from the thread that owns the run.
#pragma once

#include <vector>

#include "app/OutputFile.h"
#include "base/WorkerPool.h"
#include "relational/Catalog.h"
#include "rules/Rule.h"
#include "values/CellPool.h"
#include "values/DelimitedFields.h"

// Writes the rule section's lines (rules and comments, as written), an empty
// line, then every relation. With `only` (relations of the catalog, from
// --print), only those relations are written, in that order, and no rules.
// One process's output; a run over several ranks writes through
// dist/RankedOutput.h.
void writeOutput(const std::vector<std::string>& ruleLines, const Catalog& catalog, const CellPool& cells,
                 WorkerPool& workers, OutputFile& output, const std::vector<Relation*>& only = {});

// Whether writeOutput() would write what reads back as the same relations
// (those given):
// fails, naming the relation and the value, when a string holds a comma or a
// line feed (or a column name a comma, a ")" or a line feed), which the
// input's format has no escape for. Rows only need looking at when such a
// string exists at all.
Status checkTextOutput(const std::vector<const Relation*>& relations, const CellPool& cells);

// Writes one relation as a CSV file (a header row of its column names, then
// its rows in value order, quoted where a value needs it; with the byte
// order mark and line ends of `style`) or a TSV file (its rows only, escaped
// where a value needs it), formatted on every worker like writeOutput().
void writeDataFile(const Relation& relation, DataFormat format, const CsvStyle& style, const CellPool& cells,
                   WorkerPool& workers, OutputFile& output);

// Whether TSV can hold every string of the relation so that it reads back
// as the same string: fails, naming the relation and the value, when a
// string reads as a number or is the empty string of a one-column row.
Status checkTsvOutput(const Relation& relation, const CellPool& cells);
