// Placement: which relations a run on several ranks splits between them and
// which every rank holds whole, decided from the program plan alone, so that
// every rank decides the same.
//
// A rank joins only bindings whose first row it holds (Evaluator.h), and
// looks every other atom up in what it holds, so a split relation must only
// ever be read first: a relation is split when rules derive it, it has no
// rows before evaluation, no negated atom or aggregate reads it, and every
// rule that reads it reads it once, with every other atom of that rule over
// a relation held whole that does not grow while the rule runs (a loaded
// relation, or one completed by an earlier stratum). Everything else is held
// whole: the loaded relations, and the derived ones that fail the test (they
// cost the memory of one process on every rank). Where a split relation's
// rows go is a hash of some of their columns (splitKeys()).
//
// Plain function of the plan; for one thread.
#pragma once

#include <vector>

#include "rules/ProgramPlan.h"

// Per relation number of the plan: whether it is split over the ranks.
std::vector<bool> splitRelations(const ProgramPlan& plan);

// Per relation number: the column whose value tells which rank holds a
// row of a split relation (kWholeRow: all of them). A column that every rule
// deriving the relation from itself copies from the same column of its
// body's atom over it (column 0 of path(X,Z)<-path(X,Y),edge(Y,Z)) keeps a
// derived row on the rank of the row it came from, so such rows need not
// travel; the first such column is the key.
inline constexpr int kWholeRow = -1;
std::vector<int> splitKeys(const ProgramPlan& plan, const std::vector<bool>& split);
