// deduce INPUT OUTPUT: reads rules and relations from INPUT, derives every row
// the rules imply, and writes the rules and all relations to OUTPUT.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Database.h"
#include "app/Insight.h"
#include "app/LineReader.h"
#include "app/Options.h"
#include "app/OutputFile.h"
#include "app/RunFiles.h"
#include "dist/Comm.h"
#include "dist/StandardInput.h"
#include "values/Limits.h"
#include "values/Text.h"
#ifdef DEDUCE_MPI
#include "dist/MpiComm.h"
#endif

namespace {

const char* const kUsage = "usage: deduce [OPTION]... INPUT OUTPUT\n";

// A message on standard error. What it quotes from the command line or the
// input has its control bytes escaped, as in the diagnostics: a terminal must
// not act on them.
void fail(const std::string& message) {
    std::string shown;
    appendShown(shown, message);
    std::fprintf(stderr, "deduce: %s\n", shown.c_str());
}

// The files named on the command line that the run reads and writes, for
// the check that it writes over none of them: the input, --load's files,
// OUTPUT (unless it is standard output, which the run writes into but does
// not replace) and the --stats report.
RunFiles namedFiles(const Options& options, bool outputIsStdout) {
    RunFiles files;
    files.read(options.input, "the input", true);
    for (const FileLoad& load : options.loads)
        files.read(load.path, "the file of --load " + load.relation + "=" + load.path);
    // The whole program written back reads again as the same program; a
    // few relations alone would take its place.
    if (!options.output.empty() && !outputIsStdout)
        files.write(options.output, "OUTPUT " + options.output, "OUTPUT", "the result", options.print.empty());
    if (!options.statsFile.empty())
        files.write(options.statsFile, "--stats=" + options.statsFile, "--stats=" + options.statsFile, "the report");
    return files;
}

// The relations -D writes: those --write names, every one with --write
// all, else those the rules derive (the run's results, not its inputs).
// After readInput(), before loadData().
std::vector<std::string> dataFileRelations(const Options& options, const Database& database, const DataFilePlan& plan) {
    if (options.outputDir.empty()) return {};
    if (options.writeAll) return database.relationNames(plan);
    return options.writeOnly.empty() ? database.derivedNames() : options.writeOnly;
}

// The data files that -F reads and that -D writes (those of `written`),
// known once the input is read, beside those of the command line.
void addDataFiles(RunFiles& files, const Options& options, const DataFilePlan& plan,
                  const std::vector<std::string>& written) {
    for (std::size_t i = options.loads.size(); i < plan.sources.size(); ++i)
        files.read(plan.sources[i].path, "the file " + plan.sources[i].path + " of -F " + options.factsDir);
    for (const std::string& name : written) {
        // A name that is no file name is refused before anything is written.
        if (!isFileName(name)) continue;
        const std::string path = Database::dataFilePath(options.outputDir, name, options.outputFormat);
        files.write(path, "-D " + options.outputDir + "'s file " + path, "the file " + path + " of -D",
                    "relation " + name + "'s rows");
    }
}

// Whether the start of a file is laid out as deduce writes OUTPUT: an empty
// file or first line (no rules), a comment line, or a rule or relation
// header: a name without a comma, then "(", and the line ends with ")" or
// holds a rule's arrow after it. A CSV or TSV row, a header row of names,
// and compressed or binary data are not.
bool looksLikeOutput(std::string_view start) {
    if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);  // an INPUT written back
    const std::string_view line = start.substr(0, start.find('\n'));
    if (line.find('\0') != std::string_view::npos || start.starts_with("\x1F\x8B")) return false;
    if (line.empty() || line == "\r" || line.starts_with("//")) return true;
    const std::size_t open = line.find('(');
    if (open == std::string_view::npos || line.substr(0, open).find(',') != std::string_view::npos) return false;
    const std::string_view rest = line.substr(open);
    return rest.ends_with(')') || rest.ends_with(")\r") || rest.find('<') != std::string_view::npos;
}

