// InputLoader: reads an input file into a run: the rule lines up to the first
// empty line, as written (a line beginning with "//" among them is a comment,
// kept for the output and not a rule), then the relation blocks. A block is a header
// (an atom naming the relation and its columns) and data lines up to the next
// empty line; the data lines go to the BlockLoader, which reads them on every
// worker. A header that names a relation again adds the block's rows to it
// (the columns take the new names); one with another column count is an
// error, and its rows are skipped.
//
// Problems go to the diagnostics; a failure to read the input is one of them
// (with the line it happened at, when there is one). Borrows everything it is
// given for the call; for the thread that owns the run.
#pragma once

#include <string>
#include <vector>

#include <vector>

#include "app/Diagnostics.h"
#include "app/LineReader.h"
#include "base/WorkerPool.h"
#include "relational/Catalog.h"
#include "rules/ProgramCheck.h"
#include "values/CellPool.h"

class Insight;

// The rule section of an input: its rules, and every line of it as written
// (the rules and the comment lines, which begin with "//"), for the output.
struct RuleSection {
    std::vector<SourceRule> rules;
    std::vector<std::string> lines;
};

// Everything the input holds for the run: the rule section is returned, the
// relations and their rows go to the catalog and the cell pool.
RuleSection loadInput(LineReader& input, Catalog& catalog, WorkerPool& workers, CellPool& cells,
                      Diagnostics& diagnostics, Insight* insight);
