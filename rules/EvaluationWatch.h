// EvaluationWatch: what an Evaluator tells an onlooker (statistics, progress,
// the record of rounds that explanations need), and only at coarse points: a
// batch of derived rows inserted, one application of a rule done, one round
// done. Nothing is called per row, and an Evaluator without a watch calls
// nothing at all.
//
// The calls come from the thread that runs the Evaluator. An implementation
// that shares what it hears with other threads does its own synchronisation.
#pragma once

#include <cstddef>

struct RulePlan;

class EvaluationWatch {
public:
    virtual ~EvaluationWatch() = default;

    // Round `round` (1 is the first) is about to start / has ended: every row
    // it derived is in its relation by then.
    virtual void roundStarting(std::size_t /*round*/) {}
    virtual void roundDone(std::size_t /*round*/) {}
    // One application of the rule: all of its rows for this round, or one
    // variant of it (see JoinPlan.h). `tried` counts every row its join's
    // steps produced, the partial ones included; `derived` every head row it
    // produced, repeats included; `added` those that were new.
    virtual void applying(const RulePlan& /*plan*/) {}
    virtual void applied(const RulePlan& /*plan*/, std::size_t /*tried*/, std::size_t /*derived*/,
                         std::size_t /*added*/) {}
    // Running totals of the whole evaluation so far, after each batch of
    // derived rows went into its relation.
    virtual void inserted(std::size_t /*triedTotal*/, std::size_t /*addedTotal*/) {}
};
