// Test support: one run of a program as under mpirun, but with its ranks as
// threads of the test process (ThreadComm), each with a Database of its own
// that loads the whole input, evaluates its share and writes its part of
// OUTPUT; or the same steps in one process, for comparison. The report of
// --stats comes back as JSON, for the counts that must not depend on the
// ranks (rows added, rounds and derivations per rule).
//
// One call at a time per thread; the ranks' threads are its own.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct RankedRun {
    bool ok = false;
    std::string output;    // OUTPUT as written
    nlohmann::json stats;  // the --stats JSON
    std::string warnings;  // rank 0's warnings, as printed
    std::string error;     // what failed, when !ok
};

// Runs `input` (rule lines, an empty line, blocks) on `ranks` thread ranks
// (0: one process with no Comm at all), each with `jobs` workers; with
// `merged`, rank 0 writes all of OUTPUT. Files go to `dir`. Rank r reads
// otherInputs[r - 1] instead where that is given and not empty, as a rank
// with its own copy of INPUT would.
RankedRun runOnRanks(const std::string& dir, const std::string& input, int ranks, unsigned jobs = 1,
                     bool merged = false, const std::vector<std::string>& otherInputs = {});

// The figures of a --stats report that a run on any number of ranks shares
// with the single process: per rule its line, rows added, rounds adding
// rows and derivations, and the run's rounds.
std::string rankFreeCounts(const nlohmann::json& stats);
