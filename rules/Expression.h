// Expression: the terms of comparisons and assignments. A term is a
// variable, a constant (an integer, a float or a quoted string) or
// arithmetic over terms: + - * / % with the usual precedence, ^ (power,
// tighter than unary minus and grouping to the right), unary minus,
// parentheses, and calls of the functions (name(term,...); the list is
// functionNames()).
//
// parseExpression() reads one operand of a comparison into a tree (Expr);
// compileExpression() turns a tree into a short program over a rule's
// variable slots (ExprCode), which evaluate() runs for each binding.
// Integers with integers give 64-bit integers ("/" truncates toward zero,
// "%" takes the sign of the dividend); a float on either side of + - * / ^
// gives a float. A result outside 64 bits, a division by zero, a float that
// is not finite, "%" of a float, an integer's negative power, a string
// operand of arithmetic or a function's argument of the wrong kind is a
// failure, which evaluate() reports with the part of the
// expression that failed, so that the caller can drop the binding and say
// why.
//
// Trees and programs are plain data. evaluate() only reads its program and
// the pool's values, and may run on several threads at once; the strings it
// builds lie in buffers of the evaluating thread's (see TermValue).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/CellPool.h"

struct Expr {
    enum class Kind : std::uint8_t {
        Variable,
        Number,
        String,
        Negate,
        Add,
        Subtract,
        Multiply,
        Divide,
        Modulo,
        Power,
        Call
    };
    Kind kind = Kind::Number;
    std::string text;               // a variable's name; otherwise the part of the line it was read from
    Number number;                  // a number literal (a minus right before its digits included)
    CellId cell = CellPool::kNone;  // a string constant
    std::size_t offset = 0;         // where it starts in the line
    std::vector<Expr> operands;     // one for Negate, two for the other operators
    std::uint32_t depth = 1;        // levels of the tree, this one included (at most kMaxExpressionDepth)
    std::uint8_t function = 0;      // a Call's function (its place in the table of functions)

    bool isLeaf() const { return operands.empty(); }
};

// The most levels an expression may nest: operators one in another
// (X+X+X is two levels of +), parentheses and minus signs. Every pass over an
// expression follows its tree, one call a level, so the limit keeps the call
// stack small, and the text and variables each operator keeps for its
// messages small beside the line; it leaves room for any term written by
// hand or generated sensibly.
inline constexpr std::uint32_t kMaxExpressionDepth = 1000;

// Strings in a rule's items: a single quote opens one only where a term
// starts (at the start, or after "(", ",", "{" or an operator character,
// blanks aside), so that X' is a variable; and the string ends at the first
// later quote followed, blanks aside, by the end, ",", ")", "}" or an
// operator character, so that 'it's' and ''' (a lone quote) are strings.
bool opensString(std::string_view text, std::size_t at);
// The quote that closes the string opened at `open`, or, when no later
// quote is followed so, the first later quote; npos when there is none.
std::size_t closingQuote(std::string_view text, std::size_t open);

struct ExprParse {
    bool ok = false;
    Expr expr;
    std::size_t problemAt = 0;  // on failure: where in the line
    std::string message;        // on failure: what is wrong
};

// Reads `text`, which stands at `base` in its line, as one term; strings are
// interned into `pool`. Blanks between tokens are ignored.
ExprParse parseExpression(std::string_view text, std::size_t base, CellPool& pool);

// Appends the names of the variables of `expr`, each once, in order of
// appearance.
void collectVariables(const Expr& expr, std::vector<std::string>& names);

// Replaces every string constant's id by map[id].
void remapCells(Expr& expr, const std::vector<CellId>& map);

// Why an evaluation failed.
enum class ArithmeticFailure : std::uint8_t {
    None,
    Overflow,        // an integer result outside 64 bits
    DivisionByZero,  // "/" or "%" by zero
    String,          // a string operand
    NotFinite,       // a float result that is infinite or not a number
    FloatRemainder,  // "%" with a float operand
    NegativePower,   // an integer to a negative power
    NotInteger,      // a function of integers given another value
    NotString,       // a function of strings given another value
    NoNumber,        // a string whose text is no number (to_int, to_float, to_number)
    ShiftRange,      // a shift by a count outside 0 to 63
    Substring,       // substr() of bytes outside its string
    TooLong,         // a built string of 4 GiB or more
    BadPattern       // match() of a computed pattern that is not a valid regular expression
};

// The functions a term may call, by name: "abs, min, max, ...".
std::string functionNames();

