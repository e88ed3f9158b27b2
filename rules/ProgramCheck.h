// ProgramCheck: reads and checks every rule line of a program against the
// relations of the whole file, and creates the relations that only rules
// derive.
//
// Each line is parsed on its own (parseRule, Rule.h); then, once every head is
// known, the checks that need the whole file: a head whose argument count
// differs from its relation's columns, a body atom naming a relation that no
// block loads and no rule derives (with the closest known name as a
// suggestion), a body atom with more arguments than its relation has columns;
// and, on rules read without an error, the warnings for what is accepted but
// rarely meant: a body atom with fewer arguments than its relation has
// columns, a variable that occurs once in its rule, a double-quoted argument
// (a variable, not a string). Each is a function of its own.
// The first head of a relation that no block loads creates it in the catalog,
// in rule order, which is also its place in the output.
//
// A pure function of its inputs but for what it adds to the catalog and the
// pool and what it reports; for one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "relational/Catalog.h"
#include "rules/Rule.h"
#include "values/CellPool.h"
#include "values/Problem.h"

// A rule line as the input holds it.
struct SourceRule {
    std::size_t line = 0;
    std::string text;
};

// The names of the relations that rule heads name: those the rules derive.
std::set<std::string, std::less<>> ruleHeads(const std::vector<SourceRule>& source);

// The names of the relations that blocks load (the catalog's) and that rule
// heads name: what decides which body items are atoms (Rule.h).
std::set<std::string, std::less<>> relationNames(const std::vector<SourceRule>& source, const Catalog& catalog);

// One Rule per source line, in the same order (Rule::number is the index),
// each holding its line's text; problems go to `problems`. A rule with an error is still returned, as far
// as it could be read; the caller must not evaluate rules when an error was
// reported.
std::vector<Rule> checkProgram(std::vector<SourceRule> source, Catalog& catalog, CellPool& pool, ProblemSink& problems);
