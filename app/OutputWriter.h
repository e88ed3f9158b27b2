// OutputWriter: writes a finished run in the input's layout: the rule lines,
// an empty line, then every relation in the catalog's output order, each a
// header, its rows in value order and an empty line.
//
// The relations are cut into chunks of about the same amount of text; any
// worker formats a chunk it claimed, and the chunks reach the output file in
// order (OrderedChunks.h). The relations must be finished (Relation::finish),
// so that their rows are runs in output order. Borrows everything for the
// call; called from the thread that owns the run.
#pragma once

#include <vector>

#include "app/OutputFile.h"
#include "base/WorkerPool.h"
#include "relational/Catalog.h"
#include "rules/Rule.h"
#include "values/CellPool.h"

// With `only` (relations of the catalog, from --print), only those
// relations are written, in that order, and no rules.
void writeOutput(const std::vector<Rule>& rules, const Catalog& catalog, const CellPool& cells, WorkerPool& workers,
                 OutputFile& output, const std::vector<Relation*>& only = {});
