/*
 * Turns the command line into an Options value and holds the help text. parseOptions() walks the
 * words with getopt_long(), checks each value as it comes and collects the paths, then tests what
 * only the whole line can show, such as a missing OUTPUT or --write without -D. checkOptions() is
 * a second step, for conflicts that depend on whether OUTPUT turns out to be standard output. The
 * first problem found ends either step with a failed Status whose message is ready to show. A new
 * long option needs an entry in kLong, a case in the switch and a line in helpText().
 */
#include "app/Options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/Diagnostics.h"

namespace {

// Numbers for options without a short letter. They start at 256, above every character code, so
// they cannot collide with the letters getopt_long() returns. kQuiet must stay the smallest: the
// default case of parseOptions() takes any optopt from kQuiet upwards for a long option.
enum LongOnly {
    kQuiet = 256,
    kProgress,
    kStats,
    kExplain,
    kExplainFormat,
    kHelp,
    kVersion,
    kLoad,
    kHeader,
    kWrite,
    kOutputFormat,
    kPrint,
    kMergeOutput,
    kOverwrite
};

// With a null flag, getopt_long() returns the last field of the matching entry, so --jobs and -j
// arrive at the same case. The all-zero entry marks the end of the table and must stay last. Long
// names may be abbreviated as long as they are unambiguous, so a new name can turn a shortening
// that worked before into an error.
const option kLong[] = {
    {"jobs", required_argument, nullptr, 'j'},
    {"facts", required_argument, nullptr, 'F'},
    {"load", required_argument, nullptr, kLoad},
    {"header", required_argument, nullptr, kHeader},
    {"output-dir", required_argument, nullptr, 'D'},
    {"write", required_argument, nullptr, kWrite},
    {"output-format", required_argument, nullptr, kOutputFormat},
    {"quiet", no_argument, nullptr, kQuiet},
    {"progress", no_argument, nullptr, kProgress},
    {"stats", optional_argument, nullptr, kStats},
    {"explain", required_argument, nullptr, kExplain},
    {"explain-format", required_argument, nullptr, kExplainFormat},
    {"print", required_argument, nullptr, kPrint},
    {"merge-output", no_argument, nullptr, kMergeOutput},
    {"overwrite", no_argument, nullptr, kOverwrite},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Accepts whole numbers from 1 to 4096 and leaves out untouched otherwise.
bool readCount(const char* text, unsigned& out) {
    // strtoul() would skip leading blanks and accept a sign, turning "-1" into a huge value, so
    // the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // "4x" stops at the x and fails on *end; a number too large for unsigned long sets errno,
    // which is why errno is cleared before the call.
    if (errno != 0 || *end != '\0' || value == 0 || value > 4096) return false;
    out = static_cast<unsigned>(value);
    return true;
}

// A relation name given on the command line: one that a header or a rule
// could name.
Status checkRelationName(const std::string& name, const std::string& option) {
    if (name.empty()) return Status::failure(option + ": the relation name is empty");
    // Spaces, dots and other characters pass; only those listed here are refused. The option
    // parameter serves just to begin the message.
    if (name.find_first_of("(),'\n\r") != std::string::npos)
        return Status::failure(option + ": \"" + name +
                               "\" is not a relation name (it holds one of ( ) , ' or a line break)");
    return Status::success();
}

// Splits NAME=FILE with its optional suffixes. For "edge=a.csv:tsv:header" the relation is edge,
// :header sets the header choice, :tsv sets the format, and the path left is a.csv, read as TSV
// despite its ending. On failure load may be partly filled; the caller then drops it.
Status readLoad(const std::string& text, FileLoad& load) {
    // The first equals sign separates, so a file name may contain more of them but a relation name
    // given here cannot.
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos)
        return Status::failure("--load '" + text + "': expected NAME=FILE, e.g. --load edge=edges.csv");
    load.relation = text.substr(0, equals);
    if (Status status = checkRelationName(load.relation, "--load"); !status.ok()) return status;
    // Suffixes come off a view, the header choice last given: FILE:csv:header.
    std::string_view path = std::string_view(text).substr(equals + 1);
    // At most one header suffix comes off, and only from the very end. For "FILE:header:csv"
    // neither matches here, so just :csv is removed below and the path stays "FILE:header". The
    // leading colon keeps the two apart: ":noheader" does not end with ":header".
    for (const auto& [suffix, header] :
         {std::pair<std::string_view, HeaderRow>{":header", HeaderRow::Yes}, {":noheader", HeaderRow::No}})
        if (path.ends_with(suffix)) {
            load.header = header;
            path.remove_suffix(suffix.size());
            break;
        }
    const bool formatGiven = path.ends_with(":csv") || path.ends_with(":tsv");
    if (formatGiven) {
        load.format = path.ends_with(":csv") ? DataFormat::Csv : DataFormat::Tsv;
        // Both format suffixes are four characters long.
        path.remove_suffix(4);
    }
    load.path.assign(path);
    bool gzip = false;
    // A format given by suffix wins, and the file name is then not consulted. The gzip flag only
    // fills the parameter; nothing about compression is stored in load.
    if (!formatGiven && !formatOfName(load.path, load.format, gzip)) {
        return Status::failure("--load '" + text +
                               "': the file name does not tell its format (.csv, .tsv or .facts, each optionally "
                               ".gz); add :csv or :tsv");
    }
    // An empty name gets this far only with a format suffix, as in "edge=:csv"; a bare "edge=" has
    // already failed above because an empty name has no known ending.
    if (load.path.empty()) return Status::failure("--load '" + text + "': the file name is empty");
    return Status::success();
}

}  // namespace