// An expression compiled over a rule's slots: a postfix program.
struct ExprCode {
    struct Instr {
        enum class Op : std::uint8_t {
            Slot,
            Cell,
            Integer,
            Float,
            Negate,
            Add,
            Subtract,
            Multiply,
            Divide,
            Modulo,
            Power,
            Call
        };
        Op op;
        std::uint32_t node;  // the operator's node in `nodes`, for failures
        std::int64_t value;  // a slot, a cell, an integer or a float's bits
    };
    // An operator of the expression, for messages: its text, where it
    // stands in the line, and the slots of its variables.
    struct Node {
        std::string text;
        std::size_t offset = 0;
        std::vector<std::uint32_t> slots;
        std::vector<std::string> names;
    };
    std::vector<Instr> code;
    std::vector<Node> nodes;
    std::uint32_t depth = 0;  // the most values the program holds at once
    // A lone slot or cell: the term is that id, with no arithmetic.
    bool plain() const { return code.size() == 1 && (code[0].op == Instr::Op::Slot || code[0].op == Instr::Op::Cell); }
};

// Compiles `expr`; slotOf gives a variable's slot.
template <class SlotOf>
ExprCode compileExpression(const Expr& expr, SlotOf&& slotOf);

// What a term evaluates to: an id (a lone variable or constant, or a string
// that a function returned as it was), a number that arithmetic computed, or
// a string that a function built (isText). The text of a built string lies
// in a buffer of the evaluating thread's, valid until that thread's third
// evaluation after this one that builds a string: the caller uses it
// before then, or takes an id for it (CellPool::stringId).
struct TermValue {
    bool isId = false;
    CellId id = 0;
    Number number;
    bool isText = false;
    std::string_view text;

    static TermValue ofId(CellId id) {
        TermValue v;
        v.isId = true;
        v.id = id;
        return v;
    }
};

// A term value as a number; false for a string.
bool termNumber(const TermValue& v, const CellPool& pool, Number& out);
// The bytes of a term value that is a string.
std::string_view termText(const TermValue& v, const CellPool& pool);

// Orders two term values as values are ordered: numbers by value before
// strings by their bytes.
int compareTermValues(const TermValue& a, const TermValue& b, const CellPool& pool);

// Runs `code` on the slots. On failure returns false and sets `failure` and
// the node that failed.
bool evaluate(const ExprCode& code, const CellId* slots, const CellPool& pool, TermValue& value,
              ArithmeticFailure& failure, std::uint32_t& failedNode);

// The text of a failure at a node: "X*Y overflows 64 bits".
std::string failureText(ArithmeticFailure failure, const std::string& nodeText);

template <class SlotOf>
ExprCode compileExpression(const Expr& expr, SlotOf&& slotOf) {
    ExprCode out;
    std::uint32_t depth = 0;
    auto walk = [&](auto&& self, const Expr& e) -> void {
        using Op = ExprCode::Instr::Op;
        switch (e.kind) {
            case Expr::Kind::Variable:
                out.code.push_back({Op::Slot, 0, static_cast<std::int64_t>(slotOf(e.text))});
                break;
            case Expr::Kind::Number:
                out.code.push_back({e.number.isFloat() ? Op::Float : Op::Integer, 0, e.number.bits()});
                break;
            case Expr::Kind::String: out.code.push_back({Op::Cell, 0, static_cast<std::int64_t>(e.cell)}); break;
            default: {
                for (const Expr& operand : e.operands) self(self, operand);
                ExprCode::Node node;
                node.text = e.text;
                node.offset = e.offset;
                std::vector<std::string> names;
                collectVariables(e, names);
                for (const std::string& name : names) {
                    node.slots.push_back(static_cast<std::uint32_t>(slotOf(name)));
                    node.names.push_back(name);
                }
                out.nodes.push_back(std::move(node));
                const Op op = e.kind == Expr::Kind::Negate     ? Op::Negate
                              : e.kind == Expr::Kind::Add      ? Op::Add
                              : e.kind == Expr::Kind::Subtract ? Op::Subtract
                              : e.kind == Expr::Kind::Multiply ? Op::Multiply
                              : e.kind == Expr::Kind::Divide   ? Op::Divide
                              : e.kind == Expr::Kind::Modulo   ? Op::Modulo
                              : e.kind == Expr::Kind::Power    ? Op::Power
                                                               : Op::Call;
                const std::int64_t call =
                    op == Op::Call ? (std::int64_t{e.function} << 32) | static_cast<std::int64_t>(e.operands.size())
                                   : 0;
                out.code.push_back({op, static_cast<std::uint32_t>(out.nodes.size() - 1), call});
                break;
            }
        }
    };
    walk(walk, expr);
    // The deepest stack: each leaf pushes one, each binary operator pops one.
    std::uint32_t now = 0;
    for (const ExprCode::Instr& i : out.code) {
        using Op = ExprCode::Instr::Op;
        if (i.op == Op::Slot || i.op == Op::Cell || i.op == Op::Integer || i.op == Op::Float)
            depth = std::max(depth, ++now);
        else if (i.op == Op::Call)
            now = now - static_cast<std::uint32_t>(i.value & 0xffffffff) + 1;
        else if (i.op != Op::Negate)
            --now;
    }
    out.depth = depth;
    return out;
}
