#include "rules/Expression.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "values/Text.h"

namespace {

// Characters that end a variable's name in an expression (a quote does not:
// X' is a name, and a string starts only where a term does).
bool endsName(char c) { return std::string_view(" \t+-*/%^()!<>=,").find(c) != std::string_view::npos; }

// The functions: name, the fewest and the most arguments (0: any number).
struct FunctionInfo {
    std::string_view name;
    std::uint32_t least, most;
};
enum Function : std::uint8_t {
    Abs,
    Min,
    Max,
    ToInt,
    ToFloat,
    ToNumber,
    ToString,
    Strlen,
    Cat,
    Substr,
    Lower,
    Upper,
    Band,
    Bor,
    Bxor,
    Bnot,
    Bshl,
    Bshr
};
constexpr FunctionInfo kFunctions[] = {
    {"abs", 1, 1},       {"min", 2, 0},    {"max", 2, 0},  {"to_int", 1, 1}, {"to_float", 1, 1}, {"to_number", 1, 1},
    {"to_string", 1, 1}, {"strlen", 1, 1}, {"cat", 2, 0},  {"substr", 3, 3}, {"lower", 1, 1},    {"upper", 1, 1},
    {"band", 2, 2},      {"bor", 2, 2},    {"bxor", 2, 2}, {"bnot", 1, 1},   {"bshl", 2, 2},     {"bshr", 2, 2},
};

// Recursive descent over one operand: sum := product {(+|-) product},
// product := unary {(*|/|%) unary}, unary := - unary | primary [^ unary],
// primary := ( sum ) | number | 'string' | variable.
class Parser {
public:
    // `base` is where the text starts in the text around it; it is added to each offset and
    // problem position. The text is only viewed, so it must outlive the parser.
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
    // The parser's levels call each other once per nesting: their frames
    // are kept small (one Expr, returned in place), and what needs more
    // room runs out of line.
    Expr unary() {
        skipBlanks();
        const std::size_t start = at_;
        if (peek() == '-') return negation(start);
        Expr e = primary();
        if (!failed_ && peek() == '^') raise(e, start);
        return e;
    }
    // A minus at `start`. A minus right before the digits of a number is
    // part of the number (the least integer has no positive twin), unless a
    // power follows (-2^2 is -(2^2)); any other minus is arithmetic, done
    // when the rule runs (--9223372036854775808 is not a literal, but a
    // negation that overflows).
    [[gnu::noinline]] Expr negation(std::size_t start) {
        ++at_;
        if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && !powerFollows(start)) return number(start);
        if (!nestDeeper(start)) return Expr{};
        Expr e;
        e.operands.push_back(unary());
        --nesting_;
        e.kind = Expr::Kind::Negate;
        e.depth = e.operands[0].depth + 1;
        deepEnough(e.depth, start);
        finish(e, start);
        return e;
    }
    // Whether "^" follows, blanks aside, the number that starts at `at`.
    bool powerFollows(std::size_t at) const {
        Number value;
        const char* problem = nullptr;
        std::size_t end = at + readNumber(text_.substr(at), value, problem);
        while (end < text_.size() && text_[end] == ' ') ++end;
        return end < text_.size() && text_[end] == '^';
    }
    // A call of the function `name`, which starts at `start`; the parser
    // stands at its "(".
    [[gnu::noinline]] Expr call(std::string_view name, std::size_t start) {
        Expr e;
        std::size_t f = 0;
        while (f < std::size(kFunctions) && kFunctions[f].name != name) ++f;
        if (f == std::size(kFunctions)) {
            std::string message = quoted(name) + " is no function";
            if (name == "count" || name == "sum" || name == "mean")
                message += "; " + std::string(name) + " is an aggregate: V=" + std::string(name) +
                           (name != "count" ? " X" : "") + ":{...}";
            fail(start, message + "; the functions are " + functionNames());
            return e;
        }
        if (!nestDeeper(start)) return e;
        ++at_;  // the "("
        std::uint32_t depth = 0;
        if (peek() != ')') {
            for (;;) {
                e.operands.push_back(sum());
                if (failed_) return e;
                depth = std::max(depth, e.operands.back().depth);
                if (peek() != ',') break;
                ++at_;
            }
        }
        --nesting_;
        if (peek() != ')') {
            fail(start, "the \"(\" of " + quoted(name) + " is not closed");
            return e;
        }
        ++at_;
        const FunctionInfo& info = kFunctions[f];
        const auto count = static_cast<std::uint32_t>(e.operands.size());
        if (count < info.least || (info.most != 0 && count > info.most)) {
            const std::string takes = info.most == 0    ? std::to_string(info.least) + " or more arguments"
                                      : info.least == 1 ? std::string("1 argument")
                                                        : std::to_string(info.least) + " arguments";
            fail(start, quoted(name) + " takes " + takes + ", not " + std::to_string(count) + "; the functions are " +
                            functionNames());
            return e;
        }
        e.kind = Expr::Kind::Call;
        e.function = static_cast<std::uint8_t>(f);
        e.depth = depth + 1;
        deepEnough(e.depth, start);
        finish(e, start);
        return e;
    }
    // Makes `base`, read from `start`, the base of the power that follows
    // (the exponent is a unary term: 2^-1, and 2^3^2 is 2^(3^2)).
    [[gnu::noinline]] void raise(Expr& base, std::size_t start) {
        const std::size_t opAt = at_++;
        if (!nestDeeper(start)) return;
        Expr exponent = unary();
        --nesting_;
        base = binary(Expr::Kind::Power, std::move(base), std::move(exponent), start, opAt);
    }
    // A number literal at `start`, a sign included. Out of line, so that the
    // frames of the parser's levels, one per nesting, stay small.
    [[gnu::noinline]] Expr number(std::size_t start) {
        Expr e;
        Number value;
        const char* problem = nullptr;
        const std::size_t length = readNumber(text_.substr(start), value, problem);
        at_ = start + length;
        while (at_ < text_.size() && !endsName(text_[at_])) ++at_;
        const std::string_view word = text_.substr(start, at_ - start);
        if (at_ != start + length) {
            fail(start, "number " + quoted(word) + " has characters other than digits");
            return e;
        }
        if (problem != nullptr) {
            fail(start, quoted(word) + " is a " + problem);
            return e;
        }
        e.kind = Expr::Kind::Number;
        e.number = value;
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
        if (c == ')' || c == '*' || c == '/' || c == '%' || c == '+' || c == '^') {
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
        if (c >= '0' && c <= '9') return number(start);
        while (at_ < text_.size() && !endsName(text_[at_])) ++at_;
        const std::string_view word = text_.substr(start, at_ - start);
        if (word.empty()) {
            fail(start, "unexpected " + quoted(text_.substr(start, 1)) + " where a term belongs");
            return e;
        }
        if (word == "_") {
            fail(start, "_ matches any value in an atom; a term needs a variable or a constant");
            return e;
        }
        if (peek() == '(') return call(word, start);
        e.kind = Expr::Kind::Variable;
        e.text = std::string(word);
        finish(e, start);
        return e;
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

// String literals are interned as they are read, so those before a later error stay in the pool.
ExprParse parseExpression(std::string_view text, std::size_t base, CellPool& pool) {
    return Parser(text, base, pool).run();
}

// Appends names in order of first appearance, without repeats: X+Y*X gives X, Y. Names already in
// the list are kept and count as seen, so several terms can be collected into one list.
void collectVariables(const Expr& expr, std::vector<std::string>& names) {
    if (expr.kind == Expr::Kind::Variable) {
        if (std::find(names.begin(), names.end(), expr.text) == names.end()) names.push_back(expr.text);
        return;
    }
    for (const Expr& operand : expr.operands) collectVariables(operand, names);
}

// `map` is indexed by the old id and must cover each string in the tree. Other nodes carry no
// cell.
void remapCells(Expr& expr, const std::vector<CellId>& map) {
    if (expr.kind == Expr::Kind::String) expr.cell = map[expr.cell];
    for (Expr& operand : expr.operands) remapCells(operand, map);
}

namespace {

// A value on the evaluation stack: an integer, a float's bits, a string's
// id, or a string a function built (Text: its place in the evaluation's
// scratch, offset << 32 | length). Left uninitialised: the stack of every
// evaluation is made of them.
struct Operand {
    enum Kind : std::uint8_t { Integer, Float, String, Text };
    std::int64_t bits;
    Kind kind;
    double real() const { return kind == Float ? std::bit_cast<double>(bits) : static_cast<double>(bits); }
    bool isString() const { return kind >= String; }
};

// The strings that functions build, in buffers of the thread's own: an
// evaluation that builds one takes the next buffer of the ring, so that the
// text of a result outlives the next evaluations of its thread (an item's
// two sides, a predicate's two arguments) until the ring comes round.
struct Scratch {
    static constexpr unsigned kBuffers = 4;
    std::string buffers[kBuffers];
    unsigned next = 0;
};
thread_local Scratch scratch;

// What an evaluation builds its strings in: taken from the ring when the
// first one is built.
struct Building {
    std::string* buffer = nullptr;
    std::string& take() {
        if (buffer == nullptr) {
            buffer = &scratch.buffers[scratch.next++ % Scratch::kBuffers];
            buffer->clear();
        }
        return *buffer;
    }
    std::string_view textAt(std::int64_t bits) const {
        return std::string_view(buffer->data() + (static_cast<std::uint64_t>(bits) >> 32),
                                static_cast<std::size_t>(bits & 0xffffffff));
    }
};

// An integer to a non-negative integer power, by squaring; false on overflow.
bool integerPower(std::int64_t base, std::int64_t exponent, std::int64_t& out) {
    std::int64_t result = 1;
    while (exponent > 0) {
        if ((exponent & 1) != 0 && __builtin_mul_overflow(result, base, &result)) return false;
        exponent >>= 1;
        if (exponent > 0 && __builtin_mul_overflow(base, base, &base)) return false;
    }
    out = result;
    return true;
}

// Applies `op` to two integers (b is ignored by Negate); on failure returns
// its kind. Kept inline: most terms are integer arithmetic.
inline ArithmeticFailure applyIntegers(ExprCode::Instr::Op op, Operand& a, const Operand& b) {
    using Op = ExprCode::Instr::Op;
    std::int64_t r = 0;
    bool overflow = false;
    switch (op) {
        case Op::Negate: overflow = __builtin_sub_overflow(std::int64_t{0}, a.bits, &r); break;
        case Op::Add: overflow = __builtin_add_overflow(a.bits, b.bits, &r); break;
        case Op::Subtract: overflow = __builtin_sub_overflow(a.bits, b.bits, &r); break;
        case Op::Multiply: overflow = __builtin_mul_overflow(a.bits, b.bits, &r); break;
        case Op::Divide:
        case Op::Modulo:
            if (b.bits == 0) return ArithmeticFailure::DivisionByZero;
            if (b.bits == -1) {
                // The least integer divided by -1 leaves 64 bits; its remainder is 0.
                if (op == Op::Modulo) break;
                overflow = __builtin_sub_overflow(std::int64_t{0}, a.bits, &r);
                break;
            }
            r = op == Op::Divide ? a.bits / b.bits : a.bits % b.bits;
            break;
        case Op::Power:
            if (b.bits < 0) return ArithmeticFailure::NegativePower;
            overflow = !integerPower(a.bits, b.bits, r);
            break;
        default: break;
    }
    if (overflow) return ArithmeticFailure::Overflow;
    a.bits = r;
    return ArithmeticFailure::None;
}

// The same where an operand is a float or a string.
[[gnu::noinline]] ArithmeticFailure applyMixed(ExprCode::Instr::Op op, Operand& a, const Operand& b) {
    using Op = ExprCode::Instr::Op;
    if (a.isString() || (op != Op::Negate && b.isString())) return ArithmeticFailure::String;
    const double x = a.real(), y = op == Op::Negate ? 0 : b.real();
    double r = 0;
    switch (op) {
        case Op::Negate: r = -x; break;
        case Op::Add: r = x + y; break;
        case Op::Subtract: r = x - y; break;
        case Op::Multiply: r = x * y; break;
        case Op::Divide:
            if (y == 0) return ArithmeticFailure::DivisionByZero;
            r = x / y;
            break;
        case Op::Modulo: return ArithmeticFailure::FloatRemainder;
        case Op::Power: r = std::pow(x, y); break;
        default: break;
    }
    if (!std::isfinite(r)) return ArithmeticFailure::NotFinite;
    a.kind = Operand::Float;
    a.bits = Number::real(r).bits();
    return ArithmeticFailure::None;
}

// An operand as a number, when it is one.
Number numberOf(const Operand& o) {
    return o.kind == Operand::Float ? Number::real(std::bit_cast<double>(o.bits)) : Number::integer(o.bits);
}

void setNumber(Operand& o, const Number& n) {
    o.kind = n.isFloat() ? Operand::Float : Operand::Integer;
    o.bits = n.bits();
}

// The number a string's whole text is (`floats`: a float, or an integer
// text of any length read as one), or false.
bool numberInText(std::string_view text, bool floats, Number& out) {
    const char* problem = nullptr;
    const std::size_t length = readNumber(text, out, problem);
    if (length == 0 || length != text.size()) return false;
    if (problem == nullptr) return true;
    if (!floats) return false;
    // An integer text past 64 bits is still a float.
    double value = 0;
    const std::size_t from = text[0] == '+' ? 1 : 0;
    const auto [end, error] = std::from_chars(text.data() + from, text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return false;
    out = Number::real(value);
    return true;
}

// The bytes of a string operand.
std::string_view textOf(const Operand& o, const CellPool& pool, const Building& building) {
    return o.kind == Operand::Text ? building.textAt(o.bits) : pool.stringAt(static_cast<CellId>(o.bits));
}

// How two operands compare in the value order: numbers by value (an integer
// before a float of equal value) before strings by their bytes, whose ids
// are in that order where both are ordered.
int orderOf(const Operand& a, const Operand& b, const CellPool& pool, const Building& building) {
    if (a.isString() != b.isString()) return a.isString() ? 1 : -1;
    if (!a.isString()) return numberOf(a) < numberOf(b) ? -1 : numberOf(b) < numberOf(a) ? 1 : 0;
    if (a.kind == Operand::String && b.kind == Operand::String && a.bits < pool.orderedEnd() &&
        b.bits < pool.orderedEnd())
        return a.bits < b.bits ? -1 : a.bits > b.bits;
    const int c = textOf(a, pool, building).compare(textOf(b, pool, building));
    return c < 0 ? -1 : c > 0;
}

// Appends the bytes of a string operand to the building's buffer. One built
// before may lie in the buffer itself: its place is kept, not a view that
// growing would move.
void appendText(std::string& buffer, const Operand& o, const CellPool& pool) {
    if (o.kind == Operand::Text)
        buffer.append(buffer, static_cast<std::size_t>(static_cast<std::uint64_t>(o.bits) >> 32),
                      static_cast<std::size_t>(o.bits & 0xffffffff));
    else
        buffer.append(pool.stringAt(static_cast<CellId>(o.bits)));
}

// Makes `o` the string of the bytes added to the building's buffer since
// `from`; false when that text is too long for an operand.
bool setText(Operand& o, Building& building, std::size_t from) {
    const std::size_t end = building.buffer->size();
    if (end > 0xffffffffu) return false;
    o.kind = Operand::Text;
    o.bits = static_cast<std::int64_t>((std::uint64_t{from} << 32) | (end - from));
    return true;
}

// Calls `function` on the `count` operands at `args`; the result goes to args[0].
[[gnu::noinline]] ArithmeticFailure applyCall(std::uint8_t function, Operand* args, std::size_t count,
                                              const CellPool& pool, Building& building) {
    Operand& a = args[0];
    auto integers = [&] {
        for (std::size_t k = 0; k < count; ++k)
            if (args[k].kind != Operand::Integer) return false;
        return true;
    };
    switch (function) {
        case Abs:
            if (a.isString()) return ArithmeticFailure::String;
            if (a.kind == Operand::Float) {
                setNumber(a, Number::real(std::fabs(std::bit_cast<double>(a.bits))));
                return ArithmeticFailure::None;
            }
            if (a.bits == INT64_MIN) return ArithmeticFailure::Overflow;
            a.bits = a.bits < 0 ? -a.bits : a.bits;
            return ArithmeticFailure::None;
        case Min:
        case Max:
            for (std::size_t k = 1; k < count; ++k) {
                const int order = orderOf(a, args[k], pool, building);
                if (function == Min ? order > 0 : order < 0) a = args[k];
            }
            return ArithmeticFailure::None;
        case ToInt: {
            Number n;
            if (a.isString()) {
                if (!numberInText(textOf(a, pool, building), false, n) || n.isFloat())
                    return ArithmeticFailure::NoNumber;
                setNumber(a, n);
                return ArithmeticFailure::None;
            }
            if (a.kind == Operand::Integer) return ArithmeticFailure::None;
            const double x = std::trunc(std::bit_cast<double>(a.bits));
            if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return ArithmeticFailure::Overflow;
            setNumber(a, Number::integer(static_cast<std::int64_t>(x)));
            return ArithmeticFailure::None;
        }
        case ToFloat:
        case ToNumber: {
            Number n;
            if (a.isString()) {
                if (!numberInText(textOf(a, pool, building), function == ToFloat, n))
                    return ArithmeticFailure::NoNumber;
            } else {
                n = numberOf(a);
            }
            if (function == ToFloat && !n.isFloat()) n = Number::real(static_cast<double>(n.asInteger()));
            setNumber(a, n);
            return ArithmeticFailure::None;
        }
        case ToString: {
            if (a.isString()) return ArithmeticFailure::None;
            std::string& buffer = building.take();
            const std::size_t from = buffer.size();
            numberOf(a).appendTo(buffer);
            return setText(a, building, from) ? ArithmeticFailure::None : ArithmeticFailure::TooLong;
        }
        case Strlen:
            if (!a.isString()) return ArithmeticFailure::NotString;
            a.bits = static_cast<std::int64_t>(textOf(a, pool, building).size());
            a.kind = Operand::Integer;
            return ArithmeticFailure::None;
        case Cat: {
            for (std::size_t k = 0; k < count; ++k)
                if (!args[k].isString()) return ArithmeticFailure::NotString;
            std::string& buffer = building.take();
            const std::size_t from = buffer.size();
            for (std::size_t k = 0; k < count; ++k) {
                appendText(buffer, args[k], pool);
                if (buffer.size() > 0xffffffffu) return ArithmeticFailure::TooLong;
            }
            return setText(a, building, from) ? ArithmeticFailure::None : ArithmeticFailure::TooLong;
        }
        case Substr: {
            if (!a.isString()) return ArithmeticFailure::NotString;
            if (args[1].kind != Operand::Integer || args[2].kind != Operand::Integer)
                return ArithmeticFailure::NotInteger;
            const std::int64_t from = args[1].bits, length = args[2].bits;
            const std::size_t size = textOf(a, pool, building).size();
            if (from < 0 || length < 0 || static_cast<std::uint64_t>(from) > size) return ArithmeticFailure::Substring;
            const std::size_t taken = std::min(static_cast<std::size_t>(length), size - static_cast<std::size_t>(from));
            if (a.kind == Operand::Text) {
                // A part of a built string is a part of the same buffer.
                const auto at = static_cast<std::uint64_t>(a.bits) >> 32;
                a.bits = static_cast<std::int64_t>(((at + static_cast<std::uint64_t>(from)) << 32) | taken);
                return ArithmeticFailure::None;
            }
            std::string& buffer = building.take();
            const std::size_t start = buffer.size();
            buffer.append(pool.stringAt(static_cast<CellId>(a.bits)).substr(static_cast<std::size_t>(from), taken));
            return setText(a, building, start) ? ArithmeticFailure::None : ArithmeticFailure::TooLong;
        }
        case Lower:
        case Upper: {
            if (!a.isString()) return ArithmeticFailure::NotString;
            std::string& buffer = building.take();
            const std::size_t from = buffer.size();
            appendText(buffer, a, pool);
            for (std::size_t k = from; k < buffer.size(); ++k) {
                const char c = buffer[k];
                if (function == Lower && c >= 'A' && c <= 'Z') buffer[k] = static_cast<char>(c - 'A' + 'a');
                if (function == Upper && c >= 'a' && c <= 'z') buffer[k] = static_cast<char>(c - 'a' + 'A');
            }
            return setText(a, building, from) ? ArithmeticFailure::None : ArithmeticFailure::TooLong;
        }
        case Band:
        case Bor:
        case Bxor:
        case Bnot:
            if (!integers()) return ArithmeticFailure::NotInteger;
            a.bits = function == Band   ? a.bits & args[1].bits
                     : function == Bor  ? a.bits | args[1].bits
                     : function == Bxor ? a.bits ^ args[1].bits
                                        : ~a.bits;
            return ArithmeticFailure::None;
        case Bshl:
        case Bshr:
            if (!integers()) return ArithmeticFailure::NotInteger;
            if (args[1].bits < 0 || args[1].bits > 63) return ArithmeticFailure::ShiftRange;
            a.bits = function == Bshl ? static_cast<std::int64_t>(static_cast<std::uint64_t>(a.bits) << args[1].bits)
                                      : a.bits >> args[1].bits;
            return ArithmeticFailure::None;
        default: return ArithmeticFailure::None;
    }
}

}  // namespace

bool evaluate(const ExprCode& code, const CellId* slots, const CellPool& pool, TermValue& value,
              ArithmeticFailure& failure, std::uint32_t& failedNode) {
    using Op = ExprCode::Instr::Op;
    if (code.plain()) {
        value.isId = true;
        value.id = code.code[0].op == Op::Slot ? slots[code.code[0].value] : static_cast<CellId>(code.code[0].value);
        return true;
    }
    // A string operand fails at the operator that meets it.
    constexpr std::size_t kInline = 16;
    Operand inlineStack[kInline];
    std::vector<Operand> bigStack;
    Operand* stack = inlineStack;
    if (code.depth > kInline) {
        bigStack.resize(code.depth);
        stack = bigStack.data();
    }
    std::size_t top = 0;
    Building building;
    for (const ExprCode::Instr& i : code.code) {
        switch (i.op) {
            case Op::Slot:
            case Op::Cell: {
                const CellId id = i.op == Op::Slot ? slots[i.value] : static_cast<CellId>(i.value);
                Number n;
                Operand& o = stack[top++];
                if (!pool.numberAt(id, n)) {
                    o.kind = Operand::String;
                    o.bits = id;
                } else {
                    o.kind = n.isFloat() ? Operand::Float : Operand::Integer;
                    o.bits = n.bits();
                }
                break;
            }
            case Op::Integer:
            case Op::Float:
                stack[top].kind = i.op == Op::Float ? Operand::Float : Operand::Integer;
                stack[top++].bits = i.value;
                break;
            case Op::Call: {
                const auto count = static_cast<std::size_t>(i.value & 0xffffffff);
                const auto function = static_cast<std::uint8_t>(i.value >> 32);
                const ArithmeticFailure failed = applyCall(function, stack + top - count, count, pool, building);
                if (failed != ArithmeticFailure::None) {
                    failure = failed;
                    failedNode = i.node;
                    return false;
                }
                top = top - count + 1;
                break;
            }
            default: {
                const bool unaryOp = i.op == Op::Negate;
                const std::size_t first = unaryOp ? top - 1 : top - 2;
                Operand& a = stack[first];
                const Operand& b = stack[top - 1];
                const ArithmeticFailure failed = a.kind == Operand::Integer && (unaryOp || b.kind == Operand::Integer)
                                                     ? applyIntegers(i.op, a, b)
                                                     : applyMixed(i.op, a, b);
                if (failed != ArithmeticFailure::None) {
                    failure = failed;
                    failedNode = i.node;
                    return false;
                }
                top = first + 1;
                break;
            }
        }
    }
    if (stack[0].kind == Operand::String) {
        value.isId = true;
        value.id = static_cast<CellId>(stack[0].bits);
        return true;
    }
    if (stack[0].kind == Operand::Text) {
        value.isId = false;
        value.isText = true;
        value.text = building.textAt(stack[0].bits);
        return true;
    }
    value.isId = false;
    value.number = stack[0].kind == Operand::Float ? Number::real(std::bit_cast<double>(stack[0].bits))
                                                   : Number::integer(stack[0].bits);
    return true;
}

std::string functionNames() {
    std::string names;
    for (const FunctionInfo& f : kFunctions) {
        if (!names.empty()) names += ", ";
        names += f.name;
    }
    return names;
}

std::string failureText(ArithmeticFailure failure, const std::string& nodeText) {
    switch (failure) {
        case ArithmeticFailure::Overflow: return nodeText + " overflows 64 bits";
        case ArithmeticFailure::DivisionByZero: return nodeText + " divides by zero";
        case ArithmeticFailure::String: return nodeText + " has a string operand";
        case ArithmeticFailure::NotFinite: return nodeText + " is not a finite number";
        case ArithmeticFailure::FloatRemainder: return nodeText + " has a float operand";
        case ArithmeticFailure::NegativePower: return nodeText + " raises an integer to a negative power";
        case ArithmeticFailure::NotInteger: return nodeText + " needs integers";
        case ArithmeticFailure::NotString: return nodeText + " needs a string";
        case ArithmeticFailure::NoNumber: return nodeText + " meets a string whose text it cannot read as a number";
        case ArithmeticFailure::ShiftRange: return nodeText + " shifts by a count outside 0 to 63";
        case ArithmeticFailure::Substring: return nodeText + " asks for bytes outside the string";
        case ArithmeticFailure::TooLong: return nodeText + " builds a string of 4 GiB or more";
        case ArithmeticFailure::BadPattern: return nodeText + " has a pattern that is not a valid regular expression";
        default: return nodeText;
    }
}

bool termNumber(const TermValue& v, const CellPool& pool, Number& out) {
    if (!v.isId) {
        out = v.number;
        return !v.isText;
    }
    return pool.numberAt(v.id, out);
}

std::string_view termText(const TermValue& v, const CellPool& pool) { return v.isText ? v.text : pool.stringAt(v.id); }

int compareTermValues(const TermValue& a, const TermValue& b, const CellPool& pool) {
    Number x, y;
    const bool an = termNumber(a, pool, x), bn = termNumber(b, pool, y);
    if (an != bn) return an ? -1 : 1;
    if (an) return x < y ? -1 : y < x ? 1 : 0;
    // Two strings: ordered ids are in value order.
    if (a.isId && b.isId && a.id < pool.orderedEnd() && b.id < pool.orderedEnd())
        return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
    const int c = termText(a, pool).compare(termText(b, pool));
    return c < 0 ? -1 : c > 0;
}
