// JoinEstimates: what the join planner (JoinPlan.h) guesses of the rows a
// step will yield, from the relations as they stand: how many rows a
// relation holds, how many of them share one key on given columns (rows over
// distinct keys), and which share of a column's values lies in an interval.
//
// Distinct keys are counted exactly where that is cheap (an index on those
// columns already counts them; a sorted store counts a leading run of
// columns in one pass; a small relation is counted whole), and otherwise
// estimated from a sample of kSampleRows rows spread over the relation (the
// guaranteed-error estimator: keys seen once in the sample are scaled by the
// square root of the sampling ratio, keys seen more often counted as they
// are). Guesses are remembered per relation until forget() is told that it
// changed.
//
// Borrows the relations it is asked about; they must outlive it. For one
// thread at a time; the relations must not be inserted into meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "relational/Relation.h"

class JoinEstimates {
public:
    static constexpr std::size_t kSampleRows = 1 << 15;

    JoinEstimates() = default;
    JoinEstimates(const JoinEstimates&) = delete;
    JoinEstimates& operator=(const JoinEstimates&) = delete;

    // Rows the relation held when it was first asked about.
    double rows(const Relation& relation) { return static_cast<double>(knownOf(relation).rows); }
    // Rows expected for one key in these columns (ascending; empty: all
    // rows). An empty relation has unknown contents: one row a key.
    double matches(const Relation& relation, const std::vector<std::uint32_t>& columns);
    // The share of the relation's rows whose cell in `column` lies in
    // [low, high] (ids compare as values do); 1 for an empty relation.
    double fraction(const Relation& relation, std::uint32_t column, CellId low, CellId high);
    // Drops what is remembered of the relation (its rows changed).
    void forget(const Relation& relation) { known_.erase(&relation); }
    // Drops everything remembered.
    void clear() { known_.clear(); }

private:
    struct Known {
        std::size_t rows = 0;
        std::vector<CellId> sample;  // sampled rows end to end; all rows when they are few
        std::map<std::vector<std::uint32_t>, double> distinct;
    };
    Known& knownOf(const Relation& relation);
    double distinctKeys(const Relation& relation, Known& known, const std::vector<std::uint32_t>& columns) const;

    std::unordered_map<const Relation*, Known> known_;
};
