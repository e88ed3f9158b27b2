/*
 * Turns each rank's values or counters into a flat list of words, gathers every rank's list on
 * every rank and reads them back in rank order. The totals carry no labels: a figure is known only
 * by its position, so the loops that write them and the loops that read the sums must keep the
 * same order. A failed gather is returned before the cells or the totals change.
 */
#include "dist/RankTotals.h"

#include "dist/NewValueWords.h"

#include <algorithm>

Status shareNewValues(Comm& comm, CellPool& cells) {
    Comm::Words mine;
    const std::size_t count = cells.newValueCount();
    for (std::size_t i = 0; i < count; ++i) appendNewValue(mine, cells, cells.orderedEnd() + static_cast<CellId>(i));
    std::vector<Comm::Words> all;
    if (Status status = comm.allGather(mine, all); !status.ok()) return status;
    // Every rank replays the same lists in the same order, its own included; another order on one
    // rank could number values differently there.
    for (const Comm::Words& values : all)
        for (std::size_t at = 0; at < values.size();) readNewValue(values, at, cells);
    return Status::success();
}

Status addUpRanks(Comm& comm, const ProgramPlan& plan, const Evaluator& evaluator, const RankedRounds& ranked,
                  const std::vector<Relation*>& relations, const std::vector<const Relation*>& split,
                  RankTotals& totals) {
    // A split relation's rows and a split head's added rows are the sum of
    // the ranks'; a whole relation's those of rank 0, which holds it all;
    // steps' rows and bytes are the sum.
    auto isSplit = [&](const Relation* relation) {
        return std::find(split.begin(), split.end(), relation) != split.end();
    };
    const bool root = comm.rank() == 0;
    Comm::Words mine;
    auto put = [&](std::uint64_t value) { appendWide(mine, value); };
    std::uint64_t held = 0;
    for (const Relation* relation : relations) {
        // The other ranks put 0 for a whole relation, so plain addition yields rank 0's count and
        // positions still match.
        put(isSplit(relation) || root ? relation->size() : 0);
        put(relation->bytesHeld());
        if (isSplit(relation)) held += relation->size();
    }
    for (std::size_t r = 0; r < plan.rules.size(); ++r) {
        put(evaluator.ruleTried()[r]);
        const Relation* head = plan.rules[r].head;
        put(head != nullptr && (isSplit(head) || root) ? evaluator.ruleAdded()[r] : 0);
    }
    put(ranked.bytesSent());
    // Must stay last: the maximum below reads it from the final two words.
    put(held);
    // Each figure takes two words: 2 relations and 3 rules give 4 + 6 + 2 = 12 figures in 24
    // words.
    std::vector<std::uint64_t> sums(mine.size() / 2, 0);
    std::uint64_t most = 0;
    std::vector<Comm::Words> all;
    if (Status status = comm.allGather(mine, all); !status.ok()) return status;
    for (const Comm::Words& words : all) {
        for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += wideAt(words, 2 * i);
        most = std::max(most, wideAt(words, words.size() - 2));
    }
    totals = RankTotals{};
    totals.ranks = static_cast<unsigned>(comm.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < relations.size(); ++i) {
        totals.rows.push_back(sums[at++]);
        totals.bytes.push_back(sums[at++]);
    }
    for (std::size_t r = 0; r < plan.rules.size(); ++r) {
        totals.tried.push_back(sums[at++]);
        totals.added.push_back(sums[at++]);
        // Taken from this rank, not summed.
        totals.rounds.push_back(ranked.ruleRounds()[r]);
    }
    totals.bytesSent = sums[at++];
    totals.exchanges = ranked.exchanges();
    totals.mostRows = most;
    // Here `at` has reached the sum of `held`; the division rounds down, so 5 and 8 rows on two
    // ranks give mean 6, most 8.
    totals.meanRows = sums[at] / totals.ranks;
    return Status::success();
}