// OUTPUT is written, never read: a path named like a data file, or an
// existing file that holds something other than deduce's output, is refused
// unless --overwrite says to replace it (a data file given where OUTPUT
// stands would otherwise be lost). Standard output is the caller's to
// choose. Reads at most the first 4 KiB of a regular file.
Status checkOutputHoldsNoData(const Options& options, bool outputIsStdout) {
    if (options.output.empty() || outputIsStdout || options.overwrite) return Status::success();
    const std::string& path = options.output;
    // The name tells no format by now: --load needs one.
    const auto loadIt = [&](const char* format) {
        return "to load it, name it with --load NAME=" + path + format + ", or its folder with -F";
    };
    DataFormat format = DataFormat::Csv;
    bool gzip = false;
    if (formatOfName(path, format, gzip) || gzip) {
        std::string_view name = path;
        std::string extension = gzip ? ".gz" : "";
        if (gzip) name.remove_suffix(3);
        for (const char* data : {".csv", ".tsv", ".facts"})
            if (name.ends_with(data)) extension.insert(0, data);
        return Status::failure("OUTPUT " + path + " is named like a data file (" + extension +
                               "), but OUTPUT is written, not read: " + loadIt("") +
                               "; to write the result there anyway, add --overwrite");
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return Status::success();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Status::success();  // preparing the output tells why it cannot be used
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0 || looksLikeOutput(std::string_view(buffer, static_cast<std::size_t>(got)))) return Status::success();
    std::string first(buffer, static_cast<std::size_t>(got));
    first.resize(std::min(first.find('\n'), std::size_t{60}));
    return Status::failure("OUTPUT " + path + " holds other data (its first line \"" + first +
                           "\" is no rule, comment or relation header, as deduce writes), and OUTPUT is replaced: " +
                           loadIt(":csv") + "; to replace it anyway, add --overwrite");
}

// -D and -F naming one directory (whatever the paths): the results written
// there would be read back as input by the next run with the same options.
Status checkDirectoriesApart(const Options& options) {
    if (options.outputDir.empty() || options.factsDir.empty()) return Status::success();
    struct stat out {
    }, in{};
    if (::stat(options.outputDir.c_str(), &out) != 0 || ::stat(options.factsDir.c_str(), &in) != 0 ||
        out.st_dev != in.st_dev || out.st_ino != in.st_ino)
        return Status::success();
    return Status::failure("-D " + options.outputDir + " and -F " + options.factsDir +
                           " are one directory: the results written there would be loaded as input by the next "
                           "run; write them to another directory");
}

