// Rule: one rule line read into its head, body atoms and comparisons, with
// constants interned into the CellPool.
//
// parseRule() checks everything that can be told from the line alone: the
// arrow, the items, the operators, the constants, that every variable used by
// the head or a comparison is bound by the body, and that the body has
// something to start from. Checks that need the relations of the whole file
// (column counts, unknown relations) are the Database's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/CellPool.h"

struct Term {
    enum class Kind { Variable, Constant, Wildcard };
    Kind kind = Kind::Wildcard;
    std::string text;            // as written
    CellId cell = CellPool::kNone;  // for constants
};

struct BodyAtom {
    std::string name;
    std::vector<Term> args;
    std::string text;  // the item as written
};

// A comparison read as "variable op constant": code -2 "<", -1 "<=", 0 "=" or
// "==", 1 ">=", 2 ">" (a constant written on the left is mirrored).
struct Condition {
    std::string variable;
    std::int8_t code = 0;
    CellId constant = CellPool::kNone;
    std::string text;  // the item as written
};

struct Rule {
    std::size_t line = 0;
    std::string headName;
    std::vector<Term> head;                 // head arguments
    std::vector<std::string> headColumns;   // head arguments, constants written "_"
    std::vector<BodyAtom> atoms;
    std::vector<Condition> conditions;

    // Replaces every constant's id by map[id].
    void remapCells(const std::vector<CellId>& map);
};

struct RuleParse {
    bool ok = false;
    bool headOk = false;  // headName and head are usable even when !ok
    Rule rule;
    std::vector<std::string> problems;
};

RuleParse parseRule(std::string_view line, CellPool& pool);
