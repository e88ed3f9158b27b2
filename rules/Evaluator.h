// Evaluator: runs compiled rules to their fixpoint, semi-naively.
//
// The first round applies every rule to the relations as they stand. Each
// later round only looks at combinations that use at least one row added in
// the round before, through the rule's variants (JoinPlan.h). Rows are
// numbered in the order they were added, so "older", "new" and "full" are
// ranges of row numbers; a relation's indexes hold the rows that were there
// when the round began (Relation::nextRound), and so does its log.
//
// The evaluator borrows the plans and relations; it makes every head relation
// one that rules derive into (Relation::startDeriving), with a log where a
// variant reads it in full or through an index, and derived rows go there.
// An optional EvaluationWatch, also borrowed, hears about progress at coarse
// points; with every relation logged, the round ends it hears of are what
// tells a row's round from its row number.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "relational/Relation.h"
#include "rules/EvaluationWatch.h"
#include "rules/JoinPlan.h"
#include "rules/RulePlan.h"
#include "values/CellPool.h"

class Evaluator {
public:
    // Every id in the relations and plans is below idLimit. With logAll,
    // every relation that rules derive into keeps its rows in the order they
    // were added, whether or not a variant needs that.
    Evaluator(const std::vector<RulePlan>& plans, CellId idLimit, bool logAll = false);
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;
    void run();

    // The watch to tell of progress, or null; set before run().
    void watch(EvaluationWatch* watch) { watch_ = watch; }
    // The variants run: the first round's, then those of later rounds.
    std::vector<const Variant*> variants() const;

private:
    // Step i of a planned variant with what running it needs: its relation,
    // that relation's number here, its index, and room for the key.
    struct BoundStep {
        Relation* relation = nullptr;
        std::uint32_t relationNo = 0;
        HashIndex* index = nullptr;  // null: scan the range
        std::vector<CellId> keyBuffer;
        std::vector<Op> ops;  // the step's ops, on payload positions when it uses the index
    };

    struct Runner {
        Variant variant;
        std::uint32_t deltaRelation = 0;  // the relation whose new rows it reads
        std::vector<BoundStep> steps;
    };

    Runner bind(Variant variant);
    std::uint32_t relationNumber(Relation* relation);
    void runVariant(Runner& runner);
    // Makes plan the rule being applied, with its equalities' slots set.
    void begin(const RulePlan& plan);
    void execute(Runner& runner, std::size_t stepNo);
    bool apply(const std::vector<Op>& ops, const CellId* row);
    void emit(const RulePlan& plan);
    void flush();
    // Notes that the relation got rows in this round.
    void touch(std::uint32_t relationNo);

    const std::vector<RulePlan>& plans_;
    std::vector<Relation*> relations_;
    std::vector<std::size_t> oldEnd_, end_;  // per relation: the current round's ranges
    std::vector<bool> grows_;                // per relation: some rule derives into it
    std::unordered_map<Relation*, std::uint32_t> numbers_;
    std::vector<std::uint32_t> headNo_;      // per plan: its head's relation number
    std::vector<Runner> initial_, deltas_;
    std::vector<std::vector<std::uint32_t>> deltasOf_;  // per relation: the delta runners reading its new rows
    std::vector<std::uint32_t> touched_;     // relations that got rows in this round
    std::vector<bool> touchedMark_;
    const RulePlan* current_ = nullptr;
    std::vector<CellId> slots_;
    std::vector<CellId> pending_;  // derived rows not yet inserted into current_'s head
    std::vector<const RulePlan*> atomless_;
    EvaluationWatch* watch_ = nullptr;
    std::size_t derived_ = 0, added_ = 0;  // rows produced (repeats included) and rows new, so far
};
