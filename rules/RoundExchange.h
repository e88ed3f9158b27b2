// RoundExchange: what the evaluator says to the other ranks of a run and
// learns from them, round by round, without knowing whether there are any.
// The evaluator calls it at fixed points (which rows of a first step this
// rank takes, where head rows go, the end of a slice of rows, the end of a
// round, the end of the run); a run on one process has the LocalExchange
// below, whose calls change nothing, and a run over several ranks the one of
// dist/RankedRounds.h.
//
// Every call may be collective on several ranks (every rank makes it, in the
// same order), except takes(), route() and inserted(), which the evaluator's
// workers call on their own rows, each with its own worker number, from
// several threads at once. The others are for the thread that runs the
// evaluation, and return a Status: they fail only when speaking to the other
// ranks does (Comm.h), after which the evaluation stops where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/Status.h"
#include "relational/Relation.h"
#include "rules/Failure.h"
#include "rules/JoinPlan.h"
#include "rules/RulePlan.h"

class RoundExchange {
public:
    RoundExchange() = default;
    RoundExchange(const RoundExchange&) = delete;
    RoundExchange& operator=(const RoundExchange&) = delete;
    virtual ~RoundExchange() = default;

    // Whether this rank runs what the run does once: rules without atoms,
    // and the count of the bindings an aggregate's braces dropped (every
    // rank computes aggregates whole).
    virtual bool leads() const { return true; }
    // The atom that a first-round variant of `plan` must read first, the
    // same on every rank, or -1 for the planner's own choice.
    virtual int firstAtom(const RulePlan& /*plan*/) const { return -1; }

    // Whether the run has this rank only.
    virtual bool alone() const { return true; }
    // Whether relation `relationNo`'s rows are split over the ranks, each
    // holding a share: a lookup of its rows finds this rank's only.
    virtual bool splits(std::uint32_t /*relationNo*/) const { return false; }
    // Whether a variant whose first step reads relation `relationNo` takes
    // only some of its rows on this rank (then takes() tells which), so that
    // each binding is joined on one rank only.
    virtual bool sharesRows(std::uint32_t /*relationNo*/) const { return false; }
    // Whether this rank takes a row read in one or two parts (a key and the
    // rest), the same on every rank for the same values.
    virtual bool takes(const CellId* /*first*/, std::uint32_t /*firstWidth*/, const CellId* /*second*/ = nullptr,
                       std::uint32_t /*secondWidth*/ = 0) const {
        return true;
    }
    // How many slices (`count`) the `rows` rows of a variant's first step
    // `first` are read in, each followed by endSlice(); as many on every rank.
    virtual Status slices(const Step& /*first*/, std::size_t /*rows*/, std::size_t& count) {
        count = 1;
        return Status::success();
    }

    // Head rows of rule `rule` that worker `worker` derived (`count` rows of
    // `width` cells, end to end): keeps at the front those this rank
    // inserts, takes the others to send, and returns how many it kept.
    virtual std::size_t route(unsigned /*worker*/, const RulePlan& /*rule*/, CellId* /*rows*/, std::size_t count) {
        return count;
    }
    // After worker `worker` inserted `count` kept rows of rule `rule` into
    // its head and some were new (Relation::addedFlags says which).
    virtual void inserted(unsigned /*worker*/, const RulePlan& /*rule*/, const CellId* /*rows*/,
                          std::size_t /*count*/) {}

    // Rows that came from other ranks: `count` rows of rule `rule`'s head.
    using Arrivals = std::function<void(std::uint32_t rule, const CellId* rows, std::size_t count)>;
    // The end of a slice: sends the rows taken by route() and inserted(),
    // and gives `arrive` what the other ranks sent here.
    virtual Status endSlice(const Arrivals& /*arrive*/) { return Status::success(); }

    // Where the evaluator stands between two rounds, for the calls below:
    // per relation, the ends of the round's older and of all rows; per rule,
    // the rows it added so far.
    struct RoundState {
        const std::vector<std::size_t>& oldEnd;
        const std::vector<std::size_t>& end;
        const std::vector<std::uint64_t>& ruleAdded;
    };
    // The relations that grew on any rank in the round just run (into
    // `out`), given those that grew here.
    virtual Status grewAnywhere(const std::vector<std::uint32_t>& grew, const RoundState& /*state*/,
                                std::vector<std::uint32_t>& out) {
        out = grew;
        return Status::success();
    }
    // Between rounds: moves rows of the relations in `grown` between the
    // ranks when one holds far more than its share; sets `moved` to the
    // relations whose rows moved (their new rows are the round's delta where
    // they land).
    virtual Status rebalance(const std::vector<std::uint32_t>& /*grown*/, std::vector<std::uint32_t>& moved) {
        moved.clear();
        return Status::success();
    }

    // Per rule, the bindings dropped for their arithmetic and the least example.
    struct Dropped {
        std::uint64_t count = 0;
        Failure example;
    };
    // After the last round: replaces every rank's `dropped` by the sum over
    // the ranks, each rule's example the least of theirs.
    virtual Status mergeDropped(std::vector<Dropped>& /*dropped*/) { return Status::success(); }
};

// The exchange of a run on one process: every row is this rank's.
class LocalExchange final : public RoundExchange {};
