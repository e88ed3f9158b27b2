// RulePlan: a checked Rule compiled against the relations of a Database, once,
// before evaluation: variables become numbered slots, every comparison on a
// variable becomes one interval of allowed CellIds (ids are in value order by
// then), equalities preset their variable, and atoms point at their relations.
//
// A plan borrows the relations it names; they must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "relational/Relation.h"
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
    Relation* head = nullptr;
    std::uint32_t headNumber = 0;  // the head's relation, numbered by the ProgramPlan
    std::vector<ArgPlan> headArgs;
};

// Compiles a rule whose constants are value-ordered ids of pool. `find`
// returns the relation of a name, or null.
RulePlan compileRule(const Rule& rule, const CellPool& pool, const std::function<Relation*(const std::string&)>& find);
