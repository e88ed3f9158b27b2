// OutputWriter: writes a finished run in the input's layout: the rule lines,
// an empty line, then every relation in the catalog's output order, each a
// header, its rows in value order and an empty line; and writes one
// relation as a CSV or TSV file (DelimitedFields.h).
//
// The relations are cut into chunks of about the same amount of text; any
// worker formats a chunk it claimed, and the chunks reach the output file in
// order (OrderedChunks.h). The relations must be finished (Relation::finish),
// so that their rows are runs in output order. Borrows everything for the
// call; called from the thread that owns the run.
#pragma once

#include <vector>

#include "app/OutputFile.h"
#include "app/SharedOutput.h"
#include "base/WorkerPool.h"
#include "dist/Comm.h"
#include "relational/Catalog.h"
#include "rules/Rule.h"
#include "values/CellPool.h"
#include "values/DelimitedFields.h"

// A run on several ranks: its Comm, and the relations whose rows are split
// over the ranks (each rank's share in value order).
struct SplitOutput {
    Comm* comm = nullptr;
    std::vector<const Relation*> split;
};

// Writes the rule section's lines (rules and comments, as written), an empty
// line, then every relation. With `only` (relations of the catalog, from
// --print), only those relations are written, in that order, and no rules.
// With `ranks`, every rank calls it: rank 0 writes `output`, merging each
// split relation's rows from every rank as they come in chunks (so no rank
// holds more than its own share); the others only send theirs.
void writeOutput(const std::vector<std::string>& ruleLines, const Catalog& catalog, const CellPool& cells,
                 WorkerPool& workers, OutputFile& output, const std::vector<Relation*>& only = {},
                 const SplitOutput* ranks = nullptr);

// The same on several ranks that reach one file (SharedOutput.h): every rank
// writes its part at its place, in parallel. Each relation's rows are cut
// into one range a rank, a split relation's at split points sampled from
// every rank's share (each rank merges the rows of its range from every
// rank, chunk by chunk); from the length of every range every rank knows
// where each goes. Rank 0 writes the rule section, the headers and the
// blank lines. Collective; fails when a rank's text came out longer or
// shorter than planned (the output must then be abandoned).
Status writeOutputOnShared(const std::vector<std::string>& ruleLines, const Catalog& catalog, const CellPool& cells,
                           SharedOutput& part, const SplitOutput& ranks, const std::vector<Relation*>& only = {});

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
