// DataFileLoader: loads relations from CSV and TSV files (DelimitedFields.h),
// next to the blocks of the input file: the files named by --load, then, with
// -F DIR, every relation that a rule names (in its body or its head) and
// neither a block nor --load loads, from DIR/NAME.csv, DIR/NAME.tsv or
// DIR/NAME.facts, each optionally gzip-compressed (.gz). Two candidates for
// one name are an error, and so is none for a relation that a rule reads and
// nothing else provides (an empty file says it is meant to be empty).
//
// A file's rows join its relation as if they stood in one more block of it:
// a relation that blocks load keeps their columns and gets the file's rows
// too. The first record is a header row when the file's own choice or
// --header says so; auto decides for CSV where it can tell (the first row
// holds no number and the second a number below a text, or the first is all
// names and the second not), and otherwise reads the first row as data with
// a header-row warning. The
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
#include "dist/SameInput.h"
#include "relational/Catalog.h"
#include "rules/ProgramCheck.h"
#include "values/CellPool.h"

class Insight;

// How the rules use a relation: the width they give it (a head's argument
// count, else the most arguments of a body atom) and where.
struct RuleUse {
    std::size_t width = 0;
    std::size_t line = 0;
    bool head = false;
    bool read = false;  // a body atom names it
};

// Relation names in the order the rules first name them, with their use.
struct RuleUses {
    std::vector<std::string> order;
    std::map<std::string, RuleUse> byName;
};

// Whether a relation's name can name a file in a directory, as -F finds
// DIR/NAME.csv and -D writes it.
bool isFileName(const std::string& name);

// One data file to load.
struct DataSource {
    std::string relation;
    std::string path;
    DataFormat format = DataFormat::Csv;
    bool gzip = false;
    HeaderRow header = HeaderRow::Auto;  // the file's own, else --header's
};

// The data files of a run, found before any of them is read.
struct DataFilePlan {
    RuleUses uses;
    std::vector<DataSource> sources;  // in the order they load: --load's, then -F's
    // Relations meant to come from a file that is not there or cannot be
    // used (a candidate that is no file, two candidates, a directory it
    // cannot read, no file at all; each an error): made empty when loading,
    // so the rules that read them get no other word.
    std::vector<std::string> unusable;
};

// What `options` asks for (factsDir, loads), for the input's rule lines
// `rules` and the relations `catalog`'s blocks load. A -F directory that
// cannot be read, and a relation with two files there, are problems for
// `diagnostics`.
DataFilePlan planDataFiles(const Options& options, const std::vector<SourceRule>& rules, const Catalog& catalog,
                           CellPool& cells, Diagnostics& diagnostics);

// Loads the files of `plan` into the catalog, each with the header rule the
// plan gives it.
// The conventions of the first CSV file of each relation go to `styles`, so
// that writing the relation as CSV gives the file back as it was. With
// `checksums`, each file's bytes and checksum are added to it. A relation
// whose file failed to load (an error in `diagnostics`) is still made, empty,
// so that the rules that read it get no word beside the error.
void loadDataFiles(const DataFilePlan& plan, Catalog& catalog, WorkerPool& workers, CellPool& cells,
                   Diagnostics& diagnostics, Insight* insight, std::map<std::string, CsvStyle>& styles,
                   std::vector<FileChecksum>* checksums = nullptr);
