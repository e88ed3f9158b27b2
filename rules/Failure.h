// Failure: an arithmetic failure in one binding (where it happened, why, and
// the values of the failing part's variables), and the order that picks the
// one example a rule's warning shows among all its dropped bindings: the
// least values at the same place, so that the example is the same whatever
// the order in which workers or ranks met the bindings.
//
// Plain data; lessExample() only reads the pool, from any thread while
// nothing interns into it.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/Expression.h"
#include "values/CellPool.h"

struct Failure {
    const ExprCode* code = nullptr;  // null: none yet
    std::uint32_t node = 0;
    ArithmeticFailure kind = ArithmeticFailure::None;
    std::vector<CellId> values;
};

// Whether `candidate` is the better example to keep than `kept`: any
// failure beats none; in the same term, the one at the earlier operator of
// its program (an inner one before the one around it), at the same operator
// the one with the lesser values (value order, first difference decides);
// otherwise the one kept stays.
bool lessExample(const Failure& candidate, const Failure& kept, const CellPool& cells);
