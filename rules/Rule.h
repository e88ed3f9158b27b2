// Rule: one rule line read into its head and its body items, with constants
// interned into the CellPool.
//
// A body item is an atom p(...), a negated atom !p(...), a comparison of two
// terms (Expression.h) with one of < <= = == >= > !=, a predicate
// contains(Sub,S) or match(Pattern,S) (negated or not; held as a
// Comparison), or an aggregate
// V=count:{...}, V=sum T:{...}, V=mean T:{...}, V=min T:{...}, V=max T:{...}
// over an inner
// body of atoms, negated atoms and comparisons. Items are separated by
// commas outside parentheses, braces and quotes. Which form an item has
// depends on the relations of the whole file: an item whose text before its
// first "(" names a relation is an atom, whatever else it looks like; so the
// caller says which names are relations.
//
// The body, and an aggregate's braces, are one list of items in the order
// written (BodyItem, a variant over the item kinds). A pass that concerns
// every kind visits each item with one function per kind and no catch-all
// (Overloaded, base/Overloaded.h), so that a new kind fails to compile until
// each such pass has been told what to do with it; a pass that by its nature
// concerns one kind (the positive atoms, numbered as RulePlan numbers them,
// from positiveAtoms(); the aggregates' groups) picks its items out with
// std::get_if. Passes whose result depends on an order across kinds (the
// problems they report, the slots and items of a plan, the relations they
// note) go kind by kind (visitByKind): atoms, conditions, comparisons,
// negated atoms, aggregates, each kind's items as written. Every atom that a
// body reads, in the braces too, comes from forEachReadAtom().
//
// A variable is bound by a positive atom, by an equality with a constant, by
// an equality whose other side is bound (an assignment, Y=X+1), or as an
// aggregate's result. parseRule() tells everything that can be told from the
// line alone, in four steps, each run only when those before found no
// error: it parses the arrow, the items, the operators, the constants and
// expressions, warning about what it accepts but is very likely a mistake
// (an arrow not written "<-", text after an atom, a number with ignored
// characters); it settles which equalities bind, each aggregate's group and
// whether the braces depend on it; it checks that every variable of the
// head, a comparison, a negated atom or an aggregate's group is bound, and
// that no equality binds a variable used nowhere else; and it lints the
// whole body (a cross product). Checks that need the relations of the whole
// file (column counts, unknown relations, negation cycles) are
// checkProgram()'s (ProgramCheck.h). Every problem carries its place in the
// line.
//
// Plain data (a Rule owns its items by value) and a pure function of the
// line (and the pool it interns into), so parseRule() runs where the pool
// allows intern(): on one thread with nothing else interning (CellPool.h).
// A Rule may be read from several threads once built.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/Expression.h"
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

// The comparison operators, and the two predicates over strings:
// contains(Sub,S) and match(Pattern,S) (left, right), which are written
// as calls.
enum class CompareOp : std::uint8_t { Less, LessEqual, Equal, GreaterEqual, Greater, NotEqual, Contains, Match };

inline bool isPredicate(CompareOp op) { return op >= CompareOp::Contains; }

// A comparison of two terms that is not a Condition, or an assignment: an
// equality that binds the variable on one side from the other side; or a
// predicate, possibly negated (!contains(...)).
struct Comparison {
    Expr left, right;
    CompareOp op = CompareOp::Equal;
    bool negated = false;    // a predicate written after "!"
    int binds = 0;           // 1: binds the left variable; 2: the right one; 0: a test
    std::string text;        // the item as written
    std::size_t offset = 0;  // where the item starts in the line
};

// A negated atom !p(...): the atom must have no row. Its name is without the
// "!"; its text and offset are those of the whole item, "!" included.
struct NegatedAtom {
    BodyAtom atom;
};

struct Aggregate;

// One item of a body or of an aggregate's braces. The order of the kinds is
// the order visitByKind() goes in.
using BodyItem = std::variant<BodyAtom, Condition, Comparison, NegatedAtom, Aggregate>;

struct Aggregate {
    enum class Kind : std::uint8_t { Count, Sum, Mean, Min, Max };
    Kind kind = Kind::Count;
    std::string variable;  // the result
    std::size_t variableOffset = 0;
    Expr term;                       // summed, or compared (not for count)
    std::vector<BodyItem> body;      // the braces' atoms, negated atoms and comparisons, as written
    std::vector<std::string> group;  // inner variables that also occur outside the braces
    // Some group variable is bound inside the braces only from outside (it
    // stands in a comparison or negated atom there, in no atom): the braces
    // are then evaluated per binding of the group, not once for all groups.
    bool correlated = false;
    std::string text;        // the item as written
    std::size_t offset = 0;  // where the item starts in the line
};

struct Rule {
    std::uint32_t number = 0;    // its place among the rule lines, from 0: the rule's identity
    std::size_t line = 0;        // its line in the input
    std::string text;            // the line as written
    std::size_t headLength = 0;  // the head is the line's first headLength bytes
    std::string headName;
    std::vector<Term> head;                // head arguments
    std::vector<std::string> headColumns;  // head arguments, constants written "_"
    std::vector<BodyItem> body;            // the body's items, as written

    // Replaces every constant's id by map[id].
    void remapCells(const std::vector<CellId>& map);
};

// Calls visitor(item) for every item of a body (or of an aggregate's
// braces), kind by kind in the order of BodyItem's alternatives, each
// kind's items in the order written. `visitor` takes every kind.
template <typename Items, typename Visitor>
void visitByKind(Items& body, Visitor&& visitor) {
    // One pass for each kind the body holds, not for every kind.
    unsigned kinds = 0;
    for (const BodyItem& item : body) kinds |= 1u << item.index();
    for (std::size_t kind = 0; kinds != 0; ++kind, kinds >>= 1)
        if ((kinds & 1u) != 0)
            for (auto& item : body)
                if (item.index() == kind) std::visit(visitor, item);
}

// The positive atoms of a body in the order written: RulePlan::atoms holds
// one AtomPlan for each, in this order. The pointers are into `body`.
std::vector<const BodyAtom*> positiveAtoms(const std::vector<BodyItem>& body);

// Calls fn(atom, negated, braces) for every atom that a body reads, kind by
// kind: its atoms, its negated atoms, then those of each aggregate's braces
// (`braces` is that aggregate, else null).
void forEachReadAtom(const std::vector<BodyItem>& body,
                     const std::function<void(const BodyAtom& atom, bool negated, const Aggregate* braces)>& fn);

struct RuleParse {
    bool ok = false;
    bool headOk = false;  // headName and head are usable even when !ok
    Rule rule;
    std::vector<Problem> problems;  // errors (then !ok) and warnings, offsets into the line
};

// `isRelation` tells whether a name is that of a relation a block loads or a
// rule derives.
RuleParse parseRule(std::string_view line, CellPool& pool, const std::function<bool(std::string_view)>& isRelation);

// When the text (a rule line or one of its items) is written in the form of
// another language's construct (":-", a final ".", "not p(...)", "/* */"), what this
// language writes instead, to follow a message about that text; otherwise
// empty. Text between single quotes is not looked at.
std::string constructHint(std::string_view text);

// Calls fn(name) for every occurrence of a variable in the rule: the head's,
// then those of each body item as written (an aggregate: its result, its
// braces, its term).
void forEachVariable(const Rule& rule, const std::function<void(const std::string&)>& fn);
