// ProgramPlan: everything evaluation needs, worked out from the checked rules
// before the first round and never changed after: each rule compiled
// (RulePlan.h), the relations the rules read and derive, numbered, which of
// them rules grow and which keep a log, every variant ordered by known
// columns (JoinPlan.h; the Evaluator orders its own copies again from the
// data, and replans them between rounds), and the strata the rules are
// evaluated in, each to its own fixpoint.
//
// A rule is in its head's stratum (Strata.h): what a stratum's rules read
// negatively (negated atoms, aggregates) belongs to earlier strata, complete
// by then, and a relation that a later stratum reads is frozen when its own
// stratum ends (Stratum::freeze). Semi-naive evaluation
// (Evaluator.h) runs, per stratum, a first round of the stratum's `initial`
// variants and its atomless rules, then rounds of the `deltas` of the
// relations that grew in the round before.
//
// A relation keeps a log (every row in the order it was added, Relation.h)
// when a later round must scan it in full while it grows, when it was loaded
// (its store is where its rows already are), or when explanations need every
// row's number (logAll).
//
// An atom in an aggregate's braces with fewer arguments than its relation has
// columns binds only the columns written, and the braces count distinct
// bindings: two rows that differ only in the other columns are one binding.
// Such an atom reads a projection instead, the relation's distinct leading
// columns, which the first stratum that reads it fills from its complete
// source (Evaluator::prepareStratum).
//
// The plan borrows the relations it names (which must outlive it), owns its
// projections and points into itself (variants at their RulePlans): it can be
// moved, not copied.
//
// Threads: built on one thread; plain data from then on, read (const) by
// every worker of a round at once, and changed by no one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "relational/Catalog.h"
#include "rules/JoinPlan.h"
#include "rules/Rule.h"
#include "rules/RulePlan.h"
#include "values/CellPool.h"

struct Stratum {
    std::vector<const RulePlan*> atomless;  // rules without atoms: at most one row each, in the first round
    std::vector<Variant> initial;           // the first round's variants
    std::vector<Variant> deltas;            // the variants of later rounds
    // By relation number, for the relations whose new rows some delta reads
    // first: those deltas (indexes into `deltas`). Only those relations have
    // an entry, so that a program of many strata costs memory in proportion
    // to its rules, not to its strata times its relations.
    std::map<std::uint32_t, std::vector<std::uint32_t>> deltasOf;
    std::vector<std::uint32_t> derives;            // the relations its rules derive, by number
    std::vector<const ItemPlan*> negations;        // the negated atoms of its rules
    std::vector<const AggregatePlan*> aggregates;  // the aggregates of its rules, by ItemPlan::id
    std::vector<std::uint32_t> aggregateIds;       // ItemPlan::id of each of `aggregates`
    std::vector<std::uint32_t> freeze;             // relations it completes that later strata read
    // The projections it fills before it starts: (projection, source) by relation number.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> projections;
};

// A relation's distinct leading columns (see above).
struct Projection {
    std::unique_ptr<Relation> relation;  // named as its source, with its first columns
    std::uint32_t number = 0;            // its own among the plan's relations
    std::uint32_t source = 0;            // the relation it projects, complete when it is filled
};

struct ProgramPlan {
    ProgramPlan() = default;
    ProgramPlan(ProgramPlan&&) = default;
    ProgramPlan& operator=(ProgramPlan&&) = default;
    ProgramPlan(const ProgramPlan&) = delete;
    ProgramPlan& operator=(const ProgramPlan&) = delete;

    std::vector<RulePlan> rules;                          // per rule, in file order: rules[i].number == i
    std::vector<Relation*> relations;                     // every relation a rule reads or derives, by number
    std::vector<bool> derived;                            // per relation: some rule derives into it
    std::vector<bool> keepsLog;                           // per derived relation: it keeps a log
    std::vector<Stratum> strata;                          // in evaluation order
    std::vector<std::size_t> stratumOfRule;               // per rule
    std::vector<Projection> projections;                  // read by atoms in braces, numbered among `relations`
    std::uint32_t negationCount = 0, aggregateCount = 0;  // ItemPlan ids given

    // Every variant of every stratum: the first round's, then the later ones.
    std::vector<const Variant*> variants() const;
};

// Plans rules whose constants are value-ordered ids of `cells` (after
// orderValues), over the relations of `catalog` as they stand: loaded and
// sorted, derived ones empty. With logAll every derived relation keeps a log.
ProgramPlan planProgram(const std::vector<Rule>& rules, const Catalog& catalog, const CellPool& cells, bool logAll);
