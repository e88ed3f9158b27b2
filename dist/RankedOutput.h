// RankedOutput: OUTPUT of a run over several ranks, and the gathering of
// every row to rank 0 for the data files. Each rank holds its share of the
// split relations (in value order) and all of every other relation.
//
// When every rank can reach the file rank 0 prepares (a shared file system,
// or rank 0's descriptor on its machine: SharedOutput.h), every rank writes
// its part of it at its place: each relation's rows are cut into one range
// a rank, a split relation's at split points sampled from every rank's
// share (each rank merges the rows of its range from every rank, chunk by
// chunk); from the length of every range every rank knows where each goes,
// and rank 0 writes the rule section, the headers and the blank lines.
// Otherwise (or asked to merge) rank 0 writes it all, merging each split
// relation's rows from every rank as they come in chunks, so that no rank
// holds more than its own share.
//
// Every call is collective: every rank makes it with the same arguments
// (rank 0's OutputFile is the one that is written), and fails as the Comm
// does, besides its own failures. Borrows everything for
// the call; for the thread that owns the run.
#pragma once

#include <string>
#include <vector>

#include "app/OutputFile.h"
#include "base/Status.h"
#include "base/WorkerPool.h"
#include "dist/Comm.h"
#include "relational/Catalog.h"
#include "values/CellPool.h"

// A run on several ranks: its Comm, and the relations whose rows are split
// over the ranks (each rank's share in value order).
struct SplitOutput {
    Comm* comm = nullptr;
    std::vector<const Relation*> split;
};

// Writes the rule section's lines, an empty line, then every relation (with
// `only`, relations from --print: those alone, in that order, and no
// rules), as one process would write them. With `merged`, rank 0 writes it
// all. A failure means the output must be abandoned; else rank 0 commits it.
Status writeRankedOutput(const std::vector<std::string>& ruleLines, const Catalog& catalog, const CellPool& cells,
                         WorkerPool& workers, OutputFile& output, const std::vector<Relation*>& only,
                         const SplitOutput& ranks, bool merged);

// Moves every row of the split relations to rank 0, which then holds them
// whole (the others none).
Status gatherToRoot(Catalog& catalog, WorkerPool& workers, const SplitOutput& ranks);
