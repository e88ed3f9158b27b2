// DataFileLoader: loads relations from CSV and TSV files (DelimitedFields.h),
// next to the blocks of the input file: the files named by --load, then, with
// -F DIR, every relation that a rule reads and neither a block nor --load
// loads, from DIR/NAME.csv, DIR/NAME.tsv or DIR/NAME.facts, each optionally
// gzip-compressed (.gz). Two candidates for one name are an error.
//
// A file's rows join its relation as if they stood in one more block of it:
// a relation that blocks load keeps their columns and gets the file's rows
// too. The first record is a header row when --header says so (auto: a CSV
// file whose first row is all names and whose second row is not). The
// column count comes from the header row, else from the relation's blocks,
// else from its use in the rules, else from the first row; a disagreement is
// an error that says which. Records are read by the BlockLoader, on every
// worker.
//
// Problems go to the diagnostics, under each file's name (a file that cannot
// be opened or read is one of them). Borrows everything for the call; for the
// thread that owns the run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/Diagnostics.h"
#include "app/Options.h"
#include "base/WorkerPool.h"
#include "relational/Catalog.h"
#include "rules/ProgramCheck.h"
#include "values/CellPool.h"

class Insight;

// Loads what `options` asks for (factsDir, loads, header) into the catalog;
// `rules` are the input's rule lines, which say what the rules read. The
// conventions of the first CSV file of each relation go to `styles`, so
// that writing the relation as CSV gives the file back as it was.
void loadDataFiles(const Options& options, const std::vector<SourceRule>& rules, Catalog& catalog, WorkerPool& workers,
                   CellPool& cells, Diagnostics& diagnostics, Insight* insight,
                   std::map<std::string, CsvStyle>& styles);
