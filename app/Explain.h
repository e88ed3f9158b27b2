// Explain: the --explain option: an atom such as path(1,5) or path('a',_) is
// read before the run, and after evaluation every row of its relation that it
// matches gets a derivation tree (Explanation.h), as text or as JSON. A
// wildcard explains at most kMaxExplained rows, the first in output order,
// and says how many matched; a row that does not hold is reported as such.
//
// Plain functions on data the caller lends; single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/Status.h"
#include "relational/Relation.h"
#include "rules/Evaluator.h"
#include "rules/Explanation.h"
#include "rules/ProgramPlan.h"
#include "rules/Rule.h"
#include "values/CellPool.h"

struct ExplainQuery {
    struct Arg {
        bool wildcard = false;
        CellType type = CellType::Unset;
        Number number;
        std::string text;  // a string's bytes, without quotes
    };
    std::string text;  // as given
    std::string name;
    std::vector<Arg> args;
};

constexpr std::size_t kMaxExplained = 10;

// Reads an atom whose arguments are values or "_" into query; a failure
// says why the text is none.
Status parseExplainQuery(const std::string& text, ExplainQuery& query);

// What the explanations need from a run, after evaluation and before the rows
// are put in output order.
struct ExplainContext {
    const std::vector<Relation*>& relations;  // every relation of the run
    const ProgramPlan& plan;
    const std::vector<Rule>& rules;
    CellPool& pool;
    const RoundEnds& ends;
    Evaluator& evaluator;
};

// Writes the explanations of every query to `out`, as text or as one JSON
// document ending with a line feed, a tree at a time as it is found. A
// failure is a write error.
Status explainQueries(const std::vector<ExplainQuery>& queries, const ExplainContext& context, bool json,
                      std::FILE* out);
