// deduce INPUT OUTPUT: reads rules and relations from INPUT, derives every row
// the rules imply, and writes the rules and all relations to OUTPUT.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "app/Database.h"
#include "app/Insight.h"
#include "app/LineReader.h"
#include "app/Options.h"
#include "app/OutputFile.h"
#include "app/RunFiles.h"
#include "dist/Comm.h"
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

// The data files that -F reads and that -D writes, known once the input is
// read, beside those of the command line.
void addDataFiles(RunFiles& files, const Options& options, const Database& database, const DataFilePlan& plan) {
    for (std::size_t i = options.loads.size(); i < plan.sources.size(); ++i)
        files.read(plan.sources[i].path, "the file " + plan.sources[i].path + " of -F " + options.factsDir);
    if (options.outputDir.empty()) return;
    const std::vector<std::string> names = options.writeOnly.empty() ? database.relationNames(plan) : options.writeOnly;
    for (const std::string& name : names) {
        // A name that is no file name is refused before anything is written.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
        const std::string path = Database::dataFilePath(options.outputDir, name, options.outputFormat);
        files.write(path, "-D " + options.outputDir + "'s file " + path, "the file " + path + " of -D",
                    "relation " + name + "'s rows");
    }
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

// On several ranks, standard input as rank 0 read it, on every rank: the
// input comes only to rank 0, which passes it on; the others read it from
// an anonymous file. Returns the descriptor to read, or -1 with errno set.
int shareStandardInput(Comm& comm) {
    Comm::Words words;
    int readError = 0;
    if (comm.rank() == 0) {
        std::string text;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) readError = errno;
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        words = wordsOfText(text);
    }
    // Every rank takes part in the broadcast, even when rank 0 failed: the
    // others would wait for it for ever.
    comm.broadcast(words, 0);
    if (readError != 0) {
        errno = readError;
        return -1;
    }
    FILE* file = std::tmpfile();
    if (file == nullptr) return -1;
    const int fd = ::dup(::fileno(file));
    std::fclose(file);
    if (fd < 0) return -1;
    const char* bytes = reinterpret_cast<const char*>(words.data() + 1);
    const std::size_t size = words.empty() ? 0 : words[0];
    for (std::size_t at = 0; at < size;) {
        const ssize_t put = ::write(fd, bytes + at, size - at);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        at += static_cast<std::size_t>(put);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// Where the other ranks' own messages go (out of memory, which only one
// rank meets): standard error as it was before it was silenced.
int rankErrorFd = STDERR_FILENO;

int run(int argc, char** argv, Comm& comm) {
    const bool distributed = comm.distributed(), root = comm.rank() == 0;
    Options options;
    if (const Status status = parseOptions(argc, argv, options); !status.ok()) {
        if (!status.message().empty()) fail(status.message());
        std::fputs(kUsage, stderr);
        return 2;
    }
    switch (options.action) {
        case Options::Action::Help: std::fputs(helpText(), stdout); return std::fflush(stdout) == 0 ? 0 : 1;
        case Options::Action::Version:
            std::printf("deduce %s\n", DEDUCE_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case Options::Action::Run: break;
    }
    std::vector<ExplainQuery> queries;
    for (const std::string& text : options.explain) {
        ExplainQuery query;
        if (const Status status = parseExplainQuery(text, query); !status.ok()) {
            fail("--explain \"" + text + "\": " + status.message());
            std::fputs(kUsage, stderr);
            return 2;
        }
        queries.push_back(std::move(query));
    }
    const bool hasOutput = !options.output.empty();
    const bool outputIsStdout = hasOutput && namesStandardOutput(options.output);
    if (const Status status = checkOptions(options, outputIsStdout); !status.ok()) {
        fail(status.message());
        std::fputs(kUsage, stderr);
        return 2;
    }
    RunFiles files = namedFiles(options, outputIsStdout);
    if (const Status status = files.check(); !status.ok()) {
        fail(status.message());
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!options.statsFile.empty()) {
        // Checked before the run, so that a long evaluation does not end in
        // a report that has nowhere to go.
        if (const Status status = OutputFile::check(options.statsFile); !status.ok()) {
            fail(status.message());
            return 1;
        }
    }

    const std::string& inputPath = options.input;
    const std::string& outputPath = options.output;
    const std::string inputName = inputPath == "-" ? "<stdin>" : inputPath;

    int fd = STDIN_FILENO;
    {
        Status opened;
        if (inputPath != "-") {
            fd = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) opened = Status::failure("cannot open " + inputPath + ": " + std::strerror(errno));
        } else if (distributed) {
            fd = shareStandardInput(comm);
            if (fd < 0) opened = Status::failure(std::string("cannot read standard input: ") + std::strerror(errno));
        }
        // Every rank reads the input; one that cannot stops them all.
        if (const Status status = comm.firstFailure(opened); !status.ok()) {
            fail(status.message());
            return 1;
        }
    }

    // Prepared before reading, so that an unwritable destination is reported
    // before a long evaluation; nothing reaches it until the run succeeds.
    // On several ranks, rank 0 writes it.
    OutputFile output;
    {
        Status prepared;
        if (hasOutput && root) prepared = output.open(outputPath);
        if (prepared.ok() && !options.outputDir.empty() && root) prepared = checkOutputDir(options.outputDir);
        if (const Status status = comm.firstFailure(prepared); !status.ok()) {
            fail(status.message());
            output.abandon();
            return 1;
        }
    }
    const bool dataFiles = !options.factsDir.empty() || !options.loads.empty();

    WarningPolicy policy;
    for (const std::string& word : options.warnings)
        if (const Status status = policy.apply(word); !status.ok()) return 2;  // parseOptions checked them
    if (options.quiet) policy.silenceAll();
    // A terminal that declares itself dumb shows escape sequences as text.
    const char* noColour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    const bool colour = ::isatty(STDERR_FILENO) == 1 && (noColour == nullptr || *noColour == '\0') &&
                        (term == nullptr || std::strcmp(term, "dumb") != 0);

    // Only built when something is to be shown, so a plain run pays nothing.
    // On several ranks, rank 0 shows them.
    std::unique_ptr<Insight> insight;
    const bool explaining = !queries.empty();
    if (root && (options.stats || !options.statsFile.empty() || !queries.empty() ||
                 (!options.quiet && (options.progress || ::isatty(STDERR_FILENO)))))
        insight = std::make_unique<Insight>(options, std::move(queries), ::isatty(STDERR_FILENO) != 0);

    // A run that passes a limit of the 32-bit ids stops like one with bad
    // input: the output stays as it was.
    LineReader reader(fd);
    Stage stage = Stage::Loading;
    try {
        Database database(options.jobs != 0 ? options.jobs : defaultWorkers());
        if (distributed) database.distribute(comm, explaining);
        database.diagnostics().setPolicy(policy);
        database.watch(insight.get());
        if (const WorkerPool& workers = database.workers(); !workers.shortfall().empty() && !options.quiet) {
            // The run goes on with the threads there are; the output is the same.
            auto warn = [&] {
                std::fprintf(stderr, "deduce: warning: started %u of %u threads (%s); going on with %u\n",
                             workers.size(), workers.requested(), workers.shortfall().c_str(), workers.size());
                std::fflush(stderr);
            };
            if (insight)
                insight->aside(warn);
            else
                warn();
        }
        bool ok = database.readInput(reader);
        if (fd != STDIN_FILENO) ::close(fd);
        DataFilePlan plan;
        if (ok) {
            plan = database.planDataFiles(options);
            // Nothing is written yet, and no data file read.
            addDataFiles(files, options, database, plan);
            if (const Status status = files.check(); !status.ok()) {
                insight.reset();
                output.abandon();
                fail(status.message());
                return 2;
            }
            ok = database.loadData(plan, options);
        }
        // On several ranks, every rank must have read what the others did,
        // whatever it found there.
        if (const Status same = database.sameInputOnEveryRank(inputName); !same.ok()) {
            insight.reset();
            output.abandon();
            fail(same.message());
            return 1;
        }
        // What the checks found, before the evaluation, which may take long;
        // what the evaluation found (dropped arithmetic), after it.
        auto printProblems = [&](const Diagnostics& problems) {
            auto print = [&] {
                problems.print(stderr, inputName, colour);
                std::fflush(stderr);
            };
            if (insight)
                insight->aside(print);
            else
                print();
        };
        printProblems(database.diagnostics());
        if (!ok) {
            insight.reset();
            output.abandon();
            return 1;
        }
        // Known only now that the input is read; still a mistake of the command line.
        for (const std::string& name : options.print)
            if (!database.hasRelation(name)) {
                insight.reset();
                output.abandon();
                fail("--print " + name + ": no block of " + inputName + " loads and no rule derives a relation " +
                     "named '" + name + "'");
                return 2;
            }
        for (const std::string& name : options.writeOnly) {
            if (database.hasRelation(name)) continue;
            insight.reset();
            output.abandon();
            fail("--write " + name + ": no relation of that name is loaded or derived");
            return 1;
        }
        stage = Stage::Evaluating;
        database.evaluate();
        printProblems(database.evaluationDiagnostics());
        if (database.evaluationDiagnostics().errorCount() != 0) {
            insight.reset();
            output.abandon();
            return 1;
        }
        if (const Status explained = comm.firstFailure(insight ? insight->explained() : Status::success());
            !explained.ok()) {
            insight.reset();
            fail(explained.message());
            output.abandon();
            return 1;
        }
        // Data files are written by rank 0 from every row.
        if (!options.outputDir.empty()) database.gatherToRoot();
        // Before anything is written: the text format cannot hold every
        // string, nor TSV, and a relation's name may be no file name.
        if (hasOutput) {
            if (const Status status = comm.firstFailure(database.checkTextOutput(options.print)); !status.ok()) {
                insight.reset();
                output.abandon();
                fail((outputPath == "-" ? std::string("<stdout>") : outputPath) + ": error: " + status.message());
                return 1;
            }
        }
        if (!options.outputDir.empty()) {
            if (const Status status =
                    comm.firstFailure(database.checkDataFiles(options.writeOnly, options.outputFormat));
                !status.ok()) {
                insight.reset();
                output.abandon();
                fail(status.message());
                return 1;
            }
        }
        stage = Stage::Writing;
        if (insight) insight->phase(Phase::Writing);
        if (hasOutput) {
            if (const Status status = database.write(output, options.print, options.mergeOutput); !status.ok()) {
                insight.reset();
                output.abandon();
                fail(status.message());
                return 1;
            }
            if (const Status status = root ? output.commit() : Status::success(); !status.ok()) {
                insight.reset();
                fail(status.message());
                return 1;
            }
        }
        if (!options.outputDir.empty()) {
            if (const Status status =
                    database.writeDataFiles(options.outputDir, options.writeOnly, options.outputFormat);
                !status.ok()) {
                insight.reset();
                fail(status.message() +
                     (hasOutput
                          ? " (" + (outputIsStdout ? std::string("standard output") : outputPath) + " was written)"
                          : std::string()));
                return 1;
            }
        }
    } catch (const LimitExceeded& e) {
        insight.reset();
        output.abandon();
        fail(inputName + ": error: " + e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        // The Database is gone by now, and its memory with it.
        if (insight && insight->explainingNow()) stage = Stage::Explaining;
        insight.reset();
        output.abandon();
        if (distributed) {
            // The other ranks wait for this one: the message, then the end
            // of every rank, with no output written.
            ::dup2(rankErrorFd, STDERR_FILENO);
            reportOutOfMemory(stage, reader, inputName, hasOutput ? outputPath : options.outputDir, dataFiles);
            std::fflush(stderr);
            comm.abort(1);
        }
        reportOutOfMemory(stage, reader, inputName, hasOutput ? outputPath : options.outputDir, dataFiles);
        return 1;
    }
    // OUTPUT is in place by now and stays so; the message says it.
    if (const Status status = insight ? insight->finish() : Status::success(); !status.ok()) {
        fail(status.message() + " (" +
             (outputIsStdout ? std::string("standard output")
              : hasOutput    ? outputPath
                             : options.outputDir) +
             " was written)");
        return 1;
    }
    return 0;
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
    comm = MpiComm::start(argc, argv);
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
