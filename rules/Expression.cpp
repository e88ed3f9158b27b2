#include "rules/Expression.h"

#include <algorithm>
#include <limits>

#include "values/Text.h"

namespace {

// Characters that end a variable's name in an expression (a quote does not:
// X' is a name, and a string starts only where a term does).
bool endsName(char c) { return std::string_view(" \t+-*/%()!<>=").find(c) != std::string_view::npos; }

// Recursive descent over one operand: sum := product {(+|-) product},
// product := unary {(*|/|%) unary}, unary := - unary | primary,
// primary := ( sum ) | number | 'string' | variable.
class Parser {
public:
    Parser(std::string_view text, std::size_t base, CellPool& pool) : text_(text), base_(base), pool_(pool) {}

    ExprParse run() {
        ExprParse result;
        skipBlanks();
        if (at_ == text_.size()) return fail(at_, "a term is missing");
        Expr e = sum();
        if (failed_) return failure_;
        skipBlanks();
        if (at_ != text_.size())
            return fail(at_, text_[at_] == ')' ? "a \")\" without its \"(\""
                                               : "unexpected " + quoted(text_.substr(at_, 1)) +
                                                     " after a complete term (an operator is missing)");
        if (!checkRange(e)) return failure_;
        result.ok = true;
        result.expr = std::move(e);
        return result;
    }

private:
    std::string_view text_;
    std::size_t base_;
    CellPool& pool_;
    std::size_t at_ = 0;
    bool failed_ = false;
    ExprParse failure_;
    std::uint32_t nesting_ = 0;  // parentheses and minus signs open around the parser

    // Before the parser calls itself for a "(" or a "-" at `at`: whether that
    // stays within the limit, so that no input can exhaust the call stack.
    bool nestDeeper(std::size_t at) {
        if (!deepEnough(++nesting_, at)) {
            --nesting_;
            return false;
        }
        return true;
    }

    ExprParse fail(std::size_t at, std::string message) {
        if (!failed_) {
            failed_ = true;
            failure_.problemAt = base_ + at;
            failure_.message = std::move(message);
        }
        return failure_;
    }
    void skipBlanks() {
        while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
    }
    char peek() {
        skipBlanks();
        return at_ < text_.size() ? text_[at_] : '\0';
    }
    // The node's text: from `start` to where the parser stands, blanks at the end left out.
    void finish(Expr& e, std::size_t start) {
        std::size_t end = at_;
        while (end > start && isBlank(text_[end - 1])) --end;
        e.offset = base_ + start;
        if (e.kind != Expr::Kind::Variable) e.text = std::string(text_.substr(start, end - start));
    }
    // Fails at `at` when a tree of `depth` levels would be too deep.
    bool deepEnough(std::uint32_t depth, std::size_t at) {
        if (depth <= kMaxExpressionDepth) return true;
        fail(at, "the term nests more than " + grouped(kMaxExpressionDepth) +
                     " levels of operators, parentheses and minus signs; compute it in steps (A=X+Y,B=A+Z)");
        return false;
    }
    Expr binary(Expr::Kind kind, Expr left, Expr right, std::size_t start, std::size_t opAt) {
        Expr e;
        e.kind = kind;
        e.depth = 1 + std::max(left.depth, right.depth);
        deepEnough(e.depth, opAt);
        e.operands.push_back(std::move(left));
        e.operands.push_back(std::move(right));
        finish(e, start);
        return e;
    }

