/*
 * Parses one rule line into a Rule plus a list of problems that carry positions in that line.
 * parseRule cuts the line at its first "<", reads the head, and lets a BodyReader sort the rest
 * into atoms, negated atoms, conditions, comparisons and aggregates. It then works on names: it
 * finds each aggregate's group, settles which equalities bind, reports unbound variables and warns
 * about lone equalities and cross products. These stages depend on their order, and errors stop
 * the work at several gates between them, because later stages need complete item lists. Constants
 * are held as ids of the shared CellPool, which Rule::remapCells can later exchange.
 */
#include "rules/Rule.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "rules/Atom.h"
#include "values/Text.h"

namespace {

// For a variable the body does not bind: where the body has the same name
// with a blank before or after it, which is another name, a note saying so.
std::string blankTwin(const Rule& rule, std::string_view line, std::string_view name) {
    for (const BodyAtom& a : rule.atoms)
        for (const Term& t : a.args) {
            // A variable with exactly this name is no twin; only one that differs by its outer
            // blanks can explain why the name looks unbound.
            if (t.kind != Term::Kind::Variable || t.text == name) continue;
            const std::size_t first = t.text.find_first_not_of(" \t");
            if (first == std::string::npos) continue;
            // For the name "X" and the argument " X", first is 1 and the last non-blank is also 1,
            // so the one-character substring "X" matches.
            if (t.text.substr(first, t.text.find_last_not_of(" \t") + 1 - first) == name)
                return "; the body has " + quoted(t.text) + blankCause(line, t.offset, t.text);
        }
    return {};
}

// For a line without an arrow that looks like a comment or like a fact
// (an atom of values), what the rule lines hold and where data goes.
std::string ruleSectionHint(std::string_view line) {
    constexpr std::string_view kSections =
        "the lines before the first empty line are rules, head(args)<-body; relation blocks, a header line and its "
        "data lines, come after it";
    if (line.starts_with('%') || line.starts_with('#'))
        return "; a comment line begins with \"//\": " + std::string(kSections);
    const AtomParse atom = parseAtom(line);
    // Only a line that is a single atom from start to end, with at least one argument and as many
    // constants as arguments, counts as a fact; one variable among the arguments is enough to give
    // no hint.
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

// The items of a body, or of an aggregate's braces, as they are read.
struct Body {
    // When the braces of an aggregate are read into a Body, `conditions` and `aggregates` stay
    // empty: readComparison makes no Condition there, and readItem rejects a nested aggregate.
    std::vector<BodyAtom> atoms, negated;
    std::vector<Condition> conditions;
    std::vector<Comparison> comparisons;
    std::vector<Aggregate> aggregates;
};

// Where items start and end between `from` and `to`: at commas outside
// parentheses, braces and quotes. Quotes count only outside parentheses,
// where atoms split their arguments at every comma and ")" as they always did.
std::vector<std::pair<std::size_t, std::size_t>> splitItems(std::string_view line, std::size_t from, std::size_t to) {
    // Positions are kept as half-open [start, end) pairs in line coordinates. For
    // "p(X,Y),N=count:{q(X),r(Y)},X<3" there are three items, since the commas after the first X
    // and after q(X) are enclosed.
    std::vector<std::pair<std::size_t, std::size_t>> items;
    int parens = 0, braces = 0;
    bool inQuotes = false;
    std::size_t start = from;
    for (std::size_t i = from; i < to; ++i) {
        const char c = line[i];
        if (inQuotes) {
            if (c == '\'') inQuotes = false;
            continue;
        }
        if (c == '\'' && parens == 0) inQuotes = true;
        if (c == '(') ++parens;
        // A closing character without its opener is ignored instead of taking the depth below
        // zero; a negative depth would hide the commas that follow it.
        if (c == ')' && parens > 0) --parens;
        if (c == '{' && parens == 0) ++braces;
        if (c == '}' && parens == 0 && braces > 0) --braces;
        // An opener that is never closed keeps the depth above zero, so the rest of the range
        // stays one item and is reported as one.
        if (c == ',' && parens == 0 && braces == 0) {
            items.emplace_back(start, i);
            start = i + 1;
        }
    }
    // The last item has no comma after it, so it is added here. The result therefore holds at
    // least one item, an empty one when `from` equals `to` or when the range ends in a comma.
    items.emplace_back(start, to);
    return items;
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

// Finds the first operator only. In "1<X<5" it stops at the first "<", and "X<5" is left as the
// right operand for the expression reader to judge.
OperatorAt findOperator(std::string_view item) {
    OperatorAt found;
    int depth = 0;
    bool inQuotes = false;
    for (std::size_t i = 0; i < item.size(); ++i) {
        const char c = item[i];
        if (inQuotes) {
            inQuotes = c != '\'';
            continue;
        }
        // Unlike in splitItems, a quote counts here even inside parentheses, so an operator or a
        // bracket within a quoted argument is passed over.
        if (c == '\'') inQuotes = true;
        if (c == '(' || c == '{') ++depth;
        if ((c == ')' || c == '}') && depth > 0) --depth;
        if (depth != 0) continue;
        // An "=" right after the character belongs to the operator. This makes "==" a
        // two-character spelling of Equal, which readItem tells from "=" by its length.
        const bool twin = i + 1 < item.size() && item[i + 1] == '=';
        // A "!" without "=" is negation and no operator. readItem relies on this to recognise
        // "!p(X)" as a negated atom.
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
        // Looks at the character after the operator. "=<" is "=" of length 1 followed by "<", so
        // it is unknown, while in "X<-3" the next character is "-" and the operator stands.
        const std::size_t next = i + found.length;
        found.unknown = next < item.size() && (item[next] == '<' || item[next] == '>' || item[next] == '=');
        return found;
    }
    return found;
}

// The text without the blanks around it; `offset` moves to where it starts.
std::string_view trimBlanks(std::string_view text, std::size_t& offset) {
    std::size_t first = 0, last = text.size();
    while (first < last && text[first] == ' ') ++first;
    while (last > first && text[last - 1] == ' ') --last;
    // `offset` moves by the blanks dropped in front, so it still points at the first character of
    // the result. For text of blanks only, the result is empty and `offset` lies behind them.
    offset += first;
    return text.substr(first, last - first);
}

// A name that can only be a variable in a comparison.
bool plainName(std::string_view text) {
    // Callers trim first, because a blank inside the text also disqualifies it. Anything with an
    // operator, quote or bracket is left to the expression reader.
    if (text.empty() || text == "_" || (text.front() >= '0' && text.front() <= '9')) return false;
    return text.find_first_of(" +-*/%()'!<>={}:") == std::string_view::npos;
}

// An operand read as one value, as data is: a quoted string, or a number
// with an optional sign (characters after its digits are ignored, with a
// warning), but no arithmetic.
bool valueOperand(std::string_view text) {
    if (text.empty()) return false;
    // An opening quote is enough here; whether the string is well formed is decided by
    // parseValueText, which can then give a precise message.
    if (text.front() == '\'') return true;
    const std::size_t digit = (text.front() == '+' || text.front() == '-') ? 1 : 0;
    if (digit >= text.size() || text[digit] < '0' || text[digit] > '9') return false;
    // The search starts at index 1 to let a leading sign pass: "-5" is a value, while "5-3" has
    // its "-" at index 1 and is arithmetic. "12ab" passes too, and its tail is dealt with in
    // readComparison.
    return text.find_first_of("+-*/%() ", 1) == std::string_view::npos;
}

// The aggregate keyword an operand begins with, when it has an aggregate's
// form (a keyword, then a ":" or "{" outside parentheses); else npos.
std::size_t aggregateKeyword(std::string_view text, Aggregate::Kind& kind) {
    static constexpr std::pair<std::string_view, Aggregate::Kind> kKeywords[] = {{"count", Aggregate::Kind::Count},
                                                                                 {"sum", Aggregate::Kind::Sum},
                                                                                 {"min", Aggregate::Kind::Min},
                                                                                 {"max", Aggregate::Kind::Max}};
    for (const auto& [word, k] : kKeywords) {
        // A word alone, as in "X=count", is an ordinary variable, and the size test also keeps the
        // next line from reading past the end.
        if (!text.starts_with(word) || text.size() == word.size()) continue;
        const char next = text[word.size()];
        // The character after the word must end it, so "counter" or "minimum" remains a variable
        // name.
        if (next != ' ' && next != ':' && next != '{') continue;
        // With no ":" or "{" at all, as in "min + 1", the word is a variable in an expression. The
        // returned length, 3 for "min X:{...}", is where the term begins.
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

    // Called for the whole body, and again by readAggregate for the text between braces. Both pass
    // positions in the same full line, so problems inside braces point to the right place without
    // conversion.
    void read(std::size_t from, std::size_t to, Body& body, bool inner) {
        const auto items = splitItems(line_, from, to);
        for (const auto& [start, end] : items) {
            const std::string_view item = line_.substr(start, end - start);
            // Remembers where this item's problems begin, so a hint about its wording is not
            // attached to the problems of earlier items.
            const std::size_t firstProblem = problems_.size();
            // readItem looks at the first character and so needs a non-empty item. In the outer
            // body an item of blanks only goes on to readItem, which reports it as neither atom
            // nor comparison.
            if (item.empty() || (inner && item.find_first_not_of(' ') == std::string_view::npos))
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

    // The order of the tests decides what an item is: known relation, negated atom, atom of an
    // unknown relation, bad operator, aggregate, comparison. Moving one changes how ambiguous text
    // is read.
    void readItem(std::string_view item, std::size_t start, Body& body, bool inner) {
        const std::size_t paren = item.find('(');
        // A known relation is tried first so that a name which itself holds "!" or an operator
        // character is still read as that relation and not as a negation or a comparison.
        if (paren != std::string_view::npos && isRelation_(item.substr(0, paren))) {
            readAtom(item, start, body.atoms, "body atom ");
            return;
        }
        // An operator before the "(" rules out negation: text beginning with "!=" is a comparison
        // that lacks its left side, whereas in "!p(X)" nothing before the "(" is an operator.
        if (item.front() == '!' && paren != std::string_view::npos &&
            findOperator(item.substr(0, paren)).at == std::string_view::npos) {
            // The atom is parsed without its "!", and start + 1 makes up for the missing
            // character, so the argument offsets are already right.
            readAtom(item.substr(1), start + 1, body.negated, "negated atom " + quoted(item) + ": atom ");
            // readAtom adds nothing on failure, and the last entry may then belong to an earlier
            // item. Comparing offsets shows that it is the new one before its text and offset are
            // widened to take in the "!".
            if (!body.negated.empty() && body.negated.back().offset == start + 1) {
                body.negated.back().text = std::string(item);
                body.negated.back().offset = start;
            }
            return;
        }
        const OperatorAt op = findOperator(item);
        if (op.at == std::string_view::npos) {
            // With no operator, a "(" is taken as the sign of an atom even if isRelation does not
            // know the name; this function reports no unknown relation.
            if (paren != std::string_view::npos)
                readAtom(item, start, body.atoms, "body atom ");
            else
                error(Check::RuleSyntax, start, item.size(),
                      "item " + quoted(item) +
                          " is neither an atom nor a comparison (no \"(\", and no \"<\", \">\", \"=\" or \"!=\")");
            return;
        }
        if (op.unknown) {
            // The mark covers the operator and the character after it, so both characters of "=<"
            // are shown.
            error(Check::Operator, start + op.at, op.length + 1,
                  "comparison " + quoted(item) + " uses an unknown operator " +
                      quoted(item.substr(op.at, op.length + 1)) + " (the operators are <, <=, =, ==, >=, >, !=)");
            return;
        }
        // Positions stay in line coordinates: the item's start, plus the operator's place in the
        // item, plus its length. trimBlanks then moves past leading blanks.
        std::size_t rightAt = start + op.at + op.length;
        const std::string_view right = trimBlanks(item.substr(op.at + op.length), rightAt);
        // Left unset here, because aggregateKeyword writes it only when it finds a keyword; it is
        // read only after that has been checked.
        Aggregate::Kind kind;
        const std::size_t keyword = aggregateKeyword(right, kind);
        // Only a single "=" introduces an aggregate. "N==count:{...}" goes on to readComparison,
        // where the right side is read as an expression.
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

    // Appends to `into` only when the atom parses, and leaves the list untouched otherwise. `what`
    // opens the message, so positive and negated atoms can be told apart in reports.
    bool readAtom(std::string_view item, std::size_t start, std::vector<BodyAtom>& into, const std::string& what) {
        const AtomParse parsed = parseAtom(item);
        if (!parsed.status.ok()) {
            // A problem at position 0 marks the whole item, as no particular character is at
            // fault; any other position gets a mark of length zero at that point.
            error(Check::RuleSyntax, start + parsed.problemAt, parsed.problemAt == 0 ? item.size() : std::size_t{0},
                  what + quoted(item) + ": " + parsed.status.message());
            return false;
        }
        checkTrailingText(item, parsed.atom, start, problems_);
        BodyAtom atom;
        atom.name = parsed.atom.name;
        atom.text = std::string(item);
        atom.offset = start;
        // A bad constant is reported by readTerms but does not stop the atom from being added. The
        // anyError gate in parseRule then keeps such a rule from going further.
        readTerms(parsed.atom, start, true, pool_, atom.args, what + quoted(item), problems_);
        into.push_back(std::move(atom));
        return true;
    }

    // One side of a comparison: a quoted string read as data is, else an
    // expression.
    bool readOperand(std::string_view item, std::string_view text, std::size_t at, Expr& out,
                     std::string_view where = {}) {
        if (text.empty()) {
            // Reached for items such as "<3", where nothing stands before the operator; `where`
            // says which side is missing.
            error(Check::Comparison, at, 0, "comparison " + quoted(item) + " has no term " + std::string(where));
            return false;
        }
        // A quoted operand goes whole to parseValueText and never to parseExpression, so this
        // branch yields a single String node with an interned cell.
        if (text.front() == '\'') {
            const ValueParse value = parseValueText(text);
            if (!value.status.ok()) {
                error(Check::Comparison, at, text.size(),
                      "comparison " + quoted(item) + ": " + quoted(text) + " is not a constant (" +
                          value.status.message() + ")");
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
            std::string message = "comparison " + quoted(item) + ": " + parsed.message;
            // A name followed by "(" is written as a function call.
            const std::size_t open = text.find('(');
            // Any character before "(" that is neither a blank nor an operator suggests a call: in
            // "abs(X)" it is "s", while in "2*(X)" it is "*" and no remark is added.
            if (open != std::string_view::npos && open > 0 && text[open - 1] != ' ' &&
                std::string_view("+-*/%(").find(text[open - 1]) == std::string_view::npos)
                message +=
                    "; there are no functions: arithmetic is written with + - * / %, and counts, sums, "
                    "least and greatest values as N=count:{...}, S=sum X:{...}, M=min X:{...}, M=max X:{...}";
            // parseExpression was given `at`, so its problem position is used as it is, unlike
            // that of parseAtom, to which the caller adds the start.
            error(Check::Expression, parsed.problemAt, 1, std::move(message));
            return false;
        }
        // `out` is filled only on success, so after a false return the caller must drop the object
        // it was building, as the callers here do.
        out = std::move(parsed.expr);
        return true;
    }

    void readComparison(std::string_view item, std::size_t start, const OperatorAt& op, Body& body, bool inner) {
        // Both offsets begin at the untrimmed operand and are moved by trimBlanks, so a caret
        // lands on the operand and not on the blank before it.
        std::size_t leftAt = start, rightAt = start + op.at + op.length;
        const std::string_view left = trimBlanks(item.substr(0, op.at), leftAt);
        const std::string_view right = trimBlanks(item.substr(op.at + op.length), rightAt);
        // A variable and a value: checked as an interval of ids where the
        // variable is bound.
        const bool constantLeft = valueOperand(left) && plainName(right);
        // "!=" excludes a single value and so is no interval, which is why it becomes a Comparison
        // even between a variable and a value. Items inside braces do too, since an Aggregate
        // takes over no conditions.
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
            // A non-zero `dropped` is the index where the ignored tail begins. With 2 for "12ab",
            // the mark starts two characters into the constant and covers the remaining two.
            if (value.dropped != 0)
                problems_.push_back(Problem{Check::TruncatedNumber, constantAt + value.dropped,
                                            constant.size() - value.dropped, truncatedNumberMessage(constant, value)});
            // The sign gives the side on which the variable lies and the size gives strictness: -2
            // is below, -1 below or equal, 0 equal, 1 above or equal, 2 above.
            int code = op.op == CompareOp::Less           ? -2
                       : op.op == CompareOp::LessEqual    ? -1
                       : op.op == CompareOp::GreaterEqual ? 1
                       : op.op == CompareOp::Greater      ? 2
                                                          : 0;
            // The code describes the variable, so it is mirrored when the constant is on the left:
            // "3<X" starts as -2 and becomes 2, that is X>3. Equality stays 0.
            if (constantLeft) code = -code;
            Condition cond;
            cond.variable = std::string(constantLeft ? right : left);
            cond.code = static_cast<std::int8_t>(code);
            cond.constant = pool_.intern(value.cell);
            cond.text = std::string(item);
            cond.offset = start;
            // Kept apart from the item's offset because the variable may be on either side, and
            // later messages about it must point at the variable itself.
            cond.variableOffset = constantLeft ? rightAt : leftAt;
            body.conditions.push_back(std::move(cond));
            return;
        }
        Comparison c;
        c.op = op.op;
        c.text = std::string(item);
        c.offset = start;
        const std::string opText(item.substr(op.at, op.length));
        // The right side is not read if the left one failed, so a comparison reports at most one
        // bad operand and is added only when both are good.
        if (!readOperand(item, left, leftAt, c.left, "before " + quoted(opText)) ||
            !readOperand(item, right, rightAt, c.right, "after " + quoted(opText)))
            return;
        body.comparisons.push_back(std::move(c));
    }

    void readAggregate(std::string_view item, std::size_t start, const OperatorAt& op, std::string_view right,
                       std::size_t rightAt, Aggregate::Kind kind, std::size_t keyword, Body& body) {
        Aggregate a;
        a.kind = kind;
        a.text = std::string(item);
        a.offset = start;
        std::size_t leftAt = start;
        const std::string_view left = trimBlanks(item.substr(0, op.at), leftAt);
        // The result must be one variable because settleBindings treats it as a name that the
        // aggregate sets. A test such as "3=count:{...}" has to be written with a variable and a
        // separate comparison.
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
        // Scans from behind the keyword for the first ":" or "{" outside parentheses and quotes.
        // In "sum X:{q(X)}" the keyword length is 3 and the ":" is found at index 5.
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
        // Stopping at a "{" means that the braces came before any ":". That case marks the brace,
        // while a missing ":" is marked with length zero right behind the keyword.
        if (colon == std::string_view::npos || right[colon] != ':') {
            // No ":" or "{" outside parentheses, or a "{" with no ":" before it.
            const bool none = colon == std::string_view::npos;
            error(Check::Aggregate, rightAt + (none ? keyword : colon), none ? 0 : 1,
                  "aggregate " + quoted(item) + ": a \":\" must come before the braces (" + form + ")");
            return;
        }
        // For "sum X:{q(X)}" the term is the text from index 3 to 5, trimmed to "X", and the
        // braces are what follows index 5, "{q(X)}". Both offsets are in line coordinates.
        std::size_t termAt = rightAt + keyword;
        const std::string_view term = trimBlanks(right.substr(keyword, colon - keyword), termAt);
        std::size_t bodyAt = rightAt + colon + 1;
        const std::string_view braces = trimBlanks(right.substr(colon + 1), bodyAt);
        // The size test comes first because front() and back() may not be called on an empty view,
        // which is what "N=count:" leaves here.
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
            // The term uses the same reader as a comparison's operand, so it may be an expression
            // or a quoted string. Its emptiness was handled above, hence no `where`.
            if (!readOperand(item, term, termAt, a.term)) return;
        }
        // The braces are read into a Body of their own, so their items cannot mix with those of
        // the rule.
        Body inner;
        const std::size_t firstProblem = problems_.size();
        // Blanks just inside the braces are no part of the items.
        std::size_t from = bodyAt + 1, to = bodyAt + braces.size() - 1;
        while (from < to && line_[from] == ' ') ++from;
        while (to > from && line_[to - 1] == ' ') --to;
        // from and to index line_ and not `braces`, because read() cuts its items out of the full
        // line.
        read(from, to, inner, true);
        // An error in the braces drops the aggregate, as its lists would be incomplete. Problems
        // that are only warnings let it stand, provided that the shared list holds no error at
        // all.
        if (problems_.size() != firstProblem && anyError(problems_)) return;
        a.atoms = std::move(inner.atoms);
        a.negated = std::move(inner.negated);
        a.comparisons = std::move(inner.comparisons);
        // Negated atoms and comparisons do not suffice, since only positive atoms supply the
        // bindings that are counted or ranged over.
        if (a.atoms.empty()) {
            error(Check::Aggregate, bodyAt, braces.size(),
                  "aggregate " + quoted(item) + ": the braces hold no atom to count or range over");
            return;
        }
        body.aggregates.push_back(std::move(a));
    }
};

void addVariables(const BodyAtom& atom, std::vector<std::string>& names) {
    // The linear search keeps the names unique and in order of first occurrence, which makes the
    // order of an aggregate's group follow the text.
    for (const Term& t : atom.args)
        if (t.kind == Term::Kind::Variable && std::find(names.begin(), names.end(), t.text) == names.end())
            names.push_back(t.text);
}

// The variables of an aggregate's braces and term.
std::vector<std::string> innerVariables(const Aggregate& a) {
    std::vector<std::string> names;
    for (const BodyAtom& atom : a.atoms) addVariables(atom, names);
    for (const BodyAtom& atom : a.negated) addVariables(atom, names);
    for (const Comparison& c : a.comparisons) {
        collectVariables(c.left, names);
        collectVariables(c.right, names);
    }
    // A count never reads a term, so the default one in the struct is left out.
    if (a.kind != Aggregate::Kind::Count) collectVariables(a.term, names);
    return names;
}

// Decides which equalities bind a variable (Comparison::binds), given the
// variables bound before; adds what they bind to `bound`, and the results
// of aggregates whose groups are bound.
void settleBindings(std::vector<Comparison>& comparisons, std::vector<Aggregate>* aggregates,
                    std::set<std::string>& bound) {
    // True also for an expression without variables, so an equality with a computed constant such
    // as X=2+3 can bind at once.
    auto allBound = [&](const Expr& e) {
        std::vector<std::string> names;
        collectVariables(e, names);
        for (const std::string& n : names)
            if (!bound.count(n)) return false;
        return true;
    };
    // `aggregates` is null for the comparisons inside braces. The vector then has size 0 and the
    // loop over aggregates below does not run.
    std::vector<bool> aggregateDone(aggregates ? aggregates->size() : 0, false);
    // Repeats until a pass binds nothing new, so the order of items in the rule does not matter.
    // With Z bound, "Y=X+1,X=Z" binds X in the first pass and Y in the second. It ends because
    // each further pass needs a newly bound name.
    for (bool changed = true; changed;) {
        changed = false;
        for (Comparison& c : comparisons) {
            // Once an equality has a direction it keeps it; looking at it again could not bind
            // anything more.
            if (c.op != CompareOp::Equal || c.binds != 0) continue;
            const bool leftFree = c.left.kind == Expr::Kind::Variable && !bound.count(c.left.text);
            const bool rightFree = c.right.kind == Expr::Kind::Variable && !bound.count(c.right.text);
            // 1 means that the left side is set from the right, 2 the reverse. When both sides are
            // bound already, binds stays 0 and the equality acts as a test. "X=X+1" cannot bind X,
            // because its right side needs X first.
            if (leftFree && allBound(c.right)) {
                c.binds = 1;
                bound.insert(c.left.text);
                changed = true;
            } else if (rightFree && allBound(c.left)) {
                c.binds = 2;
                bound.insert(c.right.text);
                changed = true;
            }
        }
        for (std::size_t k = 0; k < aggregateDone.size(); ++k) {
            if (aggregateDone[k]) continue;
            const Aggregate& a = (*aggregates)[k];
            bool ready = true;
            // An empty group is ready at once, since a count over the whole relation needs nothing
            // from outside.
            for (const std::string& g : a.group) ready = ready && bound.count(g);
            if (!ready) continue;
            aggregateDone[k] = true;
            // The result may be bound already by an atom or an equality. The aggregate is then
            // done without counting as a change, so the loop can come to rest.
            if (bound.insert(a.variable).second) changed = true;
        }
    }
}

// The atoms of a body that share a variable, directly, through other atoms
// or through a comparison or negated atom, form one group; returns the
// first atom of each group that has variables. `links` lists the variables
// of each comparison and negated atom.
std::vector<std::size_t> atomGroups(const std::vector<BodyAtom>& atoms,
                                    const std::vector<std::vector<std::string>>& links) {
    // A union-find over one index range: atoms take 0 to atoms.size()-1 and the links follow them.
    // Links thus connect atoms like any other member but are never returned.
    const std::size_t count = atoms.size() + links.size();
    std::vector<std::size_t> parent(count);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    // Walks to the representative and shortens the path on the way by pointing nodes at their
    // grandparents.
    const auto root = [&](std::size_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    };
    // The keys are views into the names held by `atoms` and `links`, which stay alive and
    // unchanged during the call.
    std::map<std::string_view, std::size_t> firstItem;
    std::vector<bool> hasVariable(atoms.size(), false);
    auto join = [&](std::string_view name, std::size_t item) {
        // The first item with a name is remembered, and each later one is merged with it. For
        // p(X), q(Y) and X<Y, the link is item 2: X merges it with item 0 and Y with item 1,
        // leaving one group.
        const auto [it, added] = firstItem.emplace(name, item);
        if (!added) parent[root(item)] = root(it->second);
    };
    for (std::size_t a = 0; a < atoms.size(); ++a)
        for (const Term& t : atoms[a].args) {
            if (t.kind != Term::Kind::Variable) continue;
            hasVariable[a] = true;
            join(t.text, a);
        }
    for (std::size_t l = 0; l < links.size(); ++l)
        for (const std::string& name : links[l]) join(name, atoms.size() + l);
    std::vector<std::size_t> firsts;
    std::set<std::size_t> seen;
    // An atom without variables is skipped because it matches or fails on its own and is no
    // misspelt join. Going in index order makes the result ascend, so the first atom stands for
    // its group.
    for (std::size_t a = 0; a < atoms.size(); ++a)
        if (hasVariable[a] && seen.insert(root(a)).second) firsts.push_back(a);
    return firsts;
}

}  // namespace

std::string constructHint(std::string_view text) {
    // The text with the content of quoted strings left out.
    std::string bare;
    bool inQuotes = false;
    // Quote characters are kept and only the content is dropped, so 'a:-b' shrinks to '' and
    // punctuation inside a string causes no hint.
    for (const char c : text) {
        if (c == '\'') inQuotes = !inQuotes;
        if (!inQuotes || c == '\'') bare.push_back(c);
    }
    const std::string_view b = bare;
    const std::size_t first = b.find_first_not_of(' ');
    const std::string_view lead = first == std::string_view::npos ? std::string_view{} : b.substr(first);
    // Only the first matching form is returned, so the order sets the priority: for "p(X):-q(X)."
    // the arrow is explained and the final "." is not mentioned.
    if (b.find(":-") != std::string_view::npos) return "the arrow is written \"<-\", not \":-\"";
    if (lead.starts_with("not ") || lead.starts_with("\\+"))
        return "negation is written with \"!\" before the atom: !p(X)";
    const std::size_t last = b.find_last_not_of(' ');
    // The last non-blank character is tested, so "p(X). " is recognised despite the blank behind
    // it.
    if (last != std::string_view::npos && b[last] == '.') return "a rule does not end with \".\"";
    return {};
}

// `map` is indexed by old id and gives the new one, so it must cover every id this rule holds.
// Each id has to be replaced exactly once; a second call with the same map would translate new ids
// as if they were old.
void Rule::remapCells(const std::vector<CellId>& map) {
    auto remapAtoms = [&](std::vector<BodyAtom>& atoms) {
        // Variables and wildcards have no pool value of their own, so their cell is left as it is
        // and is not used as an index.
        for (BodyAtom& a : atoms)
            for (Term& t : a.args)
                if (t.kind == Term::Kind::Constant) t.cell = map[t.cell];
    };
    for (Term& t : head)
        if (t.kind == Term::Kind::Constant) t.cell = map[t.cell];
    remapAtoms(atoms);
    remapAtoms(negated);
    for (Condition& c : conditions) c.constant = map[c.constant];
    // The leading "::" chooses the free function for expressions; inside this member the plain
    // name would find Rule::remapCells instead.
    for (Comparison& c : comparisons) {
        ::remapCells(c.left, map);
        ::remapCells(c.right, map);
    }
    for (Aggregate& a : aggregates) {
        remapAtoms(a.atoms);
        remapAtoms(a.negated);
        for (Comparison& c : a.comparisons) {
            ::remapCells(c.left, map);
            ::remapCells(c.right, map);
        }
        ::remapCells(a.term, map);
    }
}

// Calls fn for each occurrence in the head and in atoms, so repeats are passed on; parseRule
// counts uses that way. An aggregate's group is not visited, as its names already come up in the
// braces.
void forEachVariable(const Rule& rule, const std::function<void(const std::string&)>& fn) {
    auto ofAtoms = [&](const std::vector<BodyAtom>& atoms) {
        for (const BodyAtom& a : atoms)
            for (const Term& t : a.args)
                if (t.kind == Term::Kind::Variable) fn(t.text);
    };
    auto ofExpr = [&](const Expr& e) {
        std::vector<std::string> names;
        collectVariables(e, names);
        for (const std::string& n : names) fn(n);
    };
    for (const Term& t : rule.head)
        if (t.kind == Term::Kind::Variable) fn(t.text);
    ofAtoms(rule.atoms);
    ofAtoms(rule.negated);
    for (const Condition& c : rule.conditions) fn(c.variable);
    for (const Comparison& c : rule.comparisons) {
        ofExpr(c.left);
        ofExpr(c.right);
    }
    for (const Aggregate& a : rule.aggregates) {
        fn(a.variable);
        ofAtoms(a.atoms);
        ofAtoms(a.negated);
        for (const Comparison& c : a.comparisons) {
            ofExpr(c.left);
            ofExpr(c.right);
        }
        if (a.kind != Aggregate::Kind::Count) ofExpr(a.term);
    }
}

namespace {

// For a lower-case word where a variable stands, which was probably meant as
// a string: "; write 'bob' to compare with the string bob".
std::string wordHint(const std::string& name) {
    // Only a name that begins with a lower-case letter from a to z gets the hint; "Bob" or "X" is
    // taken as an intended variable.
    if (name.empty() || name.front() < 'a' || name.front() > 'z') return {};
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
void checkComparisonBound(std::string_view line, const Comparison& c, const std::set<std::string>& bound,
                          std::vector<Problem>& problems) {
    // In an equality with a lone variable, the other side is what fails to bind it.
    std::vector<std::string> names;
    // The order of names decides which one is blamed. If neither name in "X=Y+1" is bound, Y comes
    // first, since X would follow from it; in "X<Y" the left side comes first.
    const bool loneLeft = c.op == CompareOp::Equal && c.left.kind == Expr::Kind::Variable;
    collectVariables(loneLeft ? c.right : c.left, names);
    collectVariables(loneLeft ? c.left : c.right, names);
    const std::string* name = firstUnbound(names, bound);
    if (name == nullptr) return;
    // The name may occur on either side, so the right one is searched only when the left has no
    // place for it.
    std::size_t at = variableOffset(c.left, *name);
    if (at == std::string::npos) at = variableOffset(c.right, *name);
    problems.push_back(Problem{Check::Unbound, at, name->size(),
                               "comparison " + quoted(c.text) + ": variable " + quoted(*name) + std::string(kNotBound) +
                                   blankCause(line, at, *name) + wordHint(*name)});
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

}  // namespace

// A return before the end hands back whatever was read so far along with the problems, so callers
// must look at `ok`, or at headOk for the head alone, before they use the rule.
RuleParse parseRule(std::string_view line, CellPool& pool, const std::function<bool(std::string_view)>& isRelation) {
    RuleParse result;
    Rule& rule = result.rule;
    std::vector<Problem>& problems = result.problems;

    // The first "<" in the line is the arrow, so a "<" in a body comparison is not mistaken for it
    // as long as the arrow comes first.
    const std::size_t arrow = line.find('<');
    if (arrow == std::string_view::npos) {
        problems.push_back(
            Problem{Check::RuleSyntax, 0, line.size(),
                    "rule " + quoted(line) + " has no \"<-\" between its head and its body" + ruleSectionHint(line)});
        explainConstructs(line, problems, 0);
        return result;
    }
    rule.headLength = arrow;

    // Head: the text before the arrow.
    const std::string_view headText = line.substr(0, arrow);
    const AtomParse head = parseAtom(headText);
    if (!head.status.ok()) {
        // A bad head does not end the parse. The body is still read, so one run reports the
        // problems of both.
        problems.push_back(Problem{Check::RuleSyntax, head.problemAt,
                                   head.problemAt == 0 ? headText.size() : std::size_t{0},
                                   "head " + quoted(headText) + ": " + head.status.message()});
    } else {
        rule.headName = head.atom.name;
        rule.headColumns = head.atom.arguments;
        checkTrailingText(headText, head.atom, 0, problems);
        readTerms(head.atom, 0, false, pool, rule.head, "head " + quoted(headText), problems);
        // Says that the head's name and columns are usable. It is set even when readTerms has
        // reported an invalid constant, which the anyError gates deal with.
        result.headOk = true;
    }
    // Starting at 0 is right here because the list holds nothing but the head's problems so far.
    explainConstructs(headText, problems, 0);

    // The arrow is "<" and the character after it, whatever that is.
    if (arrow + 1 < line.size() && line[arrow + 1] != '-')
        problems.push_back(Problem{Check::Arrow, arrow, 2,
                                   "the arrow is written " + quoted(line.substr(arrow, 2)) +
                                       ", not \"<-\": the character after \"<\" is taken as part of the arrow, "
                                       "so the body starts with " +
                                       quoted(line.substr(std::min(arrow + 2, line.size())))});

    // Body: from two characters after the "<".
    if (arrow + 1 >= line.size() || arrow + 2 >= line.size()) {
        // Reached when the line stops at or right behind the arrow, as "p(X)<-" does; the mark is
        // placed at the end of the line.
        problems.push_back(Problem{Check::RuleSyntax, line.size(), 0, "nothing after the arrow"});
        return result;
    }
    Body body;
    BodyReader(line, pool, isRelation, problems).read(arrow + 2, line.size(), body, false);
    rule.atoms = std::move(body.atoms);
    rule.negated = std::move(body.negated);
    rule.conditions = std::move(body.conditions);
    rule.comparisons = std::move(body.comparisons);
    rule.aggregates = std::move(body.aggregates);
    // The limit concerns positive atoms of the body itself; negated atoms and atoms inside braces
    // are not counted. Index kMaxBodyAtoms is the first one beyond it, so the mark shows where the
    // excess starts.
    if (rule.atoms.size() > kMaxBodyAtoms) {
        const BodyAtom& first = rule.atoms[kMaxBodyAtoms];
        problems.push_back(Problem{Check::RuleSyntax, first.offset, first.text.size(),
                                   "the body has " + std::to_string(rule.atoms.size()) +
                                       " atoms; a rule may have at most " + std::to_string(kMaxBodyAtoms)});
    }
    // The name checks need every item. One that was dropped for an error would make the variables
    // it binds look unbound and add misleading reports.
    if (anyError(problems)) return result;

    // Which names the body binds: variables of atoms, equalities with a
    // constant, then assignments and aggregate results, as far as they go.
    std::set<std::string> atomVariables, bound;
    for (const BodyAtom& a : rule.atoms)
        for (const Term& t : a.args)
            if (t.kind == Term::Kind::Variable) atomVariables.insert(t.text);
    // A copy, because `bound` grows with equalities and results, while the lone equality check
    // further down has to know what atoms alone bind.
    bound = atomVariables;
    // Only equality with a constant gives a variable a value; a range such as X<5 limits a
    // variable that something else must bind.
    for (const Condition& c : rule.conditions)
        if (c.code == 0) bound.insert(c.variable);

    // An aggregate's group: the variables of its braces that occur outside
    // them (the head, the other items, other aggregates' results).
    for (std::size_t k = 0; k < rule.aggregates.size(); ++k) {
        Aggregate& a = rule.aggregates[k];
        std::set<std::string> outside;
        // A rule without its aggregates, so that forEachVariable yields the names outside all
        // braces. With them included, each variable of the braces would count as outside.
        Rule rest;
        rest.head = rule.head;
        rest.atoms = rule.atoms;
        rest.negated = rule.negated;
        rest.conditions = rule.conditions;
        rest.comparisons = rule.comparisons;
        forEachVariable(rest, [&](const std::string& n) { outside.insert(n); });
        // Other aggregates add only their result. A name that stands in the braces of two
        // aggregates and nowhere else is therefore local to each and joins no group.
        for (std::size_t j = 0; j < rule.aggregates.size(); ++j)
            if (j != k) outside.insert(rule.aggregates[j].variable);
        // For "p(X,N)<-q(X),N=count:{r(X,Y)}" the outside names are X and N and the inner ones X
        // and Y, so the group is X and one count is made for each X.
        for (const std::string& n : innerVariables(a))
            if (outside.count(n)) a.group.push_back(n);
        // A result that is also used in its own braces, as in N=count:{r(N)}, would depend on
        // itself, so it is rejected before bindings are settled.
        if (std::find(a.group.begin(), a.group.end(), a.variable) != a.group.end() || [&] {
                const std::vector<std::string> inner = innerVariables(a);
                return std::find(inner.begin(), inner.end(), a.variable) != inner.end();
            }())
            problems.push_back(Problem{Check::Aggregate, a.variableOffset, a.variable.size(),
                                       "aggregate " + quoted(a.text) + ": its result " + quoted(a.variable) +
                                           " also stands inside the braces"});
    }
    if (anyError(problems)) return result;
    // Must follow the loop above, because an aggregate's result becomes bound only once its whole
    // group is, and the groups are complete only now.
    settleBindings(rule.comparisons, &rule.aggregates, bound);

    // An aggregate whose group the rest of the body leaves unbound is one
    // error; its variables are not reported again where they recur.
    std::set<std::string> reported;
    for (const Aggregate& a : rule.aggregates) {
        const std::string* name = firstUnbound(a.group, bound);
        if (name == nullptr) continue;
        problems.push_back(Problem{Check::Unbound, a.offset, a.text.size(),
                                   "variable " + quoted(*name) + " of the aggregate " + quoted(a.text) +
                                       " also occurs outside the braces, so it picks the group counted; the "
                                       "rest of the body must bind it (add an atom that does)"});
        // Names that depend on this failure are remembered, so the head check does not blame them
        // a second time.
        reported.insert(a.group.begin(), a.group.end());
        reported.insert(a.variable);
    }
    for (const Comparison& c : rule.comparisons) {
        std::vector<std::string> names;
        collectVariables(c.left, names);
        collectVariables(c.right, names);
        // The comparison gets its own report below. In "h(Y)<-p(X),Y=Z+1" only Z is reported, and
        // Y in the head is passed over as a consequence.
        if (firstUnbound(names, bound) != nullptr) reported.insert(names.begin(), names.end());
    }
    for (const Term& t : rule.head)
        if (t.kind == Term::Kind::Variable && !bound.count(t.text) && !reported.count(t.text))
            problems.push_back(Problem{Check::Unbound, t.offset, t.text.size(),
                                       "head variable " + quoted(t.text) + std::string(kNotBound) +
                                           blankCause(line, t.offset, t.text) + blankTwin(rule, line, t.text)});
    // Equalities with a constant have put their variable into `bound`, so only ranges can fail
    // here.
    for (const Condition& c : rule.conditions)
        if (!bound.count(c.variable))
            problems.push_back(Problem{Check::Unbound, c.variableOffset, c.variable.size(),
                                       "comparison " + quoted(c.text) + ": variable " + quoted(c.variable) +
                                           std::string(kNotBound) + blankCause(line, c.variableOffset, c.variable)});
    for (const Comparison& c : rule.comparisons) checkComparisonBound(line, c, bound, problems);
    for (const BodyAtom& a : rule.negated) checkNegatedBound(a, bound, problems);
    for (Aggregate& a : rule.aggregates) {
        // Its unbound group has been reported above, and checks inside the braces would only
        // repeat the same cause.
        if (firstUnbound(a.group, bound) != nullptr) continue;
        // Inside the braces: the atoms bind, then assignments. A group
        // variable that they do not bind comes from outside (correlated).
        std::set<std::string> inner;
        for (const BodyAtom& atom : a.atoms)
            for (const Term& t : atom.args)
                if (t.kind == Term::Kind::Variable) inner.insert(t.text);
        // `own` collects what the braces can bind without help from outside, which is needed only
        // to decide `correlated`.
        std::set<std::string> own = inner;
        // A copy, because settleBindings writes `binds` and never resets it; directions found in
        // this trial must not remain in the real comparisons.
        std::vector<Comparison> trial = a.comparisons;
        settleBindings(trial, nullptr, own);
        // In "q(X),N=count:{r(Y),Y<X}" the braces bind only Y while the group is X, so X has to be
        // supplied from outside and the aggregate is correlated.
        for (const std::string& g : a.group) a.correlated = a.correlated || !own.count(g);
        inner.insert(a.group.begin(), a.group.end());
        // Now the group counts as bound beforehand. With X in the group, "r(Y),X=Y" binds X in the
        // trial but is a mere test here, so its binds stays 0.
        settleBindings(a.comparisons, nullptr, inner);
        for (const Comparison& c : a.comparisons) checkComparisonBound(line, c, inner, problems);
        for (const BodyAtom& n : a.negated) checkNegatedBound(n, inner, problems);
        // The term is computed for each binding of the braces, so its variables must come from
        // there or from the group.
        if (a.kind != Aggregate::Kind::Count) {
            std::vector<std::string> names;
            collectVariables(a.term, names);
            if (const std::string* free = firstUnbound(names, inner)) {
                const std::size_t at = variableOffset(a.term, *free);
                problems.push_back(Problem{Check::Unbound, at, free->size(),
                                           "variable " + quoted(*free) + " of the aggregate's term " +
                                               quoted(a.term.text.empty() ? *free : a.term.text) +
                                               " is bound by no atom inside the braces"});
            }
        }
    }
    // The remaining checks are about style and assume that every variable is bound.
    if (anyError(problems)) return result;

    // An equality that sets a variable used nowhere else to a constant or to
    // another variable binds it for nothing (one that computes may still
    // drop a derivation whose arithmetic fails).
    std::map<std::string, std::size_t> uses;
    // Counts occurrences over the whole rule, so a count of 1 means that the equality itself is
    // the only place where the name stands.
    forEachVariable(rule, [&](const std::string& n) { ++uses[n]; });
    for (const Condition& c : rule.conditions)
        if (c.code == 0 && !atomVariables.count(c.variable) && uses[c.variable] == 1)
            problems.push_back(Problem{Check::LoneEquality, c.offset, c.text.size(),
                                       "equality " + quoted(c.text) + " sets variable " + quoted(c.variable) +
                                           ", which occurs nowhere else in the rule" +
                                           blankCause(line, c.variableOffset, c.variable)});
    for (const Comparison& c : rule.comparisons) {
        if (c.binds == 0) continue;
        // `binds` tells which side was set; the other one is its source. Equalities with binds 0
        // were skipped above, as they test and set nothing.
        const Expr& target = c.binds == 1 ? c.left : c.right;
        const Expr& value = c.binds == 1 ? c.right : c.left;
        // isLeaf limits the report to a plain constant or variable, so Y=X+1 is not reported even
        // if Y is unused.
        if (uses[target.text] == 1 && value.isLeaf())
            problems.push_back(Problem{Check::LoneEquality, target.offset, target.text.size(),
                                       "equality " + quoted(c.text) + " sets variable " + quoted(target.text) +
                                           ", which occurs nowhere else in the rule" + wordHint(target.text)});
    }
    // Settled before the cross product check, so the problem added there is reported without
    // changing `ok`.
    result.ok = !anyError(problems);
    if (!result.ok) return result;

    // Atoms that share no variable are joined as a cross product, which a
    // misspelt variable (edge(y,Z) after path(X,Y)) makes by accident; a
    // comparison or negated atom over both joins them as a filter.
    std::vector<std::vector<std::string>> links;
    // Conditions are not listed as links: each has just one variable and so cannot connect two
    // atoms.
    for (const Comparison& c : rule.comparisons) {
        links.emplace_back();
        collectVariables(c.left, links.back());
        collectVariables(c.right, links.back());
    }
    for (const BodyAtom& a : rule.negated) addVariables(a, links.emplace_back());
    // An aggregate connects atoms through its group: with p(X), q(Y) and N=count:{r(X,Y)} the
    // group is X and Y, provided both atoms stand outside, and this ties them together.
    for (const Aggregate& a : rule.aggregates) links.push_back(a.group);
    const std::vector<std::size_t> groups = atomGroups(rule.atoms, links);
    // One report is enough even for three or more groups; it names the first atom of the first two
    // and marks the second, where the join breaks off.
    if (groups.size() > 1) {
        const BodyAtom& a = rule.atoms[groups[0]];
        const BodyAtom& b = rule.atoms[groups[1]];
        problems.push_back(Problem{Check::CrossProduct, b.offset, b.text.size(),
                                   "body atoms " + quoted(a.text) + " and " + quoted(b.text) +
                                       " share no variable, not even through other atoms, so the rule pairs each "
                                       "row of one with every row of the other (a cross product)"});
    }
    return result;
}
