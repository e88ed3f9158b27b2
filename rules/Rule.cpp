#include "rules/Rule.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>

#include "base/Overloaded.h"
#include "rules/Atom.h"
#include "rules/Pattern.h"
#include "values/Text.h"

namespace {

constexpr std::string_view kSections =
    "the lines before the first empty line are rules, head(args)<-body; relation blocks, a header line and its "
    "data lines, come after it";

// For a directive of other Datalog dialects (".decl e(a:number)", ".input e",
// ".output e"), what deduce reads or writes instead.
std::string directiveHint(std::string_view line) {
    std::size_t end = 1;
    while (end < line.size() && line[end] >= 'a' && line[end] <= 'z') ++end;
    const std::string_view word = line.substr(0, end);
    // The relation it names, up to a "(" or a blank.
    const std::string_view rest = trimBlanks(line.substr(end));
    std::string name;
    appendShown(name, rest.substr(0, std::min(rest.find_first_of("( \t"), rest.size())));
    if (name.empty()) name = "NAME";
    const std::string lead = "; deduce has no " + quoted(word) + ": ";
    if (word == ".decl") {
        std::string hint =
            lead +
            "a relation needs no declaration; its columns are named by the header line of its relation block "
            "after the rules";
        // The header the declared columns make, their types left out.
        const AtomParse declared = parseAtom(rest);
        if (declared.status.ok()) {
            std::string header = declared.atom.name + "(";
            for (std::size_t i = 0; i < declared.atom.texts.size(); ++i) {
                const std::string_view column = declared.atom.texts[i];
                header += (i == 0 ? "" : ",") + std::string(trimBlanks(column.substr(0, column.find(':'))));
            }
            hint += ", here " + quoted(header + ")");
        }
        return hint + ", or by the header row of its data file";
    }
    if (word == ".input")
        return lead + "the rows of relation " + name + " come from its relation block after the rules, from a file " +
               "given with --load " + name + "=FILE, or from DIR/" + name + ".csv (or .tsv, .facts) with -F DIR";
    if (word == ".output" || word == ".printsize")
        return lead + "every relation is written to OUTPUT; --print " + name + " writes only " + name +
               " (repeat it for more), and -D DIR writes each relation to DIR/NAME.csv";
    return lead + std::string(kSections) +
           "; --load NAME=FILE and -F DIR read relations from files, --print NAME and -D DIR choose what is written";
}

// For a line without an arrow that looks like a comment, a directive or a
// fact (an atom of values), what the rule lines hold and where data goes.
std::string ruleSectionHint(std::string_view line) {
    line = trimBlanks(line);
    if (line.starts_with('%') || line.starts_with('#'))
        return "; a comment line begins with \"//\": " + std::string(kSections);
    if (line.size() > 1 && line[0] == '.' && line[1] >= 'a' && line[1] <= 'z') return directiveHint(line);
    const AtomParse atom = parseAtom(line);
    if (!atom.status.ok() || atom.atom.end != line.size() || !atom.atom.constants.size() ||
        atom.atom.constants.size() != atom.atom.texts.size())
        return {};
    std::string header = atom.atom.name + "(", row;
    for (std::size_t i = 0; i < atom.atom.texts.size(); ++i) {
        header += (i == 0 ? "c" : ",c") + std::to_string(i + 1);
        row += (i == 0 ? "" : ",") + atom.atom.texts[i];
    }
    header += ")";
    return "; a fact is written as a data line of a relation block: " + std::string(kSections) + "; here the header " +
           quoted(header) + " and the data line " + quoted(row);
}

// Adds what this language writes instead, if the text is written in another
// language's form, to the messages of problems[first..] (those not yet
// worded are left to their author).
void explainConstructs(std::string_view text, std::vector<Problem>& problems, std::size_t first) {
    // The hint only extends problems that exist already. Text that was read without a problem is
    // never questioned, even if it resembles another language.
    if (first == problems.size()) return;
    const std::string hint = constructHint(text);
    if (hint.empty()) return;
    for (std::size_t k = first; k < problems.size(); ++k)
        if (!problems[k].message.empty()) problems[k].message += "; " + hint;
}

// Reads the arguments of an atom that starts at `base` in the line into
// terms; reports arguments that look like constants but are none.
void readTerms(const Atom& atom, std::size_t base, bool wildcardAllowed, CellPool& pool, std::vector<Term>& terms,
               std::string_view where, std::vector<Problem>& problems) {
    for (std::size_t i = 0; i < atom.texts.size(); ++i) {
        const std::string& text = atom.texts[i];
        Term term;
        term.text = text;
        // Offsets from parseAtom count from the atom's own start, so `base` turns them into
        // positions in the whole line, which is what problems and carets use.
        term.offset = base + atom.offsets[i];
        if (isConstant(text)) {
            const ValueParse value = parseValueText(text);
            if (!value.status.ok()) {
                problems.push_back(Problem{Check::Constant, term.offset, text.size(),
                                           std::string(where) + ": argument " + quoted(text) +
                                               " is not a valid constant: " + value.status.message()});
            } else {
                term.kind = Term::Kind::Constant;
                // The term keeps only the pool's id, so an id is meaningful only together with
                // this pool, or after remapCells for another numbering.
                term.cell = pool.intern(value.cell);
            }
        } else if (text == "_" && wildcardAllowed) {
            // The head is read with wildcardAllowed false, so "_" there becomes a variable of that
            // name and has to pass the bound check like any other.
            term.kind = Term::Kind::Wildcard;
        } else {
            term.kind = Term::Kind::Variable;
        }
        // A term is added even when its constant was invalid, so terms keeps one entry for each
        // argument and positions still match the columns.
        terms.push_back(std::move(term));
    }
}

// Where items start and end between `from` and `to`: at commas outside
// parentheses, braces and quotes, the blanks around each item left out.
std::vector<std::pair<std::size_t, std::size_t>> splitItems(std::string_view line, std::size_t from, std::size_t to) {
    std::vector<std::pair<std::size_t, std::size_t>> items;
    int parens = 0, braces = 0;
    bool inQuotes = false;
    const auto add = [&](std::size_t begin, std::size_t end) {
        const std::string_view item = trimBlanks(line.substr(begin, end - begin), begin);
        items.emplace_back(begin, begin + item.size());
    };
    std::size_t start = from;
    for (std::size_t i = from; i < to; ++i) {
        const char c = line[i];
        if (inQuotes) continue;
        if (c == '\'' && opensString(line.substr(0, to), i)) {
            const std::size_t close = closingQuote(line.substr(0, to), i);
            if (close == std::string_view::npos) {
                inQuotes = true;
                continue;
            }
            i = close;
            continue;
        }
        if (c == '(') ++parens;
        if (c == ')' && parens > 0) --parens;
        if (c == '{' && parens == 0) ++braces;
        if (c == '}' && parens == 0 && braces > 0) --braces;
        if (c == ',' && parens == 0 && braces == 0) {
            add(start, i);
            start = i + 1;
        }
    }
    add(start, to);
    return items;
}

// The ")" that closes the "(" at `open`, outside quotes, before `to`; npos
// when there is none.
std::size_t closingParen(std::string_view line, std::size_t open, std::size_t to) {
    int depth = 0;
    const std::string_view upTo = line.substr(0, to);
    for (std::size_t i = open; i < to; ++i) {
        const char c = line[i];
        if (c == '\'' && opensString(upTo, i)) {
            const std::size_t close = closingQuote(upTo, i);
            if (close == std::string_view::npos) return std::string_view::npos;
            i = close;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// A comparison operator outside parentheses, braces and quotes: where it
// stands, how long it is, and whether a third operator character follows it
// (an operator that does not exist, such as "=<" or "<>").
struct OperatorAt {
    // npos means that no operator was found; the other fields have a meaning only when `at` is
    // set.
    std::size_t at = std::string_view::npos;
    std::size_t length = 0;
    CompareOp op = CompareOp::Equal;
    bool unknown = false;
};

OperatorAt findOperator(std::string_view item) {
    OperatorAt found;
    int depth = 0;
    bool inQuotes = false;
    for (std::size_t i = 0; i < item.size(); ++i) {
        const char c = item[i];
        if (inQuotes) continue;
        if (c == '\'' && opensString(item, i)) {
            const std::size_t close = closingQuote(item, i);
            if (close == std::string_view::npos) {
                inQuotes = true;
                continue;
            }
            i = close;
            continue;
        }
        if (c == '(' || c == '{') ++depth;
        if ((c == ')' || c == '}') && depth > 0) --depth;
        if (depth != 0) continue;
        const bool twin = i + 1 < item.size() && item[i + 1] == '=';
        if (c == '!' && !twin) continue;
        if (c != '<' && c != '>' && c != '=' && c != '!') continue;
        found.at = i;
        found.length = twin ? 2 : 1;
        switch (c) {
            case '<': found.op = twin ? CompareOp::LessEqual : CompareOp::Less; break;
            case '>': found.op = twin ? CompareOp::GreaterEqual : CompareOp::Greater; break;
            case '=': found.op = CompareOp::Equal; break;
            default: found.op = CompareOp::NotEqual; break;
        }
        const std::size_t next = i + found.length;
        found.unknown = next < item.size() && (item[next] == '<' || item[next] == '>' || item[next] == '=');
        return found;
    }
    return found;
}

// A name that can only be a variable in a comparison.
bool plainName(std::string_view text) {
    if (text.empty() || text == "_" || (text.front() >= '0' && text.front() <= '9')) return false;
    return text.find_first_of(" \t+-*/%()'!<>={}:") == std::string_view::npos;
}

// An operand read as one value, as data is: a quoted string, or a number
// with an optional sign (characters after its digits are ignored, with a
// warning), but no arithmetic.
bool valueOperand(std::string_view text) {
    if (text.empty()) return false;
    if (text.front() == '\'') return true;
    const std::size_t digit = (text.front() == '+' || text.front() == '-') ? 1 : 0;
    if (digit >= text.size() || text[digit] < '0' || text[digit] > '9') return false;
    // The number (a float's exponent may have a sign), then no operator.
    Number number;
    const char* problem = nullptr;
    const std::size_t length = std::max<std::size_t>(1, readNumber(text, number, problem));
    return text.find_first_of("+-*/%^() \t", length) == std::string_view::npos;
}

// The aggregate keyword an operand begins with, when it has an aggregate's
// form (a keyword, then a ":" or "{" outside parentheses); else npos.
std::size_t aggregateKeyword(std::string_view text, Aggregate::Kind& kind) {
    static constexpr std::pair<std::string_view, Aggregate::Kind> kKeywords[] = {{"count", Aggregate::Kind::Count},
                                                                                 {"sum", Aggregate::Kind::Sum},
                                                                                 {"mean", Aggregate::Kind::Mean},
                                                                                 {"min", Aggregate::Kind::Min},
                                                                                 {"max", Aggregate::Kind::Max}};
    for (const auto& [word, k] : kKeywords) {
        if (!text.starts_with(word) || text.size() == word.size()) continue;
        const char next = text[word.size()];
        if (next == '(') {
            // min(A,B) is the function; min(X+1):{...} the aggregate of a
            // term in parentheses.
            int depth = 0;
            std::size_t at = word.size();
            for (; at < text.size(); ++at) {
                if (text[at] == '(') ++depth;
                if (text[at] == ')' && --depth == 0) break;
            }
            std::size_t after = at + 1;
            while (after < text.size() && isBlank(text[after])) ++after;
            if (at == text.size() || !text.substr(after).starts_with(":{")) continue;
            kind = k;
            return word.size();
        }
        if (!isBlank(next) && next != ':' && next != '{') continue;
        if (text.find_first_of(":{") == std::string_view::npos) continue;
        kind = k;
        return word.size();
    }
    return std::string_view::npos;
}

// Reads the items of a body, or of an aggregate's braces (inner), reporting
// what is wrong with each.
class BodyReader {
public:
    // The reader holds a view of the line and references to the pool, the predicate and the
    // problem list, so they must outlive it. parseRule uses it as a temporary within one
    // statement.
    BodyReader(std::string_view line, CellPool& pool, const std::function<bool(std::string_view)>& isRelation,
               std::vector<Problem>& problems)
        : line_(line), pool_(pool), isRelation_(isRelation), problems_(problems) {}

    void read(std::size_t from, std::size_t to, std::vector<BodyItem>& body, bool inner) {
        const auto items = splitItems(line_, from, to);
        body.reserve(body.size() + items.size());
        for (const auto& [start, end] : items) {
            const std::string_view item = line_.substr(start, end - start);
            const std::size_t firstProblem = problems_.size();
            if (item.empty())
                problems_.push_back(Problem{Check::RuleSyntax, start, 0,
                                            inner ? "empty item in the braces" : "empty item in the body"});
            else
                readItem(item, start, body, inner);
            explainConstructs(item, problems_, firstProblem);
        }
    }

private:
    std::string_view line_;
    CellPool& pool_;
    const std::function<bool(std::string_view)>& isRelation_;
    std::vector<Problem>& problems_;

    void error(Check check, std::size_t at, std::size_t length, std::string message) {
        problems_.push_back(Problem{check, at, length, std::move(message)});
    }

    void readItem(std::string_view item, std::size_t start, std::vector<BodyItem>& body, bool inner) {
        const std::size_t paren = item.find('(');
        if (paren != std::string_view::npos && isRelation_(trimBlanks(item.substr(0, paren)))) {
            if (auto atom = readAtom(item, start, "body atom ")) body.emplace_back(std::move(*atom));
            return;
        }
        if (readPredicate(item, start, body)) return;
        if (item.front() == '!' && paren != std::string_view::npos &&
            findOperator(item.substr(0, paren)).at == std::string_view::npos) {
            if (auto atom = readAtom(item.substr(1), start + 1, "negated atom " + quoted(item) + ": atom ")) {
                atom->text = std::string(item);
                atom->offset = start;
                body.emplace_back(NegatedAtom{std::move(*atom)});
            }
            return;
        }
        const OperatorAt op = findOperator(item);
        if (op.at == std::string_view::npos) {
            if (paren != std::string_view::npos) {
                if (auto atom = readAtom(item, start, "body atom ")) body.emplace_back(std::move(*atom));
            } else {
                error(Check::RuleSyntax, start, item.size(),
                      "item " + quoted(item) +
                          " is neither an atom nor a comparison (no \"(\", and no \"<\", \">\", \"=\" or \"!=\")");
            }
            return;
        }
        if (op.unknown) {
            error(Check::Operator, start + op.at, op.length + 1,
                  "comparison " + quoted(item) + " uses an unknown operator " +
                      quoted(item.substr(op.at, op.length + 1)) + " (the operators are <, <=, =, ==, >=, >, !=)");
            return;
        }
        std::size_t rightAt = start + op.at + op.length;
        const std::string_view right = trimBlanks(item.substr(op.at + op.length), rightAt);
        Aggregate::Kind kind;
        const std::size_t keyword = aggregateKeyword(right, kind);
        if (op.length == 1 && op.op == CompareOp::Equal && keyword != std::string_view::npos) {
            if (inner) {
                error(
                    Check::Aggregate, start, item.size(),
                    "aggregate " + quoted(item) + " stands inside another aggregate's braces; aggregates do not nest");
                return;
            }
            readAggregate(item, start, op, right, rightAt, kind, keyword, body);
            return;
        }
        readComparison(item, start, op, body, inner);
    }

    // The atom written as `item`, or nothing when it is not one (reported).
    std::optional<BodyAtom> readAtom(std::string_view item, std::size_t start, const std::string& what) {
        const AtomParse parsed = parseAtom(item);
        if (!parsed.status.ok()) {
            error(Check::RuleSyntax, start + parsed.problemAt, parsed.problemAt == 0 ? item.size() : std::size_t{0},
                  what + quoted(item) + ": " + parsed.status.message());
            return std::nullopt;
        }
        checkTrailingText(item, parsed.atom, start, problems_);
        BodyAtom atom;
        atom.name = parsed.atom.name;
        atom.text = std::string(item);
        atom.offset = start;
        readTerms(parsed.atom, start, true, pool_, atom.args, what + quoted(item), problems_);
        return atom;
    }

    // One side of a comparison (or an argument of a predicate, `kind` then
    // "predicate "): a quoted string read as data is, else an expression.
    bool readOperand(std::string_view item, std::string_view text, std::size_t at, Expr& out,
                     std::string_view where = {}, std::string_view kind = "comparison ") {
        const std::string what = std::string(kind) + quoted(item);
        if (text.empty()) {
            error(Check::Comparison, at, 0, what + " has no term " + std::string(where));
            return false;
        }
        if (text.front() == '\'') {
            const ValueParse value = parseValueText(text);
            if (!value.status.ok()) {
                error(Check::Comparison, at, text.size(),
                      what + ": " + quoted(text) + " is not a constant (" + value.status.message() + ")");
                return false;
            }
            out.kind = Expr::Kind::String;
            out.cell = pool_.intern(value.cell);
            out.text = std::string(text);
            out.offset = at;
            return true;
        }
        ExprParse parsed = parseExpression(text, at, pool_);
        if (!parsed.ok) {
            std::string message = what + ": " + parsed.message;
            error(Check::Expression, parsed.problemAt, 1, std::move(message));
            return false;
        }
        out = std::move(parsed.expr);
        return true;
    }

    // contains(Sub,S) and match(Pattern,S), after "!" or not, where no
    // relation has that name: returns whether the item is one (read, or
    // reported).
    bool readPredicate(std::string_view item, std::size_t start, std::vector<BodyItem>& body) {
        const std::size_t from = item.front() == '!' ? 1 : 0;
        const std::size_t paren = item.find('(');
        if (paren == std::string_view::npos) return false;
        const std::string_view name = trimBlanks(item.substr(from, paren - from));
        if ((name != "contains" && name != "match") || isRelation_(name)) return false;
        const std::size_t end = start + item.size();
        if (closingParen(line_, start + paren, end) != end - 1) return false;
        const bool contains = name == "contains";
        const auto args = splitItems(line_, start + paren + 1, end - 1);
        const std::string what = "predicate " + quoted(item);
        if (args.size() != 2) {
            error(Check::Comparison, start, item.size(),
                  what + ": " + std::string(name) + " takes 2 arguments (" +
                      (contains ? "contains(Sub,S)" : "match(Pattern,S)") + "), not " + std::to_string(args.size()));
            return true;
        }
        Comparison c;
        c.op = contains ? CompareOp::Contains : CompareOp::Match;
        c.negated = from == 1;
        c.text = std::string(item);
        c.offset = start;
        const auto text = [&](std::size_t k) { return line_.substr(args[k].first, args[k].second - args[k].first); };
        if (!readOperand(item, text(0), args[0].first, c.left, "as its first argument", "predicate ") ||
            !readOperand(item, text(1), args[1].first, c.right, "as its second argument", "predicate "))
            return true;
        if (!contains && c.left.kind == Expr::Kind::String) {
            // A constant pattern is compiled once here, to tell what is wrong with it.
            std::string why;
            const std::string_view pattern = pool_.cell(c.left.cell).text;
            if (Pattern::compile(pattern, why) == nullptr) {
                error(Check::Comparison, args[0].first, text(0).size(),
                      what + ": " + quoted(pattern) + " is not a valid regular expression (" + why + ")");
                return true;
            }
        }
        body.emplace_back(std::move(c));
        return true;
    }

    void readComparison(std::string_view item, std::size_t start, const OperatorAt& op, std::vector<BodyItem>& body,
                        bool inner) {
        std::size_t leftAt = start, rightAt = start + op.at + op.length;
        const std::string_view left = trimBlanks(item.substr(0, op.at), leftAt);
        const std::string_view right = trimBlanks(item.substr(op.at + op.length), rightAt);
        // A variable and a value: checked as an interval of ids where the
        // variable is bound.
        const bool constantLeft = valueOperand(left) && plainName(right);
        if (!inner && op.op != CompareOp::NotEqual && (constantLeft || (plainName(left) && valueOperand(right)))) {
            const std::string_view constant = constantLeft ? left : right;
            const std::size_t constantAt = constantLeft ? leftAt : rightAt;
            const ValueParse value = parseValueText(constant);
            if (!value.status.ok()) {
                error(Check::Comparison, constantAt, constant.size(),
                      "comparison " + quoted(item) + ": " + quoted(constant) + " is not a constant (" +
                          value.status.message() + ")");
                return;
            }
            if (value.dropped != 0)
                problems_.push_back(Problem{Check::TruncatedNumber, constantAt + value.dropped,
                                            constant.size() - value.dropped, truncatedNumberMessage(constant, value)});
            int code = op.op == CompareOp::Less           ? -2
                       : op.op == CompareOp::LessEqual    ? -1
                       : op.op == CompareOp::GreaterEqual ? 1
                       : op.op == CompareOp::Greater      ? 2
                                                          : 0;
            if (constantLeft) code = -code;
            Condition cond;
            cond.variable = std::string(constantLeft ? right : left);
            cond.code = static_cast<std::int8_t>(code);
            cond.constant = pool_.intern(value.cell);
            cond.text = std::string(item);
            cond.offset = start;
            cond.variableOffset = constantLeft ? rightAt : leftAt;
            body.emplace_back(std::move(cond));
            return;
        }
        Comparison c;
        c.op = op.op;
        c.text = std::string(item);
        c.offset = start;
        const std::string opText(item.substr(op.at, op.length));
        if (!readOperand(item, left, leftAt, c.left, "before " + quoted(opText)) ||
            !readOperand(item, right, rightAt, c.right, "after " + quoted(opText)))
            return;
        body.emplace_back(std::move(c));
    }

    void readAggregate(std::string_view item, std::size_t start, const OperatorAt& op, std::string_view right,
                       std::size_t rightAt, Aggregate::Kind kind, std::size_t keyword, std::vector<BodyItem>& body) {
        Aggregate a;
        a.kind = kind;
        a.text = std::string(item);
        a.offset = start;
        std::size_t leftAt = start;
        const std::string_view left = trimBlanks(item.substr(0, op.at), leftAt);
        if (!plainName(left)) {
            error(Check::Aggregate, leftAt, left.size(),
                  "aggregate " + quoted(item) + ": its result " + quoted(left) +
                      " must be a variable (N=count:{...}, S=sum X:{...}); to test the value, compare the variable: " +
                      "N=count:{...},N=" + std::string(left));
            return;
        }
        a.variable = std::string(left);
        a.variableOffset = leftAt;
        // The term, then ":", then the braces.
        std::size_t colon = std::string_view::npos;
        int depth = 0;
        bool inQuotes = false;
        for (std::size_t i = keyword; i < right.size(); ++i) {
            const char c = right[i];
            if (inQuotes) {
                inQuotes = c != '\'';
                continue;
            }
            if (c == '\'') inQuotes = true;
            if (c == '(') ++depth;
            if (c == ')' && depth > 0) --depth;
            if ((c == ':' || c == '{') && depth == 0) {
                colon = i;
                break;
            }
        }
        const std::string_view name = right.substr(0, keyword);
        const std::string form =
            kind == Aggregate::Kind::Count ? "N=count:{...}" : "V=" + std::string(name) + " X:{...}";
        if (colon == std::string_view::npos || right[colon] != ':') {
            // No ":" or "{" outside parentheses, or a "{" with no ":" before it.
            const bool none = colon == std::string_view::npos;
            error(Check::Aggregate, rightAt + (none ? keyword : colon), none ? 0 : 1,
                  "aggregate " + quoted(item) + ": a \":\" must come before the braces (" + form + ")");
            return;
        }
        std::size_t termAt = rightAt + keyword;
        const std::string_view term = trimBlanks(right.substr(keyword, colon - keyword), termAt);
        std::size_t bodyAt = rightAt + colon + 1;
        const std::string_view braces = trimBlanks(right.substr(colon + 1), bodyAt);
        if (braces.size() < 2 || braces.front() != '{' || braces.back() != '}') {
            error(Check::Aggregate, bodyAt, braces.size(),
                  "aggregate " + quoted(item) + ": the inner body must stand between \"{\" and \"}\" (" + form + ")");
            return;
        }
        if (kind == Aggregate::Kind::Count && !term.empty()) {
            error(
                Check::Aggregate, termAt, term.size(),
                "aggregate " + quoted(item) + ": count takes no term (it counts the bindings of the braces): " + form);
            return;
        }
        if (kind != Aggregate::Kind::Count) {
            if (term.empty()) {
                error(Check::Aggregate, termAt, 0,
                      "aggregate " + quoted(item) + ": " + std::string(name) + " needs a term before \":\" (" + form +
                          ")");
                return;
            }
            if (!readOperand(item, term, termAt, a.term)) return;
        }
        const std::size_t firstProblem = problems_.size();
        read(bodyAt + 1, bodyAt + braces.size() - 1, a.body, true);
        if (problems_.size() != firstProblem && anyError(problems_)) return;
        if (std::none_of(a.body.begin(), a.body.end(),
                         [](const BodyItem& i) { return std::holds_alternative<BodyAtom>(i); })) {
            error(Check::Aggregate, bodyAt, braces.size(),
                  "aggregate " + quoted(item) + ": the braces hold no atom to count or range over");
            return;
        }
        body.emplace_back(std::move(a));
    }
};

void addName(const std::string& name, std::vector<std::string>& names) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void addVariables(const BodyAtom& atom, std::vector<std::string>& names) {
    for (const Term& t : atom.args)
        if (t.kind == Term::Kind::Variable) addName(t.text, names);
}

// Calls fn(name) for every occurrence of a variable in one body item (an
// aggregate: its result, its braces' items as written, its term).
void forEachItemVariable(const BodyItem& item, const std::function<void(const std::string&)>& fn) {
    const auto ofAtom = [&](const BodyAtom& a) {
        for (const Term& t : a.args)
            if (t.kind == Term::Kind::Variable) fn(t.text);
    };
    const auto ofExpr = [&](const Expr& e) {
        std::vector<std::string> names;
        collectVariables(e, names);
        for (const std::string& n : names) fn(n);
    };
    std::visit(Overloaded{
                   [&](const BodyAtom& a) { ofAtom(a); },
                   [&](const Condition& c) { fn(c.variable); },
                   [&](const Comparison& c) {
                       ofExpr(c.left);
                       ofExpr(c.right);
                   },
                   [&](const NegatedAtom& n) { ofAtom(n.atom); },
                   [&](const Aggregate& a) {
                       fn(a.variable);
                       for (const BodyItem& inner : a.body) forEachItemVariable(inner, fn);
                       if (a.kind != Aggregate::Kind::Count) ofExpr(a.term);
                   },
               },
               item);
}

// The variables of an aggregate's braces and term, each once: those of its
// atoms, then those of its negated atoms, then those of its comparisons,
// then the term's. The group keeps this order, and with it the group's
// slots and the order an explanation shows the group's values in.
std::vector<std::string> innerVariables(const Aggregate& a) {
    // Kind by kind, comparisons come between atoms and negated atoms: their
    // names wait in `compared`.
    std::vector<std::string> names, compared;
    visitByKind(a.body, Overloaded{
                            [&](const BodyAtom& atom) { addVariables(atom, names); },
                            [&](const Condition& c) { addName(c.variable, compared); },
                            [&](const Comparison& c) {
                                collectVariables(c.left, compared);
                                collectVariables(c.right, compared);
                            },
                            [&](const NegatedAtom& n) { addVariables(n.atom, names); },
                            [](const Aggregate&) {},  // aggregates do not nest
                        });
    for (const std::string& n : compared) addName(n, names);
    if (a.kind != Aggregate::Kind::Count) collectVariables(a.term, names);
    return names;
}

// The variables a body binds before any assignment or aggregate: those of
// its positive atoms and those that equalities with a constant set.
std::set<std::string> boundByItems(const std::vector<BodyItem>& body) {
    std::set<std::string> bound;
    for (const BodyItem& item : body)
        std::visit(Overloaded{
                       [&](const BodyAtom& a) {
                           for (const Term& t : a.args)
                               if (t.kind == Term::Kind::Variable) bound.insert(t.text);
                       },
                       [&](const Condition& c) {
                           if (c.code == 0) bound.insert(c.variable);
                       },
                       [](const Comparison&) {},
                       [](const NegatedAtom&) {},
                       [](const Aggregate&) {},
                   },
                   item);
    return bound;
}

// Decides which equalities bind a variable (Comparison::binds), given the
// variables bound before; adds what they bind to `bound`, and the results
// of aggregates whose groups are bound. Each round tries the comparisons as
// written, then the aggregates, until a round binds nothing new. Unless
// `record`, only `bound` grows: the body is left as it is (an equality that
// binds has both sides bound after, so trying it again binds nothing).
void settleBindings(std::vector<BodyItem>& body, std::set<std::string>& bound, bool record = true) {
    auto allBound = [&](const Expr& e) {
        std::vector<std::string> names;
        collectVariables(e, names);
        for (const std::string& n : names)
            if (!bound.count(n)) return false;
        return true;
    };
    for (bool changed = true; changed;) {
        changed = false;
        visitByKind(body,
                    Overloaded{
                        [](const BodyAtom&) {},
                        [](const Condition&) {},
                        [&](Comparison& c) {
                            if (c.op != CompareOp::Equal || c.binds != 0) return;
                            const bool leftFree = c.left.kind == Expr::Kind::Variable && !bound.count(c.left.text);
                            const bool rightFree = c.right.kind == Expr::Kind::Variable && !bound.count(c.right.text);
                            if (leftFree && allBound(c.right)) {
                                if (record) c.binds = 1;
                                bound.insert(c.left.text);
                                changed = true;
                            } else if (rightFree && allBound(c.left)) {
                                if (record) c.binds = 2;
                                bound.insert(c.right.text);
                                changed = true;
                            }
                        },
                        [](const NegatedAtom&) {},
                        [&](const Aggregate& a) {
                            for (const std::string& g : a.group)
                                if (!bound.count(g)) return;
                            if (bound.insert(a.variable).second) changed = true;
                        },
                    });
    }
}

// The positive atoms of a body that share a variable, directly, through
// other atoms or through another item (a comparison, a negated atom, an
// aggregate's group), form one group; returns the first atom of each group
// that has variables.
std::vector<const BodyAtom*> atomGroups(const std::vector<BodyItem>& body) {
    const std::vector<const BodyAtom*> atoms = positiveAtoms(body);
    // The variables of each item that is no positive atom.
    std::vector<std::vector<std::string>> links;
    for (const BodyItem& item : body)
        std::visit(Overloaded{
                       [](const BodyAtom&) {},
                       [](const Condition&) {},  // its one variable ties nothing together
                       [&](const Comparison& c) {
                           std::vector<std::string>& names = links.emplace_back();
                           collectVariables(c.left, names);
                           collectVariables(c.right, names);
                       },
                       [&](const NegatedAtom& n) { addVariables(n.atom, links.emplace_back()); },
                       [&](const Aggregate& a) { links.push_back(a.group); },
                   },
                   item);
    const std::size_t count = atoms.size() + links.size();
    std::vector<std::size_t> parent(count);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    const auto root = [&](std::size_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    };
    std::map<std::string_view, std::size_t> firstItem;
    std::vector<bool> hasVariable(atoms.size(), false);
    auto join = [&](std::string_view name, std::size_t item) {
        const auto [it, added] = firstItem.emplace(name, item);
        if (!added) parent[root(item)] = root(it->second);
    };
    for (std::size_t a = 0; a < atoms.size(); ++a)
        for (const Term& t : atoms[a]->args) {
            if (t.kind != Term::Kind::Variable) continue;
            hasVariable[a] = true;
            join(t.text, a);
        }
    for (std::size_t l = 0; l < links.size(); ++l)
        for (const std::string& name : links[l]) join(name, atoms.size() + l);
    std::vector<const BodyAtom*> firsts;
    std::set<std::size_t> seen;
    for (std::size_t a = 0; a < atoms.size(); ++a)
        if (hasVariable[a] && seen.insert(root(a)).second) firsts.push_back(atoms[a]);
    return firsts;
}

// forEachReadAtom() for the items of `braces`, or of the body when null.
void forEachReadAtomIn(const std::vector<BodyItem>& items, const Aggregate* braces,
                       const std::function<void(const BodyAtom&, bool, const Aggregate*)>& fn) {
    visitByKind(items, Overloaded{
                           [&](const BodyAtom& atom) { fn(atom, false, braces); },
                           [](const Condition&) {},
                           [](const Comparison&) {},
                           [&](const NegatedAtom& negated) { fn(negated.atom, true, braces); },
                           [&](const Aggregate& a) { forEachReadAtomIn(a.body, &a, fn); },
                       });
}

void remapItems(std::vector<BodyItem>& body, const std::vector<CellId>& map) {
    const auto remapAtom = [&](BodyAtom& a) {
        for (Term& t : a.args)
            if (t.kind == Term::Kind::Constant) t.cell = map[t.cell];
    };
    for (BodyItem& item : body)
        std::visit(Overloaded{
                       [&](BodyAtom& a) { remapAtom(a); },
                       [&](Condition& c) { c.constant = map[c.constant]; },
                       [&](Comparison& c) {
                           remapCells(c.left, map);
                           remapCells(c.right, map);
                       },
                       [&](NegatedAtom& n) { remapAtom(n.atom); },
                       [&](Aggregate& a) {
                           remapItems(a.body, map);
                           remapCells(a.term, map);
                       },
                   },
                   item);
}

}  // namespace

std::vector<const BodyAtom*> positiveAtoms(const std::vector<BodyItem>& body) {
    std::vector<const BodyAtom*> atoms;
    for (const BodyItem& item : body)
        if (const BodyAtom* atom = std::get_if<BodyAtom>(&item)) atoms.push_back(atom);
    return atoms;
}

void forEachReadAtom(const std::vector<BodyItem>& body,
                     const std::function<void(const BodyAtom&, bool, const Aggregate*)>& fn) {
    forEachReadAtomIn(body, nullptr, fn);
}

std::string constructHint(std::string_view text) {
    // The text with the content of quoted strings left out.
    std::string bare;
    bool inQuotes = false;
    for (const char c : text) {
        if (c == '\'') inQuotes = !inQuotes;
        if (!inQuotes || c == '\'') bare.push_back(c);
    }
    const std::string_view b = bare;
    const std::string_view lead = trimBlanks(b);
    if (b.find(":-") != std::string_view::npos) return "the arrow is written \"<-\", not \":-\"";
    if (b.find("/*") != std::string_view::npos || b.find("*/") != std::string_view::npos)
        return "there are no /* */ comments: a comment is a line of its own that begins with \"//\"";
    if (lead.starts_with("not ") || lead.starts_with("\\+"))
        return "negation is written with \"!\" before the atom: !p(X)";
    if (lead.ends_with('.')) return "a rule does not end with \".\"";
    return {};
}

void Rule::remapCells(const std::vector<CellId>& map) {
    for (Term& t : head)
        if (t.kind == Term::Kind::Constant) t.cell = map[t.cell];
    remapItems(body, map);
}

void forEachVariable(const Rule& rule, const std::function<void(const std::string&)>& fn) {
    for (const Term& t : rule.head)
        if (t.kind == Term::Kind::Variable) fn(t.text);
    for (const BodyItem& item : rule.body) forEachItemVariable(item, fn);
}

namespace {

// For a lower-case word or a double-quoted text where a variable stands,
// which was probably meant as a string: "; write 'bob' to compare with the
// string bob".
std::string wordHint(const std::string& name) {
    if (name.empty() || (name.front() != '"' && (name.front() < 'a' || name.front() > 'z'))) return {};
    return stringHint(name, "to compare with");
}

constexpr std::string_view kNotBound =
    " is not bound by the body (no body atom has it as an argument and no equality sets it)";

// The first variable of `names` not in `bound`, or null.
const std::string* firstUnbound(const std::vector<std::string>& names, const std::set<std::string>& bound) {
    // The pointer refers into `names`, so the caller must keep that vector alive while using it.
    for (const std::string& n : names)
        if (!bound.count(n)) return &n;
    return nullptr;
}

// Where a variable stands in an expression (for the caret), or the expression's start.
std::size_t variableOffset(const Expr& e, const std::string& name) {
    // Searches depth first and returns npos when the name does not occur, which lets a caller try
    // the other side of a comparison.
    if (e.kind == Expr::Kind::Variable && e.text == name) return e.offset;
    for (const Expr& operand : e.operands) {
        const std::size_t at = variableOffset(operand, name);
        if (at != std::string::npos) return at;
    }
    return std::string::npos;
}

// Checks that every variable of a comparison is bound; reports the first that is not.
void checkComparisonBound(const Comparison& c, const std::set<std::string>& bound, std::vector<Problem>& problems) {
    // In an equality with a lone variable, the other side is what fails to bind it.
    std::vector<std::string> names;
    const bool loneLeft = c.op == CompareOp::Equal && c.left.kind == Expr::Kind::Variable;
    collectVariables(loneLeft ? c.right : c.left, names);
    collectVariables(loneLeft ? c.left : c.right, names);
    const std::string* name = firstUnbound(names, bound);
    if (name == nullptr) return;
    std::size_t at = variableOffset(c.left, *name);
    if (at == std::string::npos) at = variableOffset(c.right, *name);
    problems.push_back(Problem{Check::Unbound, at, name->size(),
                               (isPredicate(c.op) ? "predicate " : "comparison ") + quoted(c.text) + ": variable " +
                                   quoted(*name) + std::string(kNotBound) + wordHint(*name)});
}

void checkNegatedBound(const BodyAtom& atom, const std::set<std::string>& bound, std::vector<Problem>& problems) {
    // A negated atom only tests and supplies no values, so its variables must be bound elsewhere.
    // Wildcards are exempt, and the first unbound variable ends the check, giving one report for
    // each atom.
    for (const Term& t : atom.args)
        if (t.kind == Term::Kind::Variable && !bound.count(t.text)) {
            problems.push_back(Problem{Check::Unbound, t.offset, t.text.size(),
                                       "variable " + quoted(t.text) + " of the negated atom " + quoted(atom.text) +
                                           " is not bound by a positive atom; write _ to match any value"});
            return;
        }
}

// What settling found out about a rule's variables, for the checks.
struct Bindings {
    std::set<std::string> atomVariables;  // those of the positive atoms
    std::set<std::string> bound;          // every variable the body binds
    // For each aggregate whose group the body binds: what its braces bind
    // (the group, their atoms and their assignments). The braces of the
    // other aggregates are not settled.
    std::map<const Aggregate*, std::set<std::string>> braces;
};

// Parsing: the head, the arrow, and each body item read into its kind
// (BodyReader). Returns whether the rule is read without an error.
bool parseLine(std::string_view line, CellPool& pool, const std::function<bool(std::string_view)>& isRelation,
               RuleParse& result) {
    Rule& rule = result.rule;
    std::vector<Problem>& problems = result.problems;

    const std::size_t arrow = line.find('<');
    if (arrow == std::string_view::npos) {
        problems.push_back(
            Problem{Check::RuleSyntax, 0, line.size(),
                    "rule " + quoted(line) + " has no \"<-\" between its head and its body" + ruleSectionHint(line)});
        explainConstructs(line, problems, 0);
        return false;
    }
    rule.headLength = arrow;

    // Head: the text before the arrow.
    std::size_t headAt = 0;
    const std::string_view headText = trimBlanks(line.substr(0, arrow), headAt);
    const AtomParse head = parseAtom(headText);
    if (!head.status.ok()) {
        problems.push_back(Problem{Check::RuleSyntax, headAt + head.problemAt,
                                   head.problemAt == 0 ? headText.size() : std::size_t{0},
                                   "head " + quoted(headText) + ": " + head.status.message()});
    } else {
        rule.headName = head.atom.name;
        rule.headColumns = head.atom.arguments;
        checkTrailingText(headText, head.atom, headAt, problems);
        readTerms(head.atom, headAt, false, pool, rule.head, "head " + quoted(headText), problems);
        result.headOk = true;
    }
    explainConstructs(headText, problems, 0);

    // The arrow is "<" and the character after it, whatever that is.
    if (arrow + 1 < line.size() && line[arrow + 1] != '-')
        problems.push_back(Problem{Check::Arrow, arrow, 2,
                                   "the arrow is written " + quoted(line.substr(arrow, 2)) +
                                       ", not \"<-\": the character after \"<\" is taken as part of the arrow, "
                                       "so the body starts with " +
                                       quoted(line.substr(std::min(arrow + 2, line.size())))});

    // Body: from two characters after the "<".
    if (arrow + 2 >= line.size() || trimBlanks(line.substr(arrow + 2)).empty()) {
        problems.push_back(Problem{Check::RuleSyntax, line.size(), 0, "nothing after the arrow"});
        return false;
    }
    BodyReader(line, pool, isRelation, problems).read(arrow + 2, line.size(), rule.body, false);
    const std::size_t atomCount = static_cast<std::size_t>(std::count_if(
        rule.body.begin(), rule.body.end(), [](const BodyItem& i) { return std::holds_alternative<BodyAtom>(i); }));
    if (atomCount > kMaxBodyAtoms) {
        const BodyAtom& first = *positiveAtoms(rule.body)[kMaxBodyAtoms];
        problems.push_back(Problem{
            Check::RuleSyntax, first.offset, first.text.size(),
            "the body has " + plural(atomCount, "atom") + "; a rule may have at most " + grouped(kMaxBodyAtoms)});
    }
    return !anyError(problems);
}

// Settling: which names the body binds (variables of atoms, equalities with
// a constant, then assignments and aggregate results, as far as they go),
// each aggregate's group, which equalities bind (Comparison::binds, in the
// braces too) and which aggregates are correlated. Returns whether no
// aggregate has its result inside its braces, the one error found here.
bool settleRule(Rule& rule, Bindings& bindings, std::vector<Problem>& problems) {
    for (const BodyItem& item : rule.body)
        if (const BodyAtom* a = std::get_if<BodyAtom>(&item))
            for (const Term& t : a->args)
                if (t.kind == Term::Kind::Variable) bindings.atomVariables.insert(t.text);
    std::set<std::string>& bound = bindings.bound;
    bound = boundByItems(rule.body);

    // An aggregate's group: the variables of its braces that occur outside
    // them (the head, the other items, other aggregates' results).
    std::vector<Aggregate*> aggregates;
    for (BodyItem& item : rule.body)
        if (Aggregate* a = std::get_if<Aggregate>(&item)) aggregates.push_back(a);
    std::set<std::string> outsideAll;
    if (!aggregates.empty()) {
        for (const Term& t : rule.head)
            if (t.kind == Term::Kind::Variable) outsideAll.insert(t.text);
        for (const BodyItem& item : rule.body)
            if (!std::holds_alternative<Aggregate>(item))
                forEachItemVariable(item, [&](const std::string& n) { outsideAll.insert(n); });
    }
    for (Aggregate* a : aggregates) {
        std::set<std::string> outside = outsideAll;
        for (const Aggregate* other : aggregates)
            if (other != a) outside.insert(other->variable);
        const std::vector<std::string> inner = innerVariables(*a);
        for (const std::string& n : inner)
            if (outside.count(n)) a->group.push_back(n);
        if (std::find(inner.begin(), inner.end(), a->variable) != inner.end())
            problems.push_back(Problem{Check::Aggregate, a->variableOffset, a->variable.size(),
                                       "aggregate " + quoted(a->text) + ": its result " + quoted(a->variable) +
                                           " also stands inside the braces"});
    }
    if (anyError(problems)) return false;
    settleBindings(rule.body, bound);

    // Inside the braces of an aggregate whose group is bound: the atoms
    // bind, then assignments. A group variable that they do not bind comes
    // from outside (correlated).
    for (Aggregate* a : aggregates) {
        if (firstUnbound(a->group, bound) != nullptr) continue;
        std::set<std::string> inner = boundByItems(a->body);
        std::set<std::string> own = inner;
        settleBindings(a->body, own, false);
        for (const std::string& g : a->group) a->correlated = a->correlated || !own.count(g);
        inner.insert(a->group.begin(), a->group.end());
        settleBindings(a->body, inner);
        bindings.braces.emplace(a, std::move(inner));
    }
    return true;
}

// Reports the first unbound variable of every condition, comparison and
// negated atom of a body (or of an aggregate's braces, with what they bind),
// kind by kind; and those of the settled aggregates' braces and terms.
void checkItemsBound(const std::vector<BodyItem>& body, const std::set<std::string>& bound, const Bindings& bindings,
                     std::vector<Problem>& problems) {
    visitByKind(body, Overloaded{
                          [](const BodyAtom&) {},
                          [&](const Condition& c) {
                              if (!bound.count(c.variable))
                                  problems.push_back(Problem{Check::Unbound, c.variableOffset, c.variable.size(),
                                                             "comparison " + quoted(c.text) + ": variable " +
                                                                 quoted(c.variable) + std::string(kNotBound)});
                          },
                          [&](const Comparison& c) { checkComparisonBound(c, bound, problems); },
                          [&](const NegatedAtom& n) { checkNegatedBound(n.atom, bound, problems); },
                          [&](const Aggregate& a) {
                              const auto settled = bindings.braces.find(&a);
                              if (settled == bindings.braces.end()) return;
                              const std::set<std::string>& inner = settled->second;
                              checkItemsBound(a.body, inner, bindings, problems);
                              if (a.kind == Aggregate::Kind::Count) return;
                              // A term variable that stands in a comparison of the braces
                              // reported unbound (an equality that would set it, had its other
                              // side been bound) is not reported again.
                              std::set<std::string> reported;
                              for (const BodyItem& item : a.body)
                                  if (const auto* c = std::get_if<Comparison>(&item)) {
                                      std::vector<std::string> used;
                                      collectVariables(c->left, used);
                                      collectVariables(c->right, used);
                                      if (firstUnbound(used, inner) != nullptr)
                                          reported.insert(used.begin(), used.end());
                                  }
                              std::vector<std::string> names;
                              collectVariables(a.term, names);
                              std::erase_if(names, [&](const std::string& n) { return reported.count(n) != 0; });
                              if (const std::string* free = firstUnbound(names, inner)) {
                                  const std::size_t at = variableOffset(a.term, *free);
                                  problems.push_back(Problem{Check::Unbound, at, free->size(),
                                                             "variable " + quoted(*free) + " of the aggregate's term " +
                                                                 quoted(a.term.text.empty() ? *free : a.term.text) +
                                                                 " is bound by no atom inside the braces"});
                              }
                          },
                      });
}

// Checking: every variable that must be bound is (the head's, an
// aggregate's group, each item's), and no equality binds a variable used
// nowhere else. Returns whether the rule has no error.
bool checkRule(const Rule& rule, const Bindings& bindings, std::vector<Problem>& problems) {
    const std::set<std::string>& bound = bindings.bound;
    // An aggregate whose group the rest of the body leaves unbound is one
    // error; its variables are not reported again where they recur.
    std::set<std::string> reported;
    visitByKind(rule.body, Overloaded{
                               [](const BodyAtom&) {},
                               [](const Condition&) {},
                               [&](const Comparison& c) {
                                   std::vector<std::string> names;
                                   collectVariables(c.left, names);
                                   collectVariables(c.right, names);
                                   if (firstUnbound(names, bound) != nullptr)
                                       reported.insert(names.begin(), names.end());
                               },
                               [](const NegatedAtom&) {},
                               [&](const Aggregate& a) {
                                   const std::string* name = firstUnbound(a.group, bound);
                                   if (name == nullptr) return;
                                   problems.push_back(Problem{
                                       Check::Unbound, a.offset, a.text.size(),
                                       "variable " + quoted(*name) + " of the aggregate " + quoted(a.text) +
                                           " also occurs outside the braces, so it picks the group counted; the "
                                           "rest of the body must bind it (add an atom that does)"});
                                   reported.insert(a.group.begin(), a.group.end());
                                   reported.insert(a.variable);
                               },
                           });
    for (const Term& t : rule.head)
        if (t.kind == Term::Kind::Variable && !bound.count(t.text) && !reported.count(t.text))
            problems.push_back(Problem{Check::Unbound, t.offset, t.text.size(),
                                       "head variable " + quoted(t.text) + std::string(kNotBound) +
                                           (t.text.front() == '"' ? stringHint(t.text, "for") : "")});
    checkItemsBound(rule.body, bound, bindings, problems);
    if (anyError(problems)) return false;

    // An equality that sets a variable used nowhere else to a constant or to
    // another variable binds it for nothing (one that computes may still
    // drop a derivation whose arithmetic fails).
    std::map<std::string, std::size_t> uses;
    forEachVariable(rule, [&](const std::string& n) { ++uses[n]; });
    visitByKind(
        rule.body,
        Overloaded{
            [](const BodyAtom&) {},
            [&](const Condition& c) {
                if (c.code == 0 && !bindings.atomVariables.count(c.variable) && uses[c.variable] == 1)
                    problems.push_back(Problem{Check::LoneEquality, c.offset, c.text.size(),
                                               "equality " + quoted(c.text) + " sets variable " + quoted(c.variable) +
                                                   ", which occurs nowhere else in the rule"});
            },
            [&](const Comparison& c) {
                if (c.binds == 0) return;
                const Expr& target = c.binds == 1 ? c.left : c.right;
                const Expr& value = c.binds == 1 ? c.right : c.left;
                if (uses[target.text] == 1 && value.isLeaf())
                    problems.push_back(Problem{Check::LoneEquality, target.offset, target.text.size(),
                                               "equality " + quoted(c.text) + " sets variable " + quoted(target.text) +
                                                   ", which occurs nowhere else in the rule" + wordHint(target.text)});
            },
            [](const NegatedAtom&) {},
            [](const Aggregate&) {},
        });
    return !anyError(problems);
}

// Linting, on a rule without errors: warns about what is accepted but very
// likely a mistake and needs the whole body to see.
void lintRule(const Rule& rule, std::vector<Problem>& problems) {
    // Atoms that share no variable are joined as a cross product, which a
    // misspelt variable (edge(y,Z) after path(X,Y)) makes by accident; a
    // comparison or negated atom over both joins them as a filter.
    const std::vector<const BodyAtom*> groups = atomGroups(rule.body);
    if (groups.size() > 1) {
        const BodyAtom& a = *groups[0];
        const BodyAtom& b = *groups[1];
        problems.push_back(Problem{Check::CrossProduct, b.offset, b.text.size(),
                                   "body atoms " + quoted(a.text) + " and " + quoted(b.text) +
                                       " share no variable, not even through other atoms, so the rule pairs each "
                                       "row of one with every row of the other (a cross product)"});
    }
    // The same inside an aggregate's braces, whose bindings it counts or adds up.
    for (const BodyItem& item : rule.body) {
        const Aggregate* aggregate = std::get_if<Aggregate>(&item);
        if (aggregate == nullptr) continue;
        const std::vector<const BodyAtom*> inner = atomGroups(aggregate->body);
        if (inner.size() < 2) continue;
        const BodyAtom& a = *inner[0];
        const BodyAtom& b = *inner[1];
        problems.push_back(Problem{Check::CrossProduct, b.offset, b.text.size(),
                                   "atoms " + quoted(a.text) + " and " + quoted(b.text) + " of the aggregate " +
                                       quoted(aggregate->text) +
                                       " share no variable, not even through other atoms, so its braces pair each "
                                       "row of one with every row of the other (a cross product)"});
    }
}

}  // namespace

RuleParse parseRule(std::string_view line, CellPool& pool, const std::function<bool(std::string_view)>& isRelation) {
    RuleParse result;
    Bindings bindings;
    if (!parseLine(line, pool, isRelation, result) || !settleRule(result.rule, bindings, result.problems))
        return result;
    result.ok = checkRule(result.rule, bindings, result.problems);
    if (result.ok) lintRule(result.rule, result.problems);
    return result;
}
