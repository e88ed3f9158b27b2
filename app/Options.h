// Options: the command line of one run, read the GNU way (getopt_long):
// options may stand before or after the two paths, "--" ends them, and a
// third path is refused (a data file named after INPUT would otherwise be
// taken for OUTPUT, or passed over).
//
// parseOptions() reads and checks the words, and checkOptions() the options
// against one another; what each option does is up to the parts of the
// program that receive the Options. Neither opens or reads a file: the checks
// that need the file system (files read and written, OUTPUT, -D's directory)
// are main's. Plain data and plain functions, for one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Status.h"
#include "values/DelimitedFields.h"

// Whether the first row of a CSV or TSV file names its columns.
enum class HeaderRow : std::uint8_t { Auto, Yes, No };

// A relation to load from a CSV or TSV file
// (--load NAME=FILE[:csv|:tsv][:header|:noheader]).
struct FileLoad {
    std::string relation;
    std::string path;
    DataFormat format = DataFormat::Csv;
    std::optional<HeaderRow> header;  // the file's own choice; none: --header's
};

struct Options {
    std::string input;   // "-" is standard input
    std::string output;  // "-" is standard output; empty: none (only with outputDir)
    // --overwrite: OUTPUT may be a file named or filled like a data file.
    bool overwrite = false;

    // Data files: relations that rules read and no block loads, from files
    // in factsDir; and the relations named by --load, from their files.
    std::string factsDir;
    std::vector<FileLoad> loads;
    HeaderRow header = HeaderRow::Auto;

    // Relations written one per file into outputDir: those rules derive,
    // those named (--write NAME), or every one (--write all).
    std::string outputDir;
    std::vector<std::string> writeOnly;
    bool writeAll = false;
    DataFormat outputFormat = DataFormat::Csv;

    // Diagnostics: each -W word in order ("error", "none", "no-NAME", "NAME").
    std::vector<std::string> warnings;
    bool quiet = false;  // no progress and no warnings

    // Seeing inside a run.
    bool progress = false;             // progress lines even when stderr is not a terminal
    bool stats = false;                // --stats: the readable report at the end, to stderr
    std::string statsFile;             // --stats=FILE: the report as JSON to FILE (empty: none); both may be given
    std::vector<std::string> explain;  // atoms whose rows to explain
    bool explainJson = false;

    // --print NAME...: OUTPUT gets only these relations, in this order, without the rules.
    std::vector<std::string> print;

    unsigned jobs = 0;  // threads; 0 means one per core the process may use

    // Under mpirun: OUTPUT written by rank 0 alone, merging every rank's rows,
    // rather than by every rank at its offsets in the shared file.
    bool mergeOutput = false;

    // What the command line asks for: a run, or only a text to print.
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
};

// The format a data file's name tells ("x.csv", "x.tsv.gz", "x.facts"), and
// whether it is gzip-compressed; false when the name tells no format.
bool formatOfName(const std::string& path, DataFormat& format, bool& gzip);

// Reads argv into options. A failure is a command-line error: its message
// (empty when the usage line says it all) is printed to stderr after
// "deduce: ", with the usage line, and the caller exits with status 2.
Status parseOptions(int argc, char** argv, Options& options);

// After parseOptions() succeeded, before anything is opened or read: the
// options that cannot go together. --explain prints to standard output and
// --stats=- writes there, so OUTPUT cannot lead there; `outputIsStdout`
// says whether it does, as the caller finds it (namesStandardOutput(),
// OutputFile.h: "-", or a path to the file open as standard output). A
// failure is a command-line error, reported as parseOptions()'s are.
Status checkOptions(const Options& options, bool outputIsStdout);

// The text of --help.
const char* helpText();
