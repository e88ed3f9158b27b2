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
            if (t.kind != Term::Kind::Variable || t.text == name) continue;
            const std::size_t first = t.text.find_first_not_of(" \t");
            if (first == std::string::npos) continue;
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

// Adds the statement about a construct the language lacks, if the text is
// written as if it had one, to the messages of problems[first..] (those not
// yet worded are left to their author).
void explainConstructs(std::string_view text, std::vector<Problem>& problems, std::size_t first) {
    if (first == problems.size()) return;
    const std::string statement = unsupportedConstruct(text);
    if (statement.empty()) return;
    for (std::size_t k = first; k < problems.size(); ++k)
        if (!problems[k].message.empty()) problems[k].message += "; " + statement;
}

// Reads the arguments of an atom that starts at `base` in the line into
// terms; reports arguments that look like constants but are none.
void readTerms(const Atom& atom, std::size_t base, bool wildcardAllowed, CellPool& pool, std::vector<Term>& terms,
               std::string_view where, std::vector<Problem>& problems) {
    for (std::size_t i = 0; i < atom.texts.size(); ++i) {
        const std::string& text = atom.texts[i];
        Term term;
        term.text = text;
        term.offset = base + atom.offsets[i];
        if (isConstant(text)) {
            const ValueParse value = parseValueText(text);
            if (!value.status.ok()) {
                problems.push_back(Problem{Check::Constant, term.offset, text.size(),
                                           std::string(where) + ": argument " + quoted(text) +
                                               " is not a valid constant: " + value.status.message()});
            } else {
                term.kind = Term::Kind::Constant;
                term.cell = pool.intern(value.cell);
            }
        } else if (text == "_" && wildcardAllowed) {
            term.kind = Term::Kind::Wildcard;
        } else {
            term.kind = Term::Kind::Variable;
        }
        terms.push_back(std::move(term));
    }
}

// A comparison whose constant side is no value; worded once the whole rule is
// read, since whether that side was meant as a variable depends on the rest.
struct PendingComparison {
    std::size_t problem;        // index of its Problem
    std::string_view item;      // in the line
    std::string_view constant;  // in the line
    std::string reason;         // why it is no value
};

// The atoms of a body that share a variable, directly or through other atoms,
// form one group; returns the first atom of each group that has variables.
std::vector<std::size_t> atomGroups(const std::vector<BodyAtom>& atoms) {
    std::vector<std::size_t> parent(atoms.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    const auto root = [&](std::size_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    };
    std::map<std::string_view, std::size_t> firstAtom;
    std::vector<bool> hasVariable(atoms.size(), false);
    for (std::size_t a = 0; a < atoms.size(); ++a)
        for (const Term& t : atoms[a].args) {
            if (t.kind != Term::Kind::Variable) continue;
            hasVariable[a] = true;
            const auto [it, added] = firstAtom.emplace(t.text, a);
            if (!added) parent[root(a)] = root(it->second);
        }
    std::vector<std::size_t> firsts;
    std::set<std::size_t> seen;
    for (std::size_t a = 0; a < atoms.size(); ++a)
        if (hasVariable[a] && seen.insert(root(a)).second) firsts.push_back(a);
    return firsts;
}

}  // namespace

std::string unsupportedConstruct(std::string_view text) {
    // The text with the content of quoted strings left out.
    std::string bare;
    bool inQuotes = false;
    for (const char c : text) {
        if (c == '\'') inQuotes = !inQuotes;
        if (!inQuotes || c == '\'') bare.push_back(c);
    }
    const std::string_view b = bare;
    const std::size_t first = b.find_first_not_of(' ');
    const std::string_view lead = first == std::string_view::npos ? std::string_view{} : b.substr(first);
    const std::size_t paren = b.find('(');
    if (b.find(":-") != std::string_view::npos) return "\":-\" is not part of the language: write the arrow as \"<-\"";
    if ((lead.starts_with('!') && !lead.starts_with("!=")) || lead.starts_with("not "))
        return "negation is not part of the language: \"!\" or \"not\" is read as part of the name";
    if (b.find("!=") != std::string_view::npos) return "\"!=\" is not part of the language: there is no inequality";
    if (paren != std::string_view::npos && b.substr(0, paren).find_first_of("<>=") != std::string_view::npos)
        return "aggregates and functions are not part of the language";
    if (paren == std::string_view::npos && b.find_first_of("<>=") != std::string_view::npos) {
        for (std::size_t i = 1; i < b.size(); ++i)
            if (std::string_view("+-*/%").find(b[i]) != std::string_view::npos &&
                std::string_view("<>= ").find(b[i - 1]) == std::string_view::npos)
                return "arithmetic is not part of the language";
    }
    const std::size_t last = b.find_last_not_of(' ');
    if (last != std::string_view::npos && b[last] == '.') return "a rule does not end with \".\"";
    return {};
}