// Tells the format from the ending, looking beneath a final .gz: "a.csv.gz" gives CSV with gzip
// true. When it returns false, format keeps its value but gzip is still set, as for "a.gz". The
// comparison is case-sensitive, so "a.CSV" is not recognized.
bool formatOfName(const std::string& path, DataFormat& format, bool& gzip) {
    std::string_view name = path;
    gzip = name.ends_with(".gz");
    if (gzip) name.remove_suffix(3);
    if (name.ends_with(".csv")) {
        format = DataFormat::Csv;
        return true;
    }
    if (name.ends_with(".tsv") || name.ends_with(".facts")) {
        format = DataFormat::Tsv;
        return true;
    }
    return false;
}

// Returns at the first problem, when options may already hold the values of earlier words, so they
// are complete only on success. For most options that take a single value, a repeated one replaces
// the earlier value; -F and -D refuse a second, and the list options collect them all.
Status parseOptions(int argc, char** argv, Options& options) {
    opterr = 0;  // messages are worded here, with the program's own prefix
    // getopt keeps its position in globals; this starts it at the first word after the program
    // name.
    optind = 1;
    std::vector<std::string> paths;
    for (;;) {
        int index = -1;
        // The leading "-" makes getopt_long() return each path as code 1 in its place instead of
        // moving paths to the end. The ":" after it makes a missing argument come back as ':'
        // rather than '?', so the two errors can be worded differently.
        const int c = getopt_long(argc, argv, "-:hj:W:F:D:", kLong, &index);
        if (c == -1) break;
        switch (c) {
            case 1:  // a path, in order with the options
                paths.emplace_back(optarg);
                break;
            case 'j':
                if (!readCount(optarg, options.jobs)) {
                    return Status::failure("invalid number of jobs '" + std::string(optarg) +
                                           "' (a whole number from 1 to 4096)");
                }
                break;
            case 'W': {
                // A fresh policy serves only to test the text, so a bad name fails here; what is
                // kept is the text itself, in the order given.
                WarningPolicy check;
                if (Status status = check.apply(optarg); !status.ok()) return status;
                options.warnings.emplace_back(optarg);
                break;
            }
            case 'F':
                // A non-empty factsDir doubles as the mark that the option was seen. That is why
                // the empty name is refused below: stored, it would look like no -F at all.
                if (!options.factsDir.empty()) return Status::failure("-F/--facts may be given once");
                options.factsDir = optarg;
                if (options.factsDir.empty()) return Status::failure("-F/--facts: the directory name is empty");
                break;
            case kLoad: {
                FileLoad load;
                if (Status status = readLoad(optarg, load); !status.ok()) return status;
                options.loads.push_back(std::move(load));
                break;
            }
            // Sets the choice for the run as a whole; a :header or :noheader suffix is stored in
            // its own FileLoad instead.
            case kHeader:
                if (std::strcmp(optarg, "auto") == 0)
                    options.header = HeaderRow::Auto;
                else if (std::strcmp(optarg, "yes") == 0)
                    options.header = HeaderRow::Yes;
                else if (std::strcmp(optarg, "no") == 0)
                    options.header = HeaderRow::No;
                else
                    return Status::failure("invalid --header '" + std::string(optarg) + "' (yes, no or auto)");
                break;
            case 'D':
                // As with -F, the stored name marks the option as given, and the checks after the
                // loop also read an empty outputDir as no -D.
                if (!options.outputDir.empty()) return Status::failure("-D/--output-dir may be given once");
                options.outputDir = optarg;
                if (options.outputDir.empty()) return Status::failure("-D/--output-dir: the directory name is empty");
                break;
            case kWrite:
                // Taken before the name check, so "all" always means every relation, even if one
                // of them has that name.
                if (std::strcmp(optarg, "all") == 0) {
                    options.writeAll = true;
                    break;
                }
                if (Status status = checkRelationName(optarg, "--write"); !status.ok()) return status;
                options.writeOnly.emplace_back(optarg);
                break;
            case kOutputFormat:
                if (std::strcmp(optarg, "csv") == 0)
                    options.outputFormat = DataFormat::Csv;
                else if (std::strcmp(optarg, "tsv") == 0)
                    options.outputFormat = DataFormat::Tsv;
                else
                    return Status::failure("invalid --output-format '" + std::string(optarg) + "' (csv or tsv)");
                break;
            case kQuiet: options.quiet = true; break;
            case kProgress: options.progress = true; break;
            case kMergeOutput: options.mergeOutput = true; break;
            case kOverwrite: options.overwrite = true; break;
            // The argument is optional, so getopt_long() takes it only after an equals sign: in
            // "--stats run.json" the file name is a path of its own. A null optarg means plain
            // --stats, an empty one means "--stats=" with nothing after it.
            case kStats:
                // --stats and --stats=FILE are two reports; both may be asked for.
                if (optarg == nullptr) {
                    options.stats = true;
                    break;
                }
                if (*optarg == '\0') return Status::failure("--stats= needs a file name");
                options.statsFile = optarg;
                break;
            case kPrint:
                if (*optarg == '\0') return Status::failure("--print needs a relation name");
                options.print.emplace_back(optarg);
                break;
            // The atom is kept as text; its syntax is not checked here.
            case kExplain: options.explain.emplace_back(optarg); break;
            case kExplainFormat:
                if (std::strcmp(optarg, "json") == 0) {
                    options.explainJson = true;
                } else if (std::strcmp(optarg, "text") == 0) {
                    options.explainJson = false;
                } else {
                    return Status::failure("invalid --explain-format '" + std::string(optarg) + "' (text or json)");
                }
                break;
            case 'h':
            // Help and version return at once, skipping the path checks below, so they work
            // without INPUT. An error in an earlier word is still reported first, and later words
            // are not looked at.
            case kHelp: options.action = Options::Action::Help; return Status::success();
            case kVersion: options.action = Options::Action::Version; return Status::success();
            // An argument can be missing only when the command line ends, so the last word
            // consumed is the option itself.
            case ':': return Status::failure("option '" + std::string(argv[optind - 1]) + "' requires an argument");
            default: {
                // Meant for long options only. Within a cluster of short letters getopt has not
                // yet moved past the word, so this may be the one before it; the message for a
                // short option therefore uses optopt.
                const std::string word = argv[optind - 1];
                // A long option given an argument it does not take reports
                // its own number, which is no character.
                if (optopt >= kQuiet)
                    return Status::failure("option '" + word.substr(0, word.find('=')) + "' takes no argument");
                // For "-x" optopt is the letter x. For an unknown or ambiguous long name it is 0,
                // and the whole word is quoted instead.
                if (optopt != 0)
                    return Status::failure("invalid option -- '" + std::string(1, static_cast<char>(optopt)) + "'");
                return Status::failure("unrecognized option '" + word + "'");
            }
        }
    }
    // After "--" getopt stops; the rest are paths.
    for (int i = optind; i < argc; ++i) paths.emplace_back(argv[i]);
    // With -D the relations have a place to go, and OUTPUT may be left out.
    if (paths.empty())
        return Status::failure(
            "missing INPUT and OUTPUT: the file to read rules and relations from, and the file "
            "to write the result to ('-' for standard input or output; --help says more)");
    // paths[0] may be quoted from here on because the empty list has already been turned away.
    // With -D a single path passes, and options.output is then not set.
    if (paths.size() == 1 && options.outputDir.empty())
        return Status::failure("missing OUTPUT after '" + paths[0] +
                               "': the file to write the result to ('-' for standard output)");
    // INPUT is read and OUTPUT written; data files have options of their own.
    if (paths.size() > 2)
        return Status::failure("unexpected '" + paths[2] + "' after INPUT '" + paths[0] + "' and OUTPUT '" + paths[1] +
                               "': load data files with --load NAME=FILE, or a folder of them with -F");
    // Both forms of --write count as a choice of relations. An explicit "--output-format csv"
    // without -D passes the next test, since it cannot be told from the default.
    const bool writeChosen = !options.writeOnly.empty() || options.writeAll;
    if ((writeChosen || options.outputFormat != DataFormat::Csv) && options.outputDir.empty())
        return Status::failure(std::string(writeChosen ? "--write" : "--output-format") +
                               " needs -D/--output-dir DIR, the directory the relations are written to");
    // Fails in whichever order the two were given; this is why the loop records writeAll and
    // writeOnly separately.
    if (options.writeAll && !options.writeOnly.empty())
        return Status::failure("--write all writes every relation; --write " + options.writeOnly[0] +
                               " cannot narrow it");
    // A single path gets here only with -D, where OUTPUT may be left out; --print still needs it.
    if (!options.print.empty() && paths.size() == 1)
        return Status::failure("--print writes the relations it names to OUTPUT, which is missing after '" + paths[0] +
                               "' ('-' for standard output)");
    // Caught here, before anything is opened or read.
    if (paths[0].empty() || (paths.size() > 1 && paths[1].empty()))
        return Status::failure(paths[0].empty() ? "the input path is empty" : "the output path is empty");
    // Set last, so input and output are filled only when every check has passed.
    options.input = paths[0];
    if (paths.size() > 1) options.output = paths[1];
    return Status::success();
}

