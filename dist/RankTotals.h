// RankTotals: the figures of a run over several ranks added up for the
// report of rank 0 (a split relation's rows and a split head's added rows
// are the sum of the ranks'; a whole relation's those of rank 0, which
// holds it all; steps' rows and bytes are the sum), and the values that
// evaluation computed on any rank, shared so that every rank numbers them
// alike.
//
// Both calls are collective: every rank makes them, in the same order; they
// fail as the Comm does. Borrow everything for the call; for the thread that
// owns the run.
#pragma once

#include <cstdint>
#include <vector>

#include "dist/Comm.h"
#include "dist/RankedRounds.h"
#include "relational/Relation.h"
#include "rules/Evaluator.h"
#include "rules/ProgramPlan.h"
#include "values/CellPool.h"

struct RankTotals {
    unsigned ranks = 1;
    std::vector<std::uint64_t> rows, bytes;           // per relation
    std::vector<std::uint64_t> tried, added, rounds;  // per rule
    std::uint64_t mostRows = 0, meanRows = 0;
    std::uint64_t bytesSent = 0, exchanges = 0;  // rows sent between ranks, all ranks'
};

// The totals over the ranks (into `totals`) of `relations` (in the
// statistics' order), of `split` (the relations split over the ranks) and of
// the rules of `plan` as `evaluator` and `rounds` ran them on this rank.
Status addUpRanks(Comm& comm, const ProgramPlan& plan, const Evaluator& evaluator, const RankedRounds& rounds,
                  const std::vector<Relation*>& relations, const std::vector<const Relation*>& split,
                  RankTotals& totals);

// Gives every rank the values that any rank computed (CellPool's new
// values), so that all number them alike.
Status shareNewValues(Comm& comm, CellPool& cells);
