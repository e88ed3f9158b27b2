// Evaluator: runs compiled rules to their fixpoint, semi-naively.
//
// The first round applies every rule to the relations as they stand. Each
// later round only looks at combinations that use at least one row added in
// the round before: for a rule, one variant per body atom over a relation that
// rules can grow, reading that atom's new rows, the atoms before it in their
// older rows and the atoms after it in full. Rows are numbered in the order
// they were added, so "older", "new" and "full" are ranges of row numbers.
//
// A variant is a join order: it scans its first atom and then looks every
// further atom up through a hash index on the columns already bound, choosing
// at each step the atom with the most bound columns. Comparisons are checked
// as soon as their variable is bound.
//
// The evaluator borrows the plans and relations; derived rows go into the head
// relations, which must have row tracking on (Relation::trackRows).
#pragma once

#include <cstdint>
#include <vector>

#include "relational/Relation.h"
#include "rules/RulePlan.h"
#include "values/CellPool.h"

class Evaluator {
public:
    explicit Evaluator(const std::vector<RulePlan>& plans);
    void run();

private:
    enum class Source { Old, Delta, Full };

    struct Op {
        enum class Kind { CheckConstant, CheckSlot, Bind };
        Kind kind;
        std::uint32_t column;
        std::uint32_t value;  // cell or slot
        bool limited = false; // for Bind: check the slot's interval
    };

    struct Step {
        Relation* relation = nullptr;
        std::uint32_t relationNo = 0;
        Source source = Source::Full;
        HashIndex* index = nullptr;       // null: scan the range
        std::vector<ArgPlan> key;         // values of the index's columns
        std::vector<Op> ops;              // checks and binds, in order
        std::vector<CellId> keyBuffer;
    };

    struct Variant {
        const RulePlan* plan = nullptr;
        std::uint32_t deltaRelation = 0;  // the relation whose new rows it reads
        bool initial = false;
        std::vector<Step> steps;
    };

    Variant buildVariant(const RulePlan& plan, int deltaAtom);
    std::uint32_t relationNumber(Relation* relation);
    void runVariant(Variant& variant);
    // Makes plan the rule being applied, with its equalities' slots set.
    void begin(const RulePlan& plan);
    void execute(Variant& variant, std::size_t stepNo);
    bool apply(const Step& step, const CellId* row);
    void emit(const RulePlan& plan);
    void flush();

    const std::vector<RulePlan>& plans_;
    std::vector<Relation*> relations_;
    std::vector<std::size_t> oldEnd_, end_;  // per relation: the current round's ranges
    std::vector<bool> grows_;                // per relation: some rule derives into it
    std::vector<Variant> initial_, deltas_;
    const RulePlan* current_ = nullptr;
    std::vector<CellId> slots_;
    std::vector<CellId> pending_;  // derived rows not yet inserted into current_'s head
    std::vector<const RulePlan*> atomless_;
};