// The directory of -D: it must exist and take new files, checked before the
// input is read.
Status checkOutputDir(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return Status::failure("-D " + dir + ": cannot use the directory: " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Status::failure("-D " + dir + ": not a directory");
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return Status::failure("-D " + dir + ": cannot create files in the directory: " + std::strerror(errno));
    return Status::success();
}

// Threads per process when -j is not given: the idle cores, shared among
// the ranks that mpirun started on this machine.
unsigned defaultWorkers() {
    unsigned local = 1;
    if (const char* ranks = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE")) local = std::max(1, std::atoi(ranks));
    return std::max(1u, WorkerPool::coresIdle() / local);
}

// Where a run is, for the message when memory runs out.
enum class Stage { Loading, Evaluating, Explaining, Writing };

void reportOutOfMemory(Stage stage, const LineReader& reader, const std::string& inputName,
                       const std::string& outputPath, bool dataFiles) {
    // Formatted straight to stderr: the message itself must not need memory.
    if (stage == Stage::Writing)
        std::fprintf(stderr, "deduce: out of memory while writing %s\n", outputPath.c_str());
    else if (stage == Stage::Loading && dataFiles && reader.atEnd())
        std::fprintf(stderr, "deduce: %s: out of memory while loading the data files or checking the rules\n",
                     inputName.c_str());
    else if (stage == Stage::Evaluating)
        std::fprintf(stderr, "deduce: %s: out of memory while evaluating the rules\n", inputName.c_str());
    else if (stage == Stage::Explaining)
        std::fprintf(stderr, "deduce: %s: out of memory while explaining rows (--explain)\n", inputName.c_str());
    else if (reader.atEnd() || reader.lineNumber() == 0)
        std::fprintf(stderr, "deduce: %s: out of memory while %s\n", inputName.c_str(),
                     reader.atEnd() ? "checking the rules" : "loading the input");
    else
        std::fprintf(stderr, "deduce: %s:%zu: out of memory while loading the input\n", inputName.c_str(),
                     reader.lineNumber());
}

// Where the other ranks' own messages go (out of memory, which only one
// rank meets): standard error as it was before it was silenced.
int rankErrorFd = STDERR_FILENO;

// How a step of a run went: on to the next step (exit 0), or the end of the
// run with exit status `exit` (1: bad input, failed I/O, out of memory, a
// limit passed; 2: a bad command line). The end tells `status`'s message,
// if it has one (none: what went wrong was told already, as the
// diagnostics are), then the usage line when `usage` is set; or, when
// `outOfMemory` is set, the message for the stage the run was at, which
// needs no memory to be made.
struct Outcome {
    int exit = 0;
    Status status;
    bool usage = false;
    bool outOfMemory = false;

    bool ok() const { return exit == 0; }
};

// On with the run when `status` is a success; else its end with exit
// status `exit`, telling the status's message.
Outcome orEnd(Status status, int exit) {
    if (status.ok()) return {};
    return {exit, std::move(status)};
}
// The end of the run with exit status `exit`, telling `message`.
Outcome ending(int exit, std::string message) { return {exit, Status::failure(std::move(message))}; }
// A command line refused before anything is read: exit status 2, with the
// usage line.
Outcome refused(Status status) {
    if (status.ok()) return {};
    return {2, std::move(status), true};
}
// The end of a run whose reasons were told as they were found.
Outcome told(int exit) { return {exit, Status::success()}; }
// The end of a run out of memory: exit status 1, and the message of its stage.
Outcome outOfMemory() { return {1, Status::success(), false, true}; }

// One run of the program, from the command line to the exit status, as a
// sequence of steps (operator() lists them). Each step returns an Outcome;
// the first that is not ok ends the run through failed(), the one way out
// of a failed run. What the steps find and make is kept here for the steps
// after them: the options, the input's descriptor, the output being
// prepared, the display of progress and statistics, and the Database.
//
// Made and run once by run(), on the thread that owns comm (borrowed). On
// several ranks every rank runs the same steps, so that the collective calls
// of the Comm meet; rank 0 alone writes OUTPUT's file and shows the
// progress, the statistics and the explanations.
class Run {
public:
    explicit Run(Comm& comm) : comm_(comm), distributed_(comm.distributed()), root_(comm.rank() == 0) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    int operator()(int argc, char** argv) {
        if (Outcome outcome = readCommandLine(argc, argv); !outcome.ok()) return failed(outcome);
        if (options_.action != Options::Action::Run) {
            if (Outcome outcome = printText(); !outcome.ok()) return failed(outcome);
            return 0;
        }
        for (const Step step : {&Run::readExplainQueries, &Run::checkCommandLine, &Run::checkFiles, &Run::openInput,
                                &Run::prepareOutput, &Run::prepareDisplay, &Run::derive, &Run::report})
            if (Outcome outcome = (this->*step)(); !outcome.ok()) return failed(outcome);
        return 0;
    }

private:
    using Step = Outcome (Run::*)();

    // The steps before the input is read; a bad command line ends the run
    // with status 2 and the usage line, a file that cannot be used with 1.
    Outcome readCommandLine(int argc, char** argv);  // parseOptions()
    Outcome printText() const;                       // --help, --version
    Outcome readExplainQueries();                    // --explain's atoms
    Outcome checkCommandLine();                      // checkOptions()
    Outcome checkFiles();                            // no file written over one read (2); --stats=FILE writable (1)
    Outcome openInput();                             // on every rank; standard input shared out on several
    Outcome prepareOutput();                         // OUTPUT and -D's directory, on rank 0
    Outcome prepareDisplay();                        // warning policy, colour, the Insight
    // The steps of the Database, run by derive(), which turns a passed limit
    // and running out of memory into the end of the run (status 1).
    Outcome derive();
    Outcome startDatabase();        // the threads, the ranks, the thread warning
    Outcome load();                 // the input and the data files; the diagnostics
    Outcome checkNamedRelations();  // --print's (2) and --write's (1) relations
    Outcome evaluate();             // the rules, their late diagnostics, --explain
    Outcome checkOutputs();         // whether OUTPUT and -D's files can hold every value
    Outcome write();                // OUTPUT, committed, then -D's files
    // After the Database: the progress display's end and the statistics.
    Outcome report();

    // The one way out of a failed run: the progress line ends, the output
    // is abandoned (after commit() that changes nothing), what the outcome
    // says is told, and its exit status is returned.
    int failed(const Outcome& outcome);
    // reportOutOfMemory() for where the run was; on several ranks, on this
    // rank's own standard error, and every rank ends with status 1.
    void tellOutOfMemory() const;
    // Speaking to the other ranks failed (Comm::failure()): tells why, then
    // ends every rank.
    void tellCommFailure() const;
    // Runs print (which writes to standard error) with no progress line drawn.
    void aside(const std::function<void()>& print);
    void tell(const Diagnostics& problems);
    // What OUTPUT is called in a message saying it was written.
    std::string outputName() const { return outputIsStdout_ ? std::string("standard output") : options_.output; }

    Comm& comm_;
    const bool distributed_, root_;
    Options options_;
    std::vector<ExplainQuery> queries_;  // until the Insight takes them
    bool hasOutput_ = false, outputIsStdout_ = false;
    std::string inputName_;  // the input as messages name it
    RunFiles files_;
    std::vector<std::string> dataFiles_;  // the relations -D writes, once the input is read
    int fd_ = STDIN_FILENO;               // the input
    // Prepared before reading, so that an unwritable destination is reported
    // before a long evaluation; nothing reaches it until the run succeeds.
    // On several ranks, rank 0 writes it.
    OutputFile output_;
    WarningPolicy policy_;
    bool colour_ = false;
    // Only built when something is to be shown, so a plain run pays nothing.
    // On several ranks, rank 0 shows them.
    std::unique_ptr<Insight> insight_;
    std::optional<LineReader> reader_;
    Stage stage_ = Stage::Loading;
    // From startDatabase() until the steps that need it are done, or, after a
    // failure, until the run has told it; at once when an exception ends
    // them, since what is told then may need its memory.
    std::optional<Database> database_;
};

Outcome Run::readCommandLine(int argc, char** argv) {
    if (Outcome outcome = refused(parseOptions(argc, argv, options_)); !outcome.ok()) return outcome;
    inputName_ = options_.input == "-" ? "<stdin>" : options_.input;
    return {};
}

Outcome Run::printText() const {
    if (options_.action == Options::Action::Help)
        std::fputs(helpText(), stdout);
    else
        std::printf("deduce %s\n", DEDUCE_VERSION);
    return std::fflush(stdout) == 0 ? Outcome{} : told(1);
}

Outcome Run::readExplainQueries() {
    for (const std::string& text : options_.explain) {
        ExplainQuery query;
        if (const Status status = parseExplainQuery(text, query); !status.ok())
            return refused(Status::failure("--explain \"" + text + "\": " + status.message()));
        queries_.push_back(std::move(query));
    }
    return {};
}

Outcome Run::checkCommandLine() {
    hasOutput_ = !options_.output.empty();
    outputIsStdout_ = hasOutput_ && namesStandardOutput(options_.output);
    return refused(checkOptions(options_, outputIsStdout_));
}

Outcome Run::checkFiles() {
    files_ = namedFiles(options_, outputIsStdout_);
    if (Outcome outcome = refused(files_.check()); !outcome.ok()) return outcome;
    if (Outcome outcome = refused(checkOutputHoldsNoData(options_, outputIsStdout_)); !outcome.ok()) return outcome;
    if (Outcome outcome = refused(checkDirectoriesApart(options_)); !outcome.ok()) return outcome;
    // Checked before the run, so that a long evaluation does not end in a
    // report that has nowhere to go.
    if (!options_.statsFile.empty()) return orEnd(OutputFile::check(options_.statsFile), 1);
    return {};
}

Outcome Run::openInput() {
    Status opened;
    if (options_.input != "-") {
        fd_ = ::open(options_.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) opened = Status::failure("cannot open " + options_.input + ": " + std::strerror(errno));
    } else if (distributed_) {
        Status spoke;
        fd_ = shareStandardInput(comm_, spoke);
        if (!spoke.ok())
            opened = std::move(spoke);
        else if (fd_ < 0)
            opened = Status::failure(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    // Every rank reads the input; one that cannot stops them all.
    return orEnd(comm_.firstFailure(opened), 1);
}

Outcome Run::prepareOutput() {
    Status prepared;
    if (hasOutput_ && root_) prepared = output_.open(options_.output);
    if (prepared.ok() && !options_.outputDir.empty() && root_) prepared = checkOutputDir(options_.outputDir);
    return orEnd(comm_.firstFailure(prepared), 1);
}

Outcome Run::prepareDisplay() {
    for (const std::string& word : options_.warnings)
        if (const Status status = policy_.apply(word); !status.ok()) return told(2);  // parseOptions checked them
    if (options_.quiet) policy_.silenceAll();
    // A terminal that declares itself dumb shows escape sequences as text.
    const char* noColour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    colour_ = ::isatty(STDERR_FILENO) == 1 && (noColour == nullptr || *noColour == '\0') &&
              (term == nullptr || std::strcmp(term, "dumb") != 0);
    if (root_ && (options_.stats || !options_.statsFile.empty() || !queries_.empty() ||
                  (!options_.quiet && (options_.progress || ::isatty(STDERR_FILENO)))))
        insight_ = std::make_unique<Insight>(options_, std::move(queries_), ::isatty(STDERR_FILENO) != 0);
    return {};
}

// A run that passes a limit of the 32-bit ids stops like one with bad
// input: the output stays as it was. So does one that runs out of memory.
Outcome Run::derive() {
    reader_.emplace(fd_);
    try {
        for (const Step step : {&Run::startDatabase, &Run::load, &Run::checkNamedRelations, &Run::evaluate,
                                &Run::checkOutputs, &Run::write})
            if (Outcome outcome = (this->*step)(); !outcome.ok()) return outcome;
    } catch (const LimitExceeded& e) {
        database_.reset();
        return ending(1, inputName_ + ": error: " + e.what());
    } catch (const std::bad_alloc&) {
        database_.reset();
        if (insight_ && insight_->explainingNow()) stage_ = Stage::Explaining;
        return outOfMemory();
    }
    database_.reset();
    return {};
}

Outcome Run::startDatabase() {
    Database& database = database_.emplace(options_.jobs != 0 ? options_.jobs : defaultWorkers());
    if (distributed_) database.distribute(comm_, !options_.explain.empty());
    database.diagnostics().setPolicy(policy_);
    database.watch(insight_.get());
    if (const WorkerPool& workers = database.workers(); !workers.shortfall().empty() && !options_.quiet) {
        // The run goes on with the threads there are; the output is the same.
        aside([&] {
            std::fprintf(stderr, "deduce: warning: started %u of %u threads (%s); going on with %u\n", workers.size(),
                         workers.requested(), workers.shortfall().c_str(), workers.size());
            std::fflush(stderr);
        });
    }
    return {};
}

Outcome Run::load() {
    Database& database = *database_;
    bool ok = database.readInput(*reader_);
    if (fd_ != STDIN_FILENO) ::close(fd_);
    if (ok) {
        const DataFilePlan plan = database.planDataFiles(options_);
        dataFiles_ = dataFileRelations(options_, database, plan);
        // Nothing is written yet, and no data file read.
        addDataFiles(files_, options_, plan, dataFiles_);
        if (Status status = files_.check(); !status.ok()) return {2, std::move(status)};
        ok = database.loadData(plan);
    }
    // On several ranks, every rank must have read what the others did,
    // whatever it found there.
    if (Status same = database.sameInputOnEveryRank(inputName_); !same.ok()) return ending(1, same.message());
    // What the checks found, before the evaluation, which may take long.
    tell(database.diagnostics());
    // -D without --write writes what the rules derive; a program of no rules
    // would leave the directory as it was without a word.
    if (ok && root_ && !options_.outputDir.empty() && dataFiles_.empty() && !options_.writeAll &&
        options_.writeOnly.empty() && !options_.quiet)
        aside([&] {
            fail("warning: -D " + options_.outputDir +
                 ": no rule derives a relation, so no file is written there; --write all writes the loaded ones too");
            std::fflush(stderr);
        });
    return ok ? Outcome{} : told(1);
}

Outcome Run::checkNamedRelations() {
    // Known only now that the input is read; still a mistake of the command line.
    for (const std::string& name : options_.print)
        if (!database_->hasRelation(name))
            return ending(2, "--print " + name + ": no block of " + inputName_ +
                                 " loads and no rule derives a relation named '" + name + "'");
    for (const std::string& name : options_.writeOnly)
        if (!database_->hasRelation(name))
            return ending(1, "--write " + name + ": no relation of that name is loaded or derived");
    return {};
}

Outcome Run::evaluate() {
    stage_ = Stage::Evaluating;
    if (Outcome outcome = orEnd(database_->evaluate(), 1); !outcome.ok()) return outcome;
    // What the evaluation found (dropped arithmetic), after it.
    tell(database_->evaluationDiagnostics());
    if (database_->evaluationDiagnostics().errorCount() != 0) return told(1);
    return orEnd(comm_.firstFailure(insight_ ? insight_->explained() : Status::success()), 1);
}

// Before anything is written: the text format cannot hold every string, nor
// TSV, and a relation's name may be no file name.
Outcome Run::checkOutputs() {
    // Data files are written by rank 0 from every row.
    if (!options_.outputDir.empty()) {
        if (Outcome outcome = orEnd(database_->gatherToRoot(), 1); !outcome.ok()) return outcome;
    }
    if (hasOutput_) {
        if (const Status status = comm_.firstFailure(database_->checkTextOutput(options_.print)); !status.ok())
            return ending(1, (options_.output == "-" ? std::string("<stdout>") : options_.output) +
                                 ": error: " + status.message());
    }
    if (!options_.outputDir.empty())
        return orEnd(comm_.firstFailure(database_->checkDataFiles(dataFiles_, options_.outputFormat)), 1);
    return {};
}

Outcome Run::write() {
    stage_ = Stage::Writing;
    if (insight_) insight_->phase(Phase::Writing);
    if (hasOutput_) {
        if (Status status = database_->write(output_, options_.print, options_.mergeOutput); !status.ok())
            return {1, std::move(status)};
        if (Status status = root_ ? output_.commit() : Status::success(); !status.ok()) return {1, std::move(status)};
    }
    if (!options_.outputDir.empty()) {
        // OUTPUT is in place by now and stays so; the message says it.
        if (const Status status = database_->writeDataFiles(options_.outputDir, dataFiles_, options_.outputFormat);
            !status.ok())
            return ending(1, status.message() + (hasOutput_ ? " (" + outputName() + " was written)" : std::string()));
    }
    return {};
}

Outcome Run::report() {
    // OUTPUT is in place by now and stays so; the message says it.
    if (const Status status = insight_ ? insight_->finish() : Status::success(); !status.ok())
        return ending(1, status.message() + " (" + (hasOutput_ ? outputName() : options_.outputDir) + " was written)");
    return {};
}

int Run::failed(const Outcome& outcome) {
    insight_.reset();
    output_.abandon();
    if (outcome.outOfMemory)
        tellOutOfMemory();
    else if (!comm_.failure().ok() && distributed_)
        tellCommFailure();
    else if (!outcome.status.message().empty())
        fail(outcome.status.message());
    if (outcome.usage) std::fputs(kUsage, stderr);
    return outcome.exit;
}

void Run::tellOutOfMemory() const {
    const std::string& written = hasOutput_ ? options_.output : options_.outputDir;
    const bool dataFiles = !options_.factsDir.empty() || !options_.loads.empty();
    if (distributed_) {
        // The other ranks wait for this one: the message, then the end of
        // every rank, with no output written.
        ::dup2(rankErrorFd, STDERR_FILENO);
        reportOutOfMemory(stage_, *reader_, inputName_, written, dataFiles);
        std::fflush(stderr);
        comm_.abort(1);
    }
    reportOutOfMemory(stage_, *reader_, inputName_, written, dataFiles);
}

void Run::tellCommFailure() const {
    // The others may wait for this rank for ever: what only this rank met
    // is told even by a rank kept quiet, then every rank ends.
    ::dup2(rankErrorFd, STDERR_FILENO);
    fail(comm_.failure().message());
    std::fflush(stderr);
    comm_.abort(1);
}

void Run::aside(const std::function<void()>& print) {
    if (insight_)
        insight_->aside(print);
    else
        print();
}

void Run::tell(const Diagnostics& problems) {
    aside([&] {
        problems.print(stderr, inputName_, colour_);
        std::fflush(stderr);
    });
}

int run(int argc, char** argv, Comm& comm) {
    Run run(comm);
    return run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    // A standard stream the process was started without gets a stand-in
    // that fails every use, so that no file opened later takes its number
    // and receives what was meant for the stream (writes to a closed
    // standard output then fail with EBADF, as they would have).
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
            ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC) != fd)
            return 1;
    // Under mpirun, one process of several; otherwise the only one.
    std::unique_ptr<Comm> comm;
#ifdef DEDUCE_MPI
    {
        std::unique_ptr<MpiComm> mpi;
        if (const Status status = MpiComm::start(argc, argv, mpi); !status.ok()) {
            fail(status.message());
            return 1;
        }
        comm = std::move(mpi);
    }
#endif
    if (comm == nullptr) comm = std::make_unique<LocalComm>();
    // Every rank reads the same input and finds the same problems: rank 0
    // tells them, the others keep quiet but for what is theirs alone.
    if (comm->rank() != 0) {
        rankErrorFd = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
    // Nothing may end the run abnormally: the output stays as it was and the
    // temporary file goes with the process.
    int status = 1;
    try {
        status = run(argc, argv, *comm);
    } catch (const std::bad_alloc&) {
        // What only this rank met is told even by a rank kept quiet.
        ::dup2(rankErrorFd, STDERR_FILENO);
        std::fputs("deduce: out of memory\n", stderr);
        if (comm->distributed()) comm->abort(1);
    } catch (const std::exception& e) {
        ::dup2(rankErrorFd, STDERR_FILENO);
        std::fprintf(stderr, "deduce: internal error: %s\n", e.what());
        if (comm->distributed()) comm->abort(1);
    }
    return status;
}