// Needs the options parseOptions() filled in, and the caller's answer on whether OUTPUT is
// standard output. That answer can be true for a path other than "-", in which case the --explain
// message adds the reason in parentheses.
Status checkOptions(const Options& options, bool outputIsStdout) {
    // The trees go to standard output, so the result cannot, whatever path
    // leads there.
    if (!options.explain.empty() && outputIsStdout)
        return Status::failure("--explain prints to standard output, so OUTPUT cannot be '" + options.output + "'" +
                               (options.output == "-" ? "" : " (it is standard output)"));
    if (options.statsFile == "-" && outputIsStdout)
        return Status::failure("--stats=- writes to standard output, which OUTPUT is already");
    return Status::success();
}

// The text is put together on the first call and kept in a static string, so later calls return
// the same pointer and the caller must not free it. It contains a percent sign, so it has to be
// printed as data and not used as a printf format.
const char* helpText() {
    static const std::string text = [] {
        // The warning names, wrapped at 80 columns, later lines indented.
        std::string names = "Warning names:";
        // The width of the current line so far, starting at the 14 characters of "Warning names:".
        std::size_t column = names.size();
        for (std::size_t c = static_cast<std::size_t>(kFirstWarning); c < kCheckCount; ++c) {
            // The comma or final full stop is part of the piece, so the wrapping below counts it
            // too.
            const std::string name =
                std::string(warningName(static_cast<Check>(c))) + (c + 1 == kCheckCount ? "." : ",");
            // The 1 is the space before the name. At column 70 a piece of 12 characters would
            // reach 83, so it starts a new line and column becomes 2 + 12 = 14; at column 14 a
            // piece of 20 fits and column becomes 35.
            const std::string gap = column + 1 + name.size() > 80 ? "\n  " : " ";
            names += gap + name;
            column = (gap == " " ? column + 1 : 2) + name.size();
        }
        // The adjacent literals join into one before names is added near the end, so the warning
        // list follows the warnings known to the program, while option names, limits and defaults
        // are typed out here and must be changed by hand together with the code above.
        return "usage: deduce [OPTION]... INPUT OUTPUT\n"
               "       deduce [OPTION]... -D DIR INPUT [OUTPUT]\n"
               "\n"
               "Reads rule lines, an empty line and relation blocks from INPUT, applies the\n"
               "rules until nothing new can be derived, and writes the rules and every\n"
               "relation, loaded and derived, with sorted rows, to OUTPUT. INPUT is read,\n"
               "OUTPUT is written: a name like a data file's (.csv, .tsv, .facts, .gz), or\n"
               "an existing file that is not deduce's output, is refused without --overwrite.\n"
               "\n"
               "  path(X,Y)<-edge(X,Y)         a rule: the head holds where every body item does\n"
               "  path(X,Z)<-path(X,Y),edge(Y,Z)\n"
               "  // a comment                 a rule line that begins with // is a comment\n"
               "                               (an empty line ends the rules)\n"
               "  edge(from,to)                a block: a header with the column names,\n"
               "  1,2.5                        then one row a line: numbers (64-bit, floats)\n"
               "  'a','b c'                    and 'strings'; an empty line ends the block\n"
               "Body items: an atom edge(X,'a',_,5) (a name is a variable, _ any value), its\n"
               "negation !edge(X,_), a comparison X<Y+1 (< <= = >= > !=; + - * / % ^,\n"
               "parentheses and functions: abs(X), cat(S,'x')), a predicate contains('x',S)\n"
               "or match('a.*',S), an assignment Y=X*2 and an aggregate N=count:{edge(X,_)},\n"
               "S=sum W:{cost(X,W)}, A=mean W:{...}, M=min W:{...} or M=max W:{...},\n"
               "grouped by the variables it shares with the rest of the body.\n"
               "\n"
               "  -                  as INPUT: standard input; as OUTPUT: standard output\n"
               "  -W error           warnings count as errors (exit status 1, OUTPUT untouched)\n"
               "  -W none            no warnings; -W NAME and -W no-NAME turn one on or off,\n"
               "                     e.g. -W no-cross-product\n"
               "  -j, --jobs N       use N threads (default: one per core this process may\n"
               "                     run on that no other process keeps busy); OUTPUT is the\n"
               "                     same for every N   e.g. -j 4\n"
               "  --print NAME       write only relation NAME to OUTPUT (its header and sorted\n"
               "                     rows, no rules); repeatable, in the order given\n"
               "                     e.g. deduce --print path in.dl -\n"
               "  --quiet            no warnings and no progress\n"
               "\n"
               "Data files (CSV as RFC 4180; TSV tab-separated with \\t \\n \\r \\\\ escapes;\n"
               "each may be gzip-compressed, NAME.csv.gz):\n"
               "  -F, --facts DIR    load every relation that a rule names and no block loads\n"
               "                     from DIR/NAME.csv, DIR/NAME.tsv or DIR/NAME.facts; one\n"
               "                     that a rule reads and nothing gives must have a file\n"
               "                     (an empty one for no rows); DIR may not be -D's\n"
               "  --load NAME=FILE[:csv|:tsv][:header|:noheader]  load relation NAME from\n"
               "                     FILE too; repeatable; the format from the name unless\n"
               "                     given; :header says the first row names the columns\n"
               "                     e.g. --load edge=e.csv:header\n"
               "  --header yes|no|auto  whether a file's first row names its columns, unless\n"
               "                     the file says (auto: for CSV, when the first row holds\n"
               "                     no number and the second does, or only the first is all\n"
               "                     names; when it cannot tell, no, with a warning; TSV: no)\n"
               "  -D, --output-dir DIR  also write each relation the rules derive to\n"
               "                     DIR/NAME.csv (sorted, with a header row); OUTPUT may\n"
               "                     then be left out\n"
               "  --write NAME       with -D: this relation instead (repeatable); --write all:\n"
               "                     every relation\n"
               "  --overwrite        write OUTPUT even if its name or content says it holds data\n"
               "  --output-format csv|tsv  with -D: the files' format (default csv)\n"
               "  --merge-output     under mpirun: rank 0 merges and writes all of OUTPUT (for\n"
               "                     ranks without a filesystem shared with rank 0's)\n"
               "  -h, --help         show this help\n"
               "  --version          show the version\n"
               "\n"
               "Seeing inside a run (none of these changes OUTPUT or the exit status):\n"
               "  --progress         progress lines on standard error even when it is not a\n"
               "                     terminal (a terminal gets a status line after a second\n"
               "                     without asking)   e.g. deduce --progress in.dl out.dl\n"
               "  --stats            rows, bytes, time and join plan per relation and rule,\n"
               "                     to standard error   e.g. deduce --stats in.dl out.dl\n"
               "  --stats=FILE       the same as JSON, to FILE (- : standard output); FILE may\n"
               "                     not be INPUT or OUTPUT; with --stats too, both are written\n"
               "                     e.g. deduce --stats=run.json in.dl out.dl\n"
               "  --explain ATOM     after evaluation, print to standard output how each\n"
               "                     matching row was derived; _ matches anything (at most\n"
               "                     10 rows are explained); repeatable; OUTPUT cannot be -\n"
               "                     e.g. deduce --explain \"path(1,_)\" in.dl out.dl\n"
               "  --explain-format=FORMAT  text (the default) or json\n"
               "                     e.g. deduce --explain-format=json --explain \"path(1,5)\" ...\n"
               "\n"
               "Problems in INPUT are reported as FILE:LINE:COLUMN: error: what is wrong, or\n"
               "as warning: what looks wrong [-WNAME], each followed by the line and a caret\n"
               "under the place.\n" +
               names +
               "\n"
               "OUTPUT is only replaced when the run succeeds. Options may come before or\n"
               "after the paths; \"--\" ends them.\n"
               "Exit status: 0 on success, 1 for bad input or failed I/O, 2 for a bad command\n"
               "line.\n";
    }();
    return text.c_str();
}
