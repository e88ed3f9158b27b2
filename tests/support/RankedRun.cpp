/*
 * Takes an input text through load, evaluation and writing on one or more ranks and reads the
 * results back. With ranks, runRank runs once per thread over a shared ThreadGroup; with none, it
 * runs on the calling thread. Rank 0, or the single process, alone opens and commits the output
 * and holds the Insight. Failures travel as text: runRank returns a message, empty on success,
 * into its rank's slot, and the files are read back only when every slot is empty.
 */
#include "support/RankedRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "app/Database.h"
#include "app/Insight.h"
#include "app/LineReader.h"
#include "app/OutputFile.h"
#include "dist/ThreadComm.h"

namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The steps of one rank, as main takes them; `comm` null: one process.
// Every rank fails alike on a bad input, since all read the same.
std::string runRank(Comm* comm, const std::string& inputPath, const std::string& outputPath,
                    const std::string& statsPath, unsigned jobs, bool merged, std::string& warnings) {
    const bool root = comm == nullptr || comm->rank() == 0;
    Options options;
    options.input = inputPath;
    options.output = outputPath;
    options.quiet = true;
    if (root) options.statsFile = statsPath;
    std::unique_ptr<Insight> insight;
    // Null on the other ranks, so the uses below are guarded by `insight` or `root`.
    if (root) insight = std::make_unique<Insight>(options, std::vector<ExplainQuery>{}, false);
    OutputFile output;
    if (root)
        if (Status status = output.open(outputPath); !status.ok()) return status.message();
    Database database(jobs);
    if (comm != nullptr) database.distribute(*comm, false);
    database.watch(insight.get());
    const int fd = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + inputPath;
    bool loaded = false;
    {
        // The inner block ends the reader's life before its descriptor is closed.
        LineReader reader(fd);
        loaded = database.load(reader, &options);
    }
    ::close(fd);
    // Ranks other than 0 return at once, which keeps `warnings` to one thread without a lock.
    auto print = [&](const Diagnostics& problems) {
        if (!root) return;
        char* text = nullptr;
        std::size_t size = 0;
        FILE* f = ::open_memstream(&text, &size);
        problems.print(f, inputPath, false);
        // Closing the stream makes `text` and `size` final; the buffer must then be freed here.
        std::fclose(f);
        warnings.append(text, size);
        std::free(text);
    };
    print(database.diagnostics());
    // Comes before the test of `loaded`, so a rank whose load failed makes this call too, and a
    // mismatch is reported ahead of the load error.
    if (Status same = database.sameInputOnEveryRank("in.dl"); !same.ok()) return same.message();
    if (!loaded) return "the input has errors";
    if (Status status = database.evaluate(); !status.ok()) return status.message();
    print(database.evaluationDiagnostics());
    if (insight) insight->phase(Phase::Writing);
    if (Status status = database.write(output, {}, merged); !status.ok()) return status.message();
    if (root) {
        if (Status status = output.commit(); !status.ok()) return status.message();
        if (Status status = insight->finish(); !status.ok()) return status.message();
    }
    return "";
}

}  // namespace

RankedRun runOnRanks(const std::string& dir, const std::string& input, int ranks, unsigned jobs, bool merged,
                     const std::vector<std::string>& otherInputs) {
    const std::string inputPath = dir + "/ranked-in.dl", outputPath = dir + "/ranked-out.dl",
                      statsPath = dir + "/ranked-stats.json";
    {
        std::ofstream f(inputPath, std::ios::binary | std::ios::trunc);
        f << input;
    }
    // Files that do not exist yet are linked in place; one replaced would
    // be renamed by a helper process, which ThreadSanitizer takes for a
    // fork of this process (and then forbids the ranks' threads).
    ::unlink(outputPath.c_str());
    ::unlink(statsPath.c_str());
    // One slot per rank, so the threads store their results without a lock; ranks 0 still gets
    // one, as max(0, 1) is 1.
    std::vector<std::string> errors(static_cast<std::size_t>(std::max(ranks, 1)));
    std::string warnings;  // written by rank 0's thread alone
    if (ranks == 0) {
        errors[0] = runRank(nullptr, inputPath, outputPath, statsPath, jobs, merged, warnings);
    } else {
        ThreadGroup group(ranks);
        std::vector<std::thread> threads;
        std::vector<std::string> inputs(static_cast<std::size_t>(ranks), inputPath);
        // Rank 0 keeps the common input. With 3 ranks and otherInputs {"", "x"}, rank 1 keeps it
        // too and rank 2 reads ranked-in-2.dl.
        for (std::size_t r = 1; r < inputs.size() && r <= otherInputs.size(); ++r) {
            if (otherInputs[r - 1].empty()) continue;
            inputs[r] = dir + "/ranked-in-" + std::to_string(r) + ".dl";
            std::ofstream f(inputs[r], std::ios::binary | std::ios::trunc);
            f << otherInputs[r - 1];
        }
        // The input files are written and closed by now; `r` is captured by value because the loop
        // changes it.
        for (int r = 0; r < ranks; ++r)
            threads.emplace_back([&, r] {
                // An exception leaving the thread's function would end the whole test process, so
                // it becomes this rank's error.
                try {
                    errors[static_cast<std::size_t>(r)] = runRank(&group.comm(r), inputs[static_cast<std::size_t>(r)],
                                                                  outputPath, statsPath, jobs, merged, warnings);
                } catch (const std::exception& e) {
                    errors[static_cast<std::size_t>(r)] = std::string("exception: ") + e.what();
                }
            });
        for (std::thread& thread : threads) thread.join();
    }
    RankedRun run;
    for (std::size_t r = 0; r < errors.size(); ++r)
        if (!errors[r].empty()) run.error += "rank " + std::to_string(r) + ": " + errors[r] + "\n";
    // A failed run carries only its error; the warnings gathered so far are dropped.
    if (!run.error.empty()) return run;
    run.ok = true;
    run.warnings = warnings;
    run.output = contentOf(outputPath);
    run.stats = nlohmann::json::parse(contentOf(statsPath));
    return run;
}

std::string rankFreeCounts(const nlohmann::json& stats) {
    std::ostringstream s;
    // The keys must be present: operator[] on a const json cannot add a missing one.
    for (const nlohmann::json& rule : stats["rules"])
        s << "line " << rule["line"] << ": " << rule["rows_added"] << " added, " << rule["rounds_adding_rows"]
          << " rounds, " << rule["derivations"] << " derivations\n";
    s << "rounds " << stats["rounds"] << "\n";
    return s.str();
}
