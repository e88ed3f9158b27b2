#include "rules/Rule.h"

#include <algorithm>
#include <set>

#include "rules/Atom.h"
#include "values/Text.h"

namespace {


// Explains a name that is probably a typo for another because of blanks.
std::string blankHint(std::string_view name) {
    if (!name.empty() && (name.front() == ' ' || name.back() == ' '))
        return " (the name includes a blank; blanks are part of names)";
    return {};
}

// Reads the arguments of an atom into terms; reports bad constants.
bool readTerms(const Atom& atom, bool wildcardAllowed, CellPool& pool, std::vector<Term>& terms,
               std::string_view where, std::vector<std::string>& problems) {
    bool ok = true;
    for (const std::string& text : atom.texts) {
        Term term;
        term.text = text;
        if (isConstant(text)) {
            const ValueParse value = parseValueText(text);
            if (!value.ok) {
                problems.push_back(std::string(where) + ": argument " + quoted(text) + " is not a valid constant: " +
                                   value.problem);
                ok = false;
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
    return ok;
}

}  // namespace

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
    std::vector<std::string>& problems = result.problems;

    const std::size_t arrow = line.find('<');
    if (arrow == std::string_view::npos) {
        problems.push_back("rule " + quoted(line) + " has no \"<-\" between its head and its body");
        return result;
    }

    // Head: the text before the arrow.
    const std::string_view headText = line.substr(0, arrow);
    const AtomParse head = parseAtom(headText);
    if (!head.ok) {
        problems.push_back("head " + quoted(headText) + ": " + head.problem);
    } else {
        rule.headName = head.atom.name;
        rule.headColumns = head.atom.arguments;
        readTerms(head.atom, false, pool, rule.head, "head " + quoted(headText), problems);
        result.headOk = true;
    }

    // Body: items separated by commas outside parentheses, from two characters
    // after the "<" (the character after "<" is the arrow's second half).
    if (arrow + 1 >= line.size()) {
        problems.push_back("nothing after the arrow");
    } else {
        std::size_t i = arrow + 1;
        for (;;) {
            const std::size_t start = i + 1;
            bool inParens = false, isAtom = false;
            std::size_t end = start;
            for (; end < line.size(); ++end) {
                const char c = line[end];
                if (!inParens && c == ',') break;
                if (c == '(') inParens = isAtom = true;
                if (c == ')') inParens = false;
            }
            const std::string_view item = line.substr(std::min(start, line.size()), end - std::min(start, line.size()));
            if (item.empty()) {
                problems.push_back(start >= line.size() && i == arrow + 1 ? "nothing after the arrow"
                                                                          : "empty item in the body");
            } else if (isAtom) {
                const AtomParse parsed = parseAtom(item);
                if (!parsed.ok) {
                    problems.push_back("body atom " + quoted(item) + ": " + parsed.problem);
                } else {
                    BodyAtom atom;
                    atom.name = parsed.atom.name;
                    atom.text = std::string(item);
                    readTerms(parsed.atom, true, pool, atom.args, "body atom " + quoted(item), problems);
                    rule.atoms.push_back(std::move(atom));
                }
            } else {
                const std::size_t op = item.find_first_of("<>=");
                if (op == std::string_view::npos) {
                    problems.push_back("item " + quoted(item) +
                                       " is neither an atom nor a comparison (no \"<\", \">\" or \"=\")");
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
                    if (!right.empty() && (right.front() == '<' || right.front() == '>' || right.front() == '=')) {
                        problems.push_back("comparison " + quoted(item) + " uses an unknown operator " +
                                           quoted(item.substr(op, rightStart - op + 1)) +
                                           " (the operators are <, <=, =, ==, >=, >)");
                    } else {
                        const ValueParse value = parseValueText(constant);
                        bool good = true;
                        if (!value.ok) {
                            problems.push_back("comparison " + quoted(item) + ": " + quoted(constant) +
                                               " is not a constant (" + value.problem +
                                               "); a comparison relates one variable to one constant");
                            good = false;
                        }
                        if (variable.empty()) {
                            problems.push_back("comparison " + quoted(item) + " has no variable");
                            good = false;
                        }
                        if (good) {
                            Condition cond;
                            cond.variable = std::string(variable);
                            cond.code = static_cast<std::int8_t>(code);
                            cond.constant = pool.intern(value.cell);
                            cond.text = std::string(item);
                            rule.conditions.push_back(std::move(cond));
                        }
                    }
                }
            }
            i = end;
            if (i >= line.size()) break;
        }
    }
    if (!problems.empty()) return result;

    // Which names the body binds: variables of atoms, and of equalities.
    std::set<std::string> atomVariables, equalityVariables;
    for (const BodyAtom& a : rule.atoms)
        for (const Term& t : a.args)
            if (t.kind == Term::Kind::Variable) atomVariables.insert(t.text);
    for (const Condition& c : rule.conditions)
        if (c.code == 0) equalityVariables.insert(c.variable);
    auto bound = [&](const std::string& name) { return atomVariables.count(name) || equalityVariables.count(name); };

    if (rule.atoms.empty() && equalityVariables.empty()) {
        problems.push_back("the body has no atom and no equality, so nothing can be derived from it");
        return result;
    }

    for (const Term& t : rule.head)
        if (t.kind == Term::Kind::Variable && !bound(t.text))
            problems.push_back("head variable " + quoted(t.text) +
                               " is not bound by the body (no body atom has it as an argument and no equality sets it)" +
                               blankHint(t.text));

    for (std::size_t k = 0; k < rule.conditions.size(); ++k) {
        const Condition& c = rule.conditions[k];
        if (!bound(c.variable)) {
            problems.push_back("comparison " + quoted(c.text) + ": variable " + quoted(c.variable) +
                               " is not bound by the body (no body atom has it as an argument and no equality sets it)" +
                               blankHint(c.variable));
            continue;
        }
        if (c.code != 0 || atomVariables.count(c.variable)) continue;
        bool elsewhere = false;
        for (const Term& t : rule.head)
            if (t.kind == Term::Kind::Variable && t.text == c.variable) elsewhere = true;
        for (std::size_t j = 0; j < rule.conditions.size(); ++j)
            if (j != k && rule.conditions[j].variable == c.variable) elsewhere = true;
        if (!elsewhere)
            problems.push_back("equality " + quoted(c.text) + " sets variable " + quoted(c.variable) +
                               ", which occurs nowhere else in the rule" + blankHint(c.variable));
    }
    result.ok = problems.empty();
    return result;
}