void Rule::remapCells(const std::vector<CellId>& map) {
    for (Term& t : head)
        if (t.kind == Term::Kind::Constant) t.cell = map[t.cell];
    for (BodyAtom& a : atoms)
        for (Term& t : a.args)
            if (t.kind == Term::Kind::Constant) t.cell = map[t.cell];
    for (Condition& c : conditions) c.constant = map[c.constant];
}

RuleParse parseRule(std::string_view line, CellPool& pool) {
    RuleParse result;
    Rule& rule = result.rule;
    std::vector<Problem>& problems = result.problems;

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
        problems.push_back(Problem{Check::RuleSyntax, head.problemAt,
                                   head.problemAt == 0 ? headText.size() : std::size_t{0},
                                   "head " + quoted(headText) + ": " + head.status.message()});
    } else {
        rule.headName = head.atom.name;
        rule.headColumns = head.atom.arguments;
        checkTrailingText(headText, head.atom, 0, problems);
        readTerms(head.atom, 0, false, pool, rule.head, "head " + quoted(headText), problems);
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

    // Body: items separated by commas outside parentheses, from two characters
    // after the "<".
    std::vector<PendingComparison> pending;
    if (arrow + 1 >= line.size()) {
        problems.push_back(Problem{Check::RuleSyntax, line.size(), 0, "nothing after the arrow"});
    } else {
        std::size_t i = arrow + 1;
        for (;;) {
            const std::size_t start = std::min(i + 1, line.size());
            bool inParens = false, isAtom = false;
            std::size_t end = start;
            for (; end < line.size(); ++end) {
                const char c = line[end];
                if (!inParens && c == ',') break;
                if (c == '(') inParens = isAtom = true;
                if (c == ')') inParens = false;
            }
            const std::string_view item = line.substr(start, end - start);
            const std::size_t firstProblem = problems.size();
            if (item.empty()) {
                problems.push_back(Problem{
                    Check::RuleSyntax, start, 0,
                    start >= line.size() && i == arrow + 1 ? "nothing after the arrow" : "empty item in the body"});
            } else if (isAtom) {
                const AtomParse parsed = parseAtom(item);
                if (!parsed.status.ok()) {
                    problems.push_back(Problem{Check::RuleSyntax, start + parsed.problemAt,
                                               parsed.problemAt == 0 ? item.size() : std::size_t{0},
                                               "body atom " + quoted(item) + ": " + parsed.status.message()});
                } else {
                    checkTrailingText(item, parsed.atom, start, problems);
                    BodyAtom atom;
                    atom.name = parsed.atom.name;
                    atom.text = std::string(item);
                    atom.offset = start;
                    readTerms(parsed.atom, start, true, pool, atom.args, "body atom " + quoted(item), problems);
                    rule.atoms.push_back(std::move(atom));
                }
            } else {
                const std::size_t op = item.find_first_of("<>=");
                if (op == std::string_view::npos) {
                    problems.push_back(Problem{
                        Check::RuleSyntax, start, item.size(),
                        "item " + quoted(item) + " is neither an atom nor a comparison (no \"<\", \">\" or \"=\")"});
                } else {
                    const std::string_view left = item.substr(0, op);
                    const bool constantLeft = isConstant(left);
                    int code = item[op] == '<' ? -2 : item[op] == '>' ? 2 : 0;
                    if (constantLeft) code = -code;
                    std::size_t rightStart = op + 1;
                    if (rightStart < item.size() && item[rightStart] == '=') {
                        code -= code / 2;
                        ++rightStart;
                    }
                    const std::string_view right = item.substr(rightStart);
                    const std::string_view variable = constantLeft ? right : left;
                    const std::string_view constant = constantLeft ? left : right;
                    const std::size_t variableAt = start + (constantLeft ? rightStart : 0);
                    const std::size_t constantAt = start + (constantLeft ? 0 : rightStart);
                    if (!right.empty() && (right.front() == '<' || right.front() == '>' || right.front() == '=')) {
                        problems.push_back(Problem{Check::Operator, start + op, rightStart - op + 1,
                                                   "comparison " + quoted(item) + " uses an unknown operator " +
                                                       quoted(item.substr(op, rightStart - op + 1)) +
                                                       " (the operators are <, <=, =, ==, >=, >)"});
                    } else {
                        const ValueParse value = parseValueText(constant);
                        bool good = value.status.ok();
                        if (!value.status.ok()) {
                            pending.push_back(
                                PendingComparison{problems.size(), item, constant, value.status.message()});
                            problems.push_back(Problem{Check::Comparison, constantAt, constant.size(), {}});
                        } else if (value.dropped != 0) {
                            problems.push_back(Problem{Check::TruncatedNumber, constantAt + value.dropped,
                                                       constant.size() - value.dropped,
                                                       truncatedNumberMessage(constant, value)});
                        }
                        if (variable.empty()) {
                            problems.push_back(Problem{Check::Comparison, start, item.size(),
                                                       "comparison " + quoted(item) + " has no variable"});
                            good = false;
                        }
                        if (good) {
                            Condition cond;
                            cond.variable = std::string(variable);
                            cond.code = static_cast<std::int8_t>(code);
                            cond.constant = pool.intern(value.cell);
                            cond.text = std::string(item);
                            cond.offset = start;
                            cond.variableOffset = variableAt;
                            rule.conditions.push_back(std::move(cond));
                        }
                    }
                }
            }
            explainConstructs(item, problems, firstProblem);
            i = end;
            if (i >= line.size()) break;
        }
    }
    if (rule.atoms.size() > kMaxBodyAtoms) {
        const BodyAtom& first = rule.atoms[kMaxBodyAtoms];
        problems.push_back(Problem{Check::RuleSyntax, first.offset, first.text.size(),
                                   "the body has " + std::to_string(rule.atoms.size()) +
                                       " atoms; a rule may have at most " + std::to_string(kMaxBodyAtoms)});
    }

    // A comparison whose constant side is no value: a word that names a
    // variable of the rule (or is written like one) makes it a comparison of
    // two variables; another word was probably meant as a string.
    if (!pending.empty()) {
        std::set<std::string_view> variables;
        for (const Term& t : rule.head)
            if (t.kind == Term::Kind::Variable) variables.insert(t.text);
        for (const BodyAtom& a : rule.atoms)
            for (const Term& t : a.args)
                if (t.kind == Term::Kind::Variable) variables.insert(t.text);
        for (const PendingComparison& p : pending) {
            const std::string_view c = p.constant;
            const bool word = !stringHint(c, "").empty();
            std::string message;
            if (word && (variables.count(c) || (c.front() >= 'A' && c.front() <= 'Z') || c.front() == '_'))
                message = "comparison " + quoted(p.item) +
                          " compares two variables; a comparison relates one variable and one constant";
            else if (word)
                message = "comparison " + quoted(p.item) + ": " + quoted(c) + " is not a constant" +
                          stringHint(c, "to compare with");
            else
                message = "comparison " + quoted(p.item) + ": " + quoted(c) + " is not a constant (" + p.reason +
                          "); a comparison relates one variable and one constant";
            const std::string statement = unsupportedConstruct(p.item);
            if (!statement.empty()) message += "; " + statement;
            problems[p.problem].message = std::move(message);
        }
    }
    if (anyError(problems)) return result;

    // Which names the body binds: variables of atoms, and of equalities.
    std::set<std::string> atomVariables, equalityVariables;
    for (const BodyAtom& a : rule.atoms)
        for (const Term& t : a.args)
            if (t.kind == Term::Kind::Variable) atomVariables.insert(t.text);
    for (const Condition& c : rule.conditions)
        if (c.code == 0) equalityVariables.insert(c.variable);
    auto bound = [&](const std::string& name) { return atomVariables.count(name) || equalityVariables.count(name); };

    if (rule.atoms.empty() && equalityVariables.empty()) {
        const std::size_t body = std::min(arrow + 2, line.size());
        problems.push_back(Problem{Check::EmptyBody, body, line.size() - body,
                                   "the body has no atom and no equality, so nothing can be derived from it"});
        return result;
    }

    for (const Term& t : rule.head)
        if (t.kind == Term::Kind::Variable && !bound(t.text))
            problems.push_back(
                Problem{Check::Unbound, t.offset, t.text.size(),
                        "head variable " + quoted(t.text) +
                            " is not bound by the body (no body atom has it as an argument and no equality sets it)" +
                            blankCause(line, t.offset, t.text) + blankTwin(rule, line, t.text)});

    for (std::size_t k = 0; k < rule.conditions.size(); ++k) {
        const Condition& c = rule.conditions[k];
        const std::size_t firstProblem = problems.size();
        if (!bound(c.variable)) {
            problems.push_back(
                Problem{Check::Unbound, c.variableOffset, c.variable.size(),
                        "comparison " + quoted(c.text) + ": variable " + quoted(c.variable) +
                            " is not bound by the body (no body atom has it as an argument and no equality sets it)" +
                            blankCause(line, c.variableOffset, c.variable)});
        } else if (c.code == 0 && !atomVariables.count(c.variable)) {
            bool elsewhere = false;
            for (const Term& t : rule.head)
                if (t.kind == Term::Kind::Variable && t.text == c.variable) elsewhere = true;
            for (std::size_t j = 0; j < rule.conditions.size(); ++j)
                if (j != k && rule.conditions[j].variable == c.variable) elsewhere = true;
            if (!elsewhere)
                problems.push_back(Problem{Check::LoneEquality, c.offset, c.text.size(),
                                           "equality " + quoted(c.text) + " sets variable " + quoted(c.variable) +
                                               ", which occurs nowhere else in the rule" +
                                               blankCause(line, c.variableOffset, c.variable)});
        }
        explainConstructs(c.text, problems, firstProblem);
    }
    result.ok = !anyError(problems);
    if (!result.ok) return result;

    // Atoms that share no variable are joined as a cross product, which a
    // misspelt variable (edge(y,Z) after path(X,Y)) makes by accident.
    const std::vector<std::size_t> groups = atomGroups(rule.atoms);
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
