// Database: one run from input to output, told as its steps: load() reads the
// input (InputLoader) and the data files (DataFileLoader) and checks the
// rules (ProgramCheck); evaluate() puts the
// values in order (ValueOrder), plans the program (ProgramPlan), runs it to
// its fixpoint (Evaluator) and puts every relation's rows in output order;
// write() writes the rules and the relations (OutputWriter), and
// writeDataFiles() relations one per file.
//
// A run is load(), then, when load() found no error, evaluate() and write().
// The caller prints the diagnostics between load() and evaluate(), so that
// warnings come before a long evaluation. The Database owns the rules, the
// relations (its Catalog), the values (its CellPool) and the worker threads;
// the LineReader and the OutputFile belong to the caller and are only used
// during the call that receives them. Every call is for the thread that made
// the Database; the work inside is shared out over its WorkerPool.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/DataFileLoader.h"
#include "app/Diagnostics.h"
#include "app/LineReader.h"
#include "app/Options.h"
#include "app/OutputFile.h"
#include "base/WorkerPool.h"
#include "dist/Comm.h"
#include "relational/Catalog.h"
#include "rules/EvaluationWatch.h"
#include "rules/Rule.h"
#include "values/CellPool.h"

class Insight;

class Database {
public:
    // A run that uses `workers` threads (at least one) where work can be shared.
    explicit Database(unsigned workers = 1) : pool_(workers) {}
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Reads the whole input, then the data files that `dataFiles` names (its
    // factsDir, loads and header; null: none), and checks the rules. Problems
    // are collected in diagnostics(), under the policy set there before;
    // returns whether there was no error (warnings aside, unless the policy
    // makes them errors).
    bool load(LineReader& input, const Options* dataFiles = nullptr);

    // The steps of load(), for a caller that acts between them (main checks
    // every file the run reads and writes once it knows them, before any
    // data file is read). readInput() reads the whole input; false when it
    // could not be read. planDataFiles() finds the data files that
    // `options` asks for. loadData() loads them and checks the rules, as
    // load() does.
    bool readInput(LineReader& input);
    DataFilePlan planDataFiles(const Options& options);
    bool loadData(const DataFilePlan& files);
    // On several ranks, after the steps of loading, whatever they found:
    // whether every rank read the same bytes from the input (named
    // `inputName`) and from each data file (SameInput.h). Collective.
    Status sameInputOnEveryRank(const std::string& inputName);
    // After readInput(): the name of every relation the run will hold, those
    // that blocks, `files` or rule heads give, each once.
    std::vector<std::string> relationNames(const DataFilePlan& files) const;
    // After readInput(), before loadData(): the relations rule heads name.
    std::vector<std::string> derivedNames() const;
    // The file that writeDataFiles() writes relation `name` to.
    static std::string dataFilePath(const std::string& dir, const std::string& name, DataFormat format);

    // Whether a relation of that name exists (after load()).
    bool hasRelation(const std::string& name) const { return catalog_.find(name) != nullptr; }

    // Applies the rules until nothing new is derived. Only after a load()
    // that returned true. Fails only on several ranks, when speaking to the
    // others does (Comm.h); the Database is then only fit to be destroyed.
    Status evaluate();

    // Whether write() can write every relation, or those named in `only`,
    // so that they read back the same (checkTextOutput); after evaluate().
    Status checkTextOutput(const std::vector<std::string>& only = {}) const;
    // Writes the rule lines and every relation, rows in value order; with
    // `only` (names of relations that exist), only those relations. On
    // several ranks every rank calls it: each writes its part of the file
    // that rank 0's `output` prepares, at its place, when every rank can
    // reach that file and `merged` is false (and gatherToRoot() did not
    // run); else rank 0 writes it all. A
    // failure means the output must be abandoned; else rank 0 commits it.
    Status write(OutputFile& output, const std::vector<std::string>& only = {}, bool merged = false);
    // Whether writeDataFiles() can write the relations named in `names`
    // (which must exist; none: nothing to check) in `format`: each name must
    // be a file name, and TSV must hold every value; after evaluate().
    Status checkDataFiles(const std::vector<std::string>& names, DataFormat format) const;
    // Writes the relations named in `names` to DIR/NAME.csv or DIR/NAME.tsv,
    // each replaced atomically in turn, after a checkDataFiles() that
    // succeeded. A failure to write one file stops it there, with the files
    // before it written.
    Status writeDataFiles(const std::string& dir, const std::vector<std::string>& names, DataFormat format);

    // The threads the run shares its work over; fewer than asked for when
    // some could not be started.
    const WorkerPool& workers() const { return pool_; }

    Diagnostics& diagnostics() { return diagnostics_; }
    const Diagnostics& diagnostics() const { return diagnostics_; }
    // What evaluate() found (derivations dropped for their arithmetic),
    // under the same policy; printed after evaluation.
    const Diagnostics& evaluationDiagnostics() const { return late_; }

    // Reports phases, progress, statistics and the rounds of rows to insight
    // (borrowed; null: to nobody).
    void watch(Insight* insight) { insight_ = insight; }
    // Tells watch (borrowed; null: nobody) of evaluation's rounds when no
    // Insight is watching; a watch may end evaluate() early by throwing from
    // roundStarting(), between rounds, and the Database is then only fit to
    // be destroyed. The fuzzing harness bounds endless programs this way.
    void watchEvaluation(EvaluationWatch* watch) { evaluationWatch_ = watch; }

    // Makes the run one rank of comm's (borrowed, outliving the Database),
    // before load(). Every rank loads the same input and makes the same
    // calls; evaluate() then splits the relations that Placement.h allows
    // over the ranks (none when `explaining`, which must be the same on
    // every rank: explanations need every row on the rank that prints them).
    void distribute(Comm& comm, bool explaining) {
        comm_ = &comm;
        explainingSomewhere_ = explaining;
    }
    // After evaluate(), on several ranks: moves every row of the relations
    // split over the ranks to rank 0, for writeDataFiles(). Collective;
    // fails as the Comm does.
    Status gatherToRoot();

private:
    std::vector<Rule> rules_;
    std::vector<std::string> ruleLines_;  // the rule section as written: rules and comment lines
    std::vector<SourceRule> sourceRules_;
    std::vector<FileChecksum> checksums_;  // on several ranks: of every file read, the input first  // between
                                           // readInput() and loadData(): the rule lines to check
    Catalog catalog_;
    WorkerPool pool_;
    CellPool cellPool_;
    Diagnostics diagnostics_;
    Diagnostics late_;
    Insight* insight_ = nullptr;
    EvaluationWatch* evaluationWatch_ = nullptr;
    std::vector<const Relation*> toWrite(const std::vector<std::string>& only) const;

    std::map<std::string, CsvStyle> csvStyles_;  // of relations loaded from CSV files

    Comm* comm_ = nullptr;  // null: one process
    bool explainingSomewhere_ = false;
    bool gathered_ = false;               // gatherToRoot() ran
    std::vector<const Relation*> split_;  // relations whose rows are split over the ranks
};