    Expr sum() {
        skipBlanks();
        const std::size_t start = at_;
        Expr left = product();
        while (!failed_) {
            const char c = peek();
            if (c != '+' && c != '-') break;
            const std::size_t opAt = at_++;
            Expr right = product();
            left = binary(c == '+' ? Expr::Kind::Add : Expr::Kind::Subtract, std::move(left), std::move(right), start,
                          opAt);
        }
        return left;
    }
    Expr product() {
        skipBlanks();
        const std::size_t start = at_;
        Expr left = unary();
        while (!failed_) {
            const char c = peek();
            if (c != '*' && c != '/' && c != '%') break;
            const std::size_t opAt = at_++;
            Expr right = unary();
            left = binary(c == '*'   ? Expr::Kind::Multiply
                          : c == '/' ? Expr::Kind::Divide
                                     : Expr::Kind::Modulo,
                          std::move(left), std::move(right), start, opAt);
        }
        return left;
    }
    Expr unary() {
        skipBlanks();
        const std::size_t start = at_;
        if (peek() != '-') return primary();
        ++at_;
        // A minus right before the digits of a number is part of the number
        // (the least one has no positive twin); any other minus is
        // arithmetic, done when the rule runs (--2147483648 is not a
        // literal, but a negation that overflows).
        const char next = peek();
        if (next >= '0' && next <= '9') {
            Expr operand = primary();
            if (operand.kind == Expr::Kind::Number) {
                operand.number = -operand.number;
                finish(operand, start);
            }
            return operand;
        }
        if (!nestDeeper(start)) return Expr{};
        Expr operand = unary();
        --nesting_;
        Expr e;
        e.kind = Expr::Kind::Negate;
        e.depth = operand.depth + 1;
        deepEnough(e.depth, start);
        e.operands.push_back(std::move(operand));
        finish(e, start);
        return e;
    }
    Expr primary() {
        Expr e;
        const char c = peek();
        const std::size_t start = at_;
        if (c == '\0') {
            fail(at_, "a term is missing at the end");
            return e;
        }
        if (c == '(') {
            if (!nestDeeper(start)) return e;
            ++at_;
            e = sum();
            --nesting_;
            if (failed_) return e;
            if (peek() != ')') {
                fail(start, "this \"(\" is not closed");
                return e;
            }
            ++at_;
            return e;
        }
        if (c == ')' || c == '*' || c == '/' || c == '%' || c == '+') {
            fail(at_, "a term is missing before " + quoted(text_.substr(at_, 1)));
            return e;
        }
        if (c == '\'') {
            const std::size_t close = closingQuote(text_, at_);
            if (close == std::string_view::npos) {
                fail(at_, "the string is not closed by a single quote");
                return e;
            }
            e.kind = Expr::Kind::String;
            at_ = close + 1;
            const ValueParse value = parseValueText(text_.substr(start, at_ - start));
            e.cell = pool_.intern(value.cell);
            finish(e, start);
            e.text = std::string(text_.substr(start, at_ - start));
            return e;
        }
        while (at_ < text_.size() && !endsName(text_[at_])) ++at_;
        const std::string_view word = text_.substr(start, at_ - start);
        if (word.empty()) {
            fail(start, "unexpected " + quoted(text_.substr(start, 1)) + " where a term belongs");
            return e;
        }
        if (word.front() >= '0' && word.front() <= '9') {
            std::int64_t n = 0;
            for (const char d : word) {
                if (d < '0' || d > '9') {
                    fail(start, "number " + quoted(word) + " has characters other than digits");
                    return e;
                }
                n = std::min<std::int64_t>(n * 10 + (d - '0'), std::int64_t{1} << 40);
            }
            e.kind = Expr::Kind::Number;
            e.number = n;
            finish(e, start);
            return e;
        }
        if (word == "_") {
            fail(start, "_ matches any value in an atom; a term needs a variable or a constant");
            return e;
        }
        e.kind = Expr::Kind::Variable;
        e.text = std::string(word);
        finish(e, start);
        return e;
    }

    // Literals must fit 32 bits (a minus folded into one counts).
    bool checkRange(const Expr& e) {
        if (e.kind == Expr::Kind::Number && (e.number > std::numeric_limits<std::int32_t>::max() ||
                                             e.number < std::numeric_limits<std::int32_t>::min())) {
            fail(e.offset - base_, "number " + quoted(e.text) + " does not fit in 32 bits");
            return false;
        }
        for (const Expr& operand : e.operands)
            if (!checkRange(operand)) return false;
        return true;
    }
};

}  // namespace

namespace {

bool operatorCharacter(char c) { return std::string_view("+-*/%<>=!").find(c) != std::string_view::npos; }

}  // namespace

bool opensString(std::string_view text, std::size_t at) {
    while (at > 0 && isBlank(text[at - 1])) --at;
    if (at == 0) return true;
    const char before = text[at - 1];
    return before == '(' || before == ',' || before == '{' || operatorCharacter(before);
}

std::size_t closingQuote(std::string_view text, std::size_t open) {
    const std::size_t first = text.find('\'', open + 1);
    for (std::size_t at = first; at != std::string_view::npos; at = text.find('\'', at + 1)) {
        std::size_t next = at + 1;
        while (next < text.size() && isBlank(text[next])) ++next;
        if (next == text.size() || text[next] == ',' || text[next] == ')' || text[next] == '}' ||
            operatorCharacter(text[next]))
            return at;
    }
    return first;
}

