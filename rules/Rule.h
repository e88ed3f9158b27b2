// Rule: one rule line read into its head, body atoms and comparisons, with
// constants interned into the CellPool.
//
// parseRule() checks everything that can be told from the line alone: the
// arrow, the items, the operators, the constants, that every variable used by
// the head or a comparison is bound by the body, and that the body has
// something to start from; and it warns about what is accepted but very likely
// a mistake (an arrow not written "<-", text after an atom, a number with
// ignored characters, a body that is a cross product). Checks that need the
// relations of the whole file (column counts, unknown relations) are
// checkProgram()'s (ProgramCheck.h). Every problem carries its place in the line.
//
// Plain data and a pure function of the line (and the pool it interns into).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/CellPool.h"
#include "values/Problem.h"

struct Term {
    enum class Kind { Variable, Constant, Wildcard };
    Kind kind = Kind::Wildcard;
    std::string text;               // as written
    CellId cell = CellPool::kNone;  // for constants
    std::size_t offset = 0;         // where it starts in the line
};

// The most atoms one rule body may have. Evaluation plans one join order per
// atom over a growing relation, each as long as the body, and runs a join one
// level deep per atom; the limit keeps both small (a quarter million steps)
// while leaving room for any rule written by hand or generated sensibly.
inline constexpr std::size_t kMaxBodyAtoms = 256;

struct BodyAtom {
    std::string name;
    std::vector<Term> args;
    std::string text;        // the item as written
    std::size_t offset = 0;  // where the item starts in the line
};

// A comparison read as "variable op constant": code -2 "<", -1 "<=", 0 "=" or
// "==", 1 ">=", 2 ">" (a constant written on the left is mirrored).
struct Condition {
    std::string variable;
    std::int8_t code = 0;
    CellId constant = CellPool::kNone;
    std::string text;                // the item as written
    std::size_t offset = 0;          // where the item starts in the line
    std::size_t variableOffset = 0;  // and where its variable does
};

struct Rule {
    std::uint32_t number = 0;    // its place among the rule lines, from 0: the rule's identity
    std::size_t line = 0;        // its line in the input
    std::string text;            // the line as written
    std::size_t headLength = 0;  // the head is the line's first headLength bytes
    std::string headName;
    std::vector<Term> head;                // head arguments
    std::vector<std::string> headColumns;  // head arguments, constants written "_"
    std::vector<BodyAtom> atoms;
    std::vector<Condition> conditions;

    // Replaces every constant's id by map[id].
    void remapCells(const std::vector<CellId>& map);
};

struct RuleParse {
    bool ok = false;
    bool headOk = false;  // headName and head are usable even when !ok
    Rule rule;
    std::vector<Problem> problems;  // errors (then !ok) and warnings, offsets into the line
};

RuleParse parseRule(std::string_view line, CellPool& pool);

// When the text (a rule line or one of its items) is written as if the
// language had a construct it does not have (negation, "!=", arithmetic,
// aggregates, ":-", a final "."), a plain statement saying so, to follow a
// message about that text; otherwise empty. Text between single quotes is
// not looked at.
std::string unsupportedConstruct(std::string_view text);
