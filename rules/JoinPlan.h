// JoinPlan: the join order of one rule variant. The ProgramPlan orders every
// variant by known columns before evaluation; the Evaluator orders them again
// from the data when their stratum starts, and again between two rounds for a
// variant whose relations have grown or shrunk much since
// (Evaluator::replanChanged). A variant is never changed while a round runs it.
//
// Evaluation is semi-naive (see Evaluator.h): the first round applies each
// rule once to the relations as they stand; each later round applies, per
// body atom over a relation that rules grow, a *variant* that reads that
// atom's rows new in the round before, the atoms before it in their older rows
// and the atoms after it in full. A variant is a list of steps, one per body
// atom: the first step scans its atom's rows; every further step looks its
// atom up through an index on the columns whose values are known by then.
// Each step checks constants and repeated variables, binds new variables, and
// checks a comparison with a constant as soon as its variable is bound; the
// rule's other items (RulePlan::items: comparisons of terms, assignments,
// negated atoms, aggregates) run after the step that binds the last slot they
// need, in the order written, or before the first step when they need none
// that an atom binds. An assignment or aggregate result binds its slot there.
//
// planVariant() with estimates (JoinEstimates.h) chooses the order from the
// data, greedily: the delta atom first in a later round's variant, else the
// atom expected to yield the fewest rows; then, each time, of the atoms that
// share a known column with those placed (any atom when none does), the one
// expected to yield the fewest rows out, ties to the atom with more known
// columns, then to the earlier one. Without estimates it orders by known
// columns alone, which is what decides which relations keep a log (an atom
// over a derived relation without one is never scanned in full by either).
// planLookups() orders the search that explains a row (Explanation.h) by
// known columns too. All of them only read the RulePlan and keep a pointer
// to it; the RulePlan must outlive the variant.
//
// Threads: a Variant is plain data, made and replaced on one thread between
// rounds with no reader; during a round every worker reads the variant it
// runs at once (const), and nothing changes it. The planners read the
// RulePlan and fill the estimates' cache: they run on one thread, the one
// that runs the evaluation (or the explanation).
#pragma once

#include <cstdint>
#include <vector>

#include "rules/JoinEstimates.h"
#include "rules/RulePlan.h"

// Which rows of its relation a step reads: those older than the round before,
// those new in the round before, or all.
enum class Source { Old, Delta, Full };

struct Op {
    enum class Kind { CheckConstant, CheckSlot, Bind };
    Kind kind;
    std::uint32_t column;
    std::uint32_t value;   // cell or slot
    bool limited = false;  // for Bind: check the slot's interval of allowed ids
};

struct Step {
    std::uint32_t atom = 0;      // index into RulePlan::atoms
    std::uint32_t relation = 0;  // the atom's relation, numbered by the ProgramPlan
    Source source = Source::Full;
    std::vector<std::uint32_t> keyColumns;  // looked up through an index on these; empty: scan
    std::vector<ArgPlan> key;               // where each key column's value comes from
    std::vector<Op> ops;                    // checks first, then binds
    std::vector<std::uint32_t> items;       // RulePlan::items run after the ops
    double estimate = 0;                    // rows expected out of the step (a later round's: per new row)
};

struct Variant {
    const RulePlan* plan = nullptr;
    int deltaAtom = -1;                 // the atom whose new rows it reads; -1 for the first round
    std::vector<std::uint32_t> before;  // RulePlan::items run before the first step
    std::vector<Step> steps;
    // A later round's variant planned from the data: the rows its steps are
    // expected to yield in a round whose delta holds d rows, fixedCost +
    // rowCost * d (a variant that starts with the new rows costs nothing
    // else; one that looks them up later pays for the steps before).
    double fixedCost = 0, rowCost = 0;
};

// Plans the variant of `plan` that reads atom deltaAtom's new rows, or the
// first-round variant when deltaAtom is -1, by known columns. A plan without
// atoms gets a variant of no steps whose items all run before.
Variant planVariant(const RulePlan& plan, int deltaAtom);
// The same, ordered by what `estimates` expect of the relations as they
// stand; every atom must have its relation. A first-round variant with
// firstAtom set scans that atom first (a relation split over several ranks
// must be scanned, never looked up).
Variant planVariant(const RulePlan& plan, int deltaAtom, JoinEstimates& estimates, int firstAtom = -1);

// The variant of a later round that does not start with the new rows: it
// scans another atom's rows first (one with rows in a store) and looks the
// new rows up by a key once one is known, for rounds whose new rows are many
// beside what the other atoms yield. Ordered as planVariant() orders, the new
// rows' atom expected to yield its relation's matches scaled by
// `deltaRows` (the new rows expected) over the relation's rows. No steps
// when no such order exists (every other atom lacks a store, or the new
// rows' atom shares no variable with the others).
Variant planDeltaLater(const RulePlan& plan, int deltaAtom, JoinEstimates& estimates, double deltaRows);

// Plans the search for the body rows that give one known head row: the slots
// in `bound` (the head's variables, the equalities') are set before the first
// step, and every step, the first included, looks its atom up through the
// columns known by then (a step with none scans); of atoms with as many
// known columns, the one over fewer stored rows goes first. Every step reads
// all rows (Source::Full); the caller limits them. At least one atom, each
// with its relation.
Variant planLookups(const RulePlan& plan, std::vector<bool> bound);

// Runs a step's ops on one row (its cells, or an index's payload when the
// ops were moved onto payload positions): checks constants and variables
// bound before, and binds new variables into `slots`, each within the ids the
// plan's comparisons allow. False, with some slots perhaps written, when the
// row does not fit. Inline: the evaluator runs it for every row it reads.
inline bool applyOps(const std::vector<Op>& ops, const CellId* row, const RulePlan& plan, CellId* slots) {
    for (const Op& op : ops) {
        const CellId cell = row[op.column];
        switch (op.kind) {
            case Op::Kind::CheckConstant:
                if (cell != op.value) return false;
                break;
            case Op::Kind::CheckSlot:
                if (cell != slots[op.value]) return false;
                break;
            case Op::Kind::Bind:
                if (op.limited && (cell < plan.low[op.value] || cell > plan.high[op.value])) return false;
                slots[op.value] = cell;
                break;
        }
    }
    return true;
}
