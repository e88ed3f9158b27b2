// RulePlan: a checked Rule compiled against the relations of a Database, once,
// before evaluation: variables become numbered slots, every comparison of a
// variable with a constant becomes one interval of allowed CellIds (ids are
// in value order by then), equalities with a constant preset their variable,
// and atoms point at their relations. The other items (comparisons of terms,
// assignments, negated atoms, aggregates) become ItemPlans, which the join
// plan places where their slots are bound; an aggregate's braces become a
// RulePlan of their own, whose head is the group.
//
// Ids that evaluation creates for computed numbers (CellPool::numberId) lie
// above the ordered ones, outside every interval: in a program that computes
// numbers, comparisons with constants are items checked by value instead.
//
// A plan borrows the relations it names and the pool; they must outlive it.
//
// Threads: compiled on one thread; plain data from then on, read (const) by
// every worker of a round at once and changed by no one. admits() and holds()
// only read (holds() the pool's ordered values and computed numbers, which
// CellPool lets several threads read at once).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relational/Relation.h"
#include "rules/Expression.h"
#include "rules/Pattern.h"
#include "rules/Rule.h"
#include "values/CellPool.h"

struct ArgPlan {
    enum class Kind { Constant, Variable, Wildcard };
    Kind kind = Kind::Wildcard;
    std::uint32_t value = 0;  // the CellId of a constant, the slot of a variable
};

struct AtomPlan {
    Relation* relation = nullptr;  // null when no relation of that name exists
    std::vector<ArgPlan> args;     // one per argument written (may be fewer than the columns)
    std::uint32_t number = 0;      // the relation, numbered by the ProgramPlan
};

inline constexpr std::uint32_t kNoSlot = 0xffffffffu;

struct RulePlan;

// An aggregate: its braces compiled as a rule over slots of their own, whose
// head arguments are the group's variables; the term over those slots.
struct AggregatePlan {
    Aggregate::Kind kind = Aggregate::Kind::Count;
    std::unique_ptr<RulePlan> inner;
    ExprCode term;  // not for count
    // The aggregate as one node, for a result that fails (a count or sum
    // past 32 bits, a sum over a string): its text after the "=", where it
    // stands, and the group's variables, whose values the example shows.
    ExprCode result;
    std::vector<std::uint32_t> group;  // the group's slots in the outer rule, in the inner head's order
    bool correlated = false;           // evaluated per group (Aggregate::correlated)
};

// A body item other than an atom, run once the slots it needs are bound.
struct ItemPlan {
    enum class Kind : std::uint8_t { Compare, Assign, Predicate, Negation, Aggregate };
    Kind kind = Kind::Compare;
    std::vector<std::uint32_t> needs;  // the slots it reads
    std::uint32_t binds = kNoSlot;     // Assign, Aggregate: the slot it sets (else a test)
    ExprCode left, right;              // Compare, Predicate; Assign: right is the value
    CompareOp op = CompareOp::Equal;
    // Predicate: written after "!"; match()'s pattern when it is a constant,
    // compiled once; the item as one node, for a computed pattern that is
    // not valid (its text, where it stands, and its variables).
    bool negated = false;
    std::shared_ptr<const Pattern> pattern;
    ExprCode whole;
    AtomPlan atom;                // Negation: the atom that must have no row
    std::uint32_t aggregate = 0;  // Aggregate: index into RulePlan::aggregates
    std::uint32_t id = 0;         // Negation, Aggregate: numbered over the whole program
    std::string text;             // the item as written
    std::size_t offset = 0;       // where it starts in the line
};

struct RulePlan {
    std::uint32_t number = 0;  // the rule's (Rule::number)
    std::size_t line = 0;
    bool never = false;  // the body can match nothing (contradictory comparisons, a missing relation)
    std::uint32_t slotCount = 0;
    std::vector<std::string> slotNames;                    // the variable of each slot, as written
    std::vector<CellId> low, high;                         // allowed ids of each slot, inclusive
    std::vector<bool> limited;                             // whether a comparison narrows the slot at all
    std::vector<std::pair<std::uint32_t, CellId>> preset;  // slots set by equalities
    std::vector<AtomPlan> atoms;
    std::vector<ItemPlan> items;
    std::vector<AggregatePlan> aggregates;
    Relation* head = nullptr;
    std::uint32_t headNumber = 0;  // the head's relation, numbered by the ProgramPlan
    std::vector<ArgPlan> headArgs;
};

// Compiles a rule whose constants are value-ordered ids of pool. `find`
// returns the relation of a name, or null. `newNumbers`: evaluation may
// create numbers (the program has assignments or aggregates), which no
// interval of ordered ids can judge.
RulePlan compileRule(const Rule& rule, const CellPool& pool, const std::function<Relation*(const std::string&)>& find,
                     bool newNumbers);

// Whether `id` fits the comparisons with constants of `slot` (its interval
// of ordered ids; a program that computes numbers has none).
inline bool admits(const RulePlan& plan, std::uint32_t slot, CellId id) {
    return !plan.limited[slot] || (id >= plan.low[slot] && id <= plan.high[slot]);
}

// What a predicate says of its two values.
enum class PredicateTest : std::uint8_t { Holds, False, BadPattern };

// Tests the predicate `item` (contains(left,right) or match(left,right), or
// their negations): each holds only of two strings; a computed pattern that
// is not valid is BadPattern, whether negated or not.
PredicateTest testPredicate(const ItemPlan& item, const TermValue& left, const TermValue& right, const CellPool& pool);

// Whether `op` holds between two term values: numbers by value, strings by
// their bytes; a number and a string are never equal and never ordered, so
// only "!=" holds between them.
bool holds(const TermValue& left, CompareOp op, const TermValue& right, const CellPool& pool);