ExprParse parseExpression(std::string_view text, std::size_t base, CellPool& pool) {
    return Parser(text, base, pool).run();
}

void collectVariables(const Expr& expr, std::vector<std::string>& names) {
    if (expr.kind == Expr::Kind::Variable) {
        if (std::find(names.begin(), names.end(), expr.text) == names.end()) names.push_back(expr.text);
        return;
    }
    for (const Expr& operand : expr.operands) collectVariables(operand, names);
}

void remapCells(Expr& expr, const std::vector<CellId>& map) {
    if (expr.kind == Expr::Kind::String) expr.cell = map[expr.cell];
    for (Expr& operand : expr.operands) remapCells(operand, map);
}

bool evaluate(const ExprCode& code, const CellId* slots, const CellPool& pool, TermValue& value,
              ArithmeticFailure& failure, std::uint32_t& failedNode) {
    using Op = ExprCode::Instr::Op;
    if (code.plain()) {
        value.isId = true;
        value.id = code.code[0].op == Op::Slot ? slots[code.code[0].value] : static_cast<CellId>(code.code[0].value);
        return true;
    }
    // Operands are kept as 64-bit numbers; a string operand is marked by a
    // flag beside them and fails at the operator that meets it.
    constexpr std::size_t kInline = 16;
    std::int64_t inlineStack[kInline];
    bool inlineString[kInline];
    std::vector<std::int64_t> bigStack;
    std::vector<char> bigString;
    std::int64_t* stack = inlineStack;
    bool* isString = inlineString;
    if (code.depth > kInline) {
        bigStack.resize(code.depth);
        bigString.resize(code.depth);
        stack = bigStack.data();
        isString = reinterpret_cast<bool*>(bigString.data());
    }
    std::size_t top = 0;
    constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
    for (const ExprCode::Instr& i : code.code) {
        switch (i.op) {
            case Op::Slot:
            case Op::Cell: {
                const CellId id = i.op == Op::Slot ? slots[i.value] : static_cast<CellId>(i.value);
                std::int32_t n = 0;
                isString[top] = !pool.numberAt(id, n);
                stack[top++] = n;
                break;
            }
            case Op::Number:
                isString[top] = false;
                stack[top++] = i.value;
                break;
            default: {
                const bool unaryOp = i.op == Op::Negate;
                const std::size_t first = unaryOp ? top - 1 : top - 2;
                if (isString[first] || (!unaryOp && isString[top - 1])) {
                    failure = ArithmeticFailure::String;
                    failedNode = i.node;
                    return false;
                }
                const std::int64_t a = stack[first], b = unaryOp ? 0 : stack[top - 1];
                std::int64_t r = 0;
                switch (i.op) {
                    case Op::Negate: r = -a; break;
                    case Op::Add: r = a + b; break;
                    case Op::Subtract: r = a - b; break;
                    case Op::Multiply: r = a * b; break;
                    case Op::Divide:
                    case Op::Modulo:
                        if (b == 0) {
                            failure = ArithmeticFailure::DivisionByZero;
                            failedNode = i.node;
                            return false;
                        }
                        r = i.op == Op::Divide ? a / b : a % b;
                        break;
                    default: break;
                }
                if (r < kLow || r > kHigh) {
                    failure = ArithmeticFailure::Overflow;
                    failedNode = i.node;
                    return false;
                }
                stack[first] = r;
                top = first + 1;
                break;
            }
        }
    }
    value.isId = false;
    value.number = stack[0];
    return true;
}

std::string failureText(ArithmeticFailure failure, const std::string& nodeText) {
    switch (failure) {
        case ArithmeticFailure::Overflow: return nodeText + " overflows 32 bits";
        case ArithmeticFailure::DivisionByZero: return nodeText + " divides by zero";
        case ArithmeticFailure::String: return nodeText + " has a string operand";
        default: return nodeText;
    }
}

bool termNumber(const TermValue& v, const CellPool& pool, std::int64_t& out) {
    if (!v.isId) {
        out = v.number;
        return true;
    }
    std::int32_t n = 0;
    if (!pool.numberAt(v.id, n)) return false;
    out = n;
    return true;
}

int compareTermValues(const TermValue& a, const TermValue& b, const CellPool& pool) {
    std::int64_t x = 0, y = 0;
    const bool an = termNumber(a, pool, x), bn = termNumber(b, pool, y);
    if (an != bn) return an ? -1 : 1;
    if (an) return x < y ? -1 : x > y ? 1 : 0;
    // Two strings: ordered ids are in value order.
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}
