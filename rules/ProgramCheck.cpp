#include "rules/ProgramCheck.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "rules/Atom.h"
#include "rules/Strata.h"
#include "values/Text.h"

namespace {

// The edit distance between two texts, where swapping two neighbours counts
// as one edit (optimal string alignment).
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// The known name closest to `name`, at most two edits away and fewer edits
// than the name is long; empty when there is none. Ties go to the first in
// the names' order.
template <typename Map>
std::string closestName(const std::string& name, const Map& known) {
    if (name.size() > kQuoteLimit) return {};
    std::string best;
    std::size_t bestDistance = 3;
    for (const auto& [candidate, info] : known) {
        const std::size_t gap =
            candidate.size() > name.size() ? candidate.size() - name.size() : name.size() - candidate.size();
        if (gap >= bestDistance) continue;
        const std::size_t d = editDistance(name, candidate);
        if (d < bestDistance && d < name.size()) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}

// What the check knows of a relation: its columns and where they were given.
struct Known {
    std::size_t columns;
    std::string origin;
};

// A body atom with fewer arguments than its relation has columns matches
// the columns it leaves out with anything: accepted, but most likely an
// argument was forgotten.
void checkShortAtom(const Rule& rule, const BodyAtom& atom, const Known& relation, ProblemSink& problems) {
    if (!problems.wanted(Check::ShortAtom, rule.line)) return;
    std::string spelled = atom.name + "(";
    for (std::size_t i = 0; i < relation.columns; ++i) {
        if (i != 0) spelled += ',';
        spelled += i < atom.args.size() ? atom.args[i].text : "_";
    }
    spelled += ')';
    problems.report(
        rule.line, rule.text,
        Problem{Check::ShortAtom, atom.offset, atom.text.size(),
                "body atom " + quoted(atom.text) + " has " + plural(atom.args.size(), "argument") + ", but relation " +
                    quoted(atom.name) + " has " + plural(relation.columns, "column") + " (from " + relation.origin +
                    "): the columns after the " + (atom.args.size() == 1 ? "first" : "given ones") +
                    " match any value; write " + quoted(spelled) + " if that is meant"});
}

// A double-quoted argument is a variable like any other name: the quotes
// do not make it a string.
bool doubleQuoted(std::string_view text) { return text.size() >= 2 && text.front() == '"' && text.back() == '"'; }

// Looked for in the positive atoms of the body, not in the braces.
void checkDoubleQuoted(const Rule& rule, ProblemSink& problems) {
    for (const BodyItem& item : rule.body) {
        const BodyAtom* atom = std::get_if<BodyAtom>(&item);
        if (atom == nullptr) continue;
        for (const Term& t : atom->args)
            if (t.kind == Term::Kind::Variable && doubleQuoted(t.text))
                problems.report(rule.line, rule.text,
                                Problem{Check::DoubleQuoted, t.offset, t.text.size(),
                                        "argument " + quoted(t.text) + " of " + quoted(atom->text) +
                                            " is a variable: double quotes do not make a string; write '" +
                                            t.text.substr(1, t.text.size() - 2) + "' for the string " +
                                            t.text.substr(1, t.text.size() - 2)});
    }
}

// A variable that occurs once in its rule binds to any value and is never
// used: it stands for "_", and was usually meant as a constant (alice for
// 'alice') or is a misspelling of another variable. A name starting with
// "_" says it is meant, and a double-quoted one has its own warning.
void checkSingletons(const Rule& rule, ProblemSink& problems) {
    std::map<std::string, std::size_t> uses;
    forEachVariable(rule, [&](const std::string& name) { ++uses[name]; });
    // The positive atoms of the body, then those of each aggregate's braces.
    std::vector<const BodyAtom*> atoms;
    forEachReadAtom(rule.body, [&](const BodyAtom& atom, bool negated, const Aggregate*) {
        if (!negated) atoms.push_back(&atom);
    });
    for (const BodyAtom* atomPointer : atoms)
        for (const Term& t : atomPointer->args) {
            if (t.kind != Term::Kind::Variable || uses[t.text] != 1 || t.text.starts_with('_') || doubleQuoted(t.text))
                continue;
            std::string message = "variable " + quoted(t.text) + " occurs only once in the rule, so it matches any " +
                                  "value; write _ for any value";
            const bool lower = t.text.front() >= 'a' && t.text.front() <= 'z';
            if (lower) message += ", or '" + t.text + "' for the string " + t.text;
            problems.report(rule.line, rule.text,
                            Problem{Check::Singleton, t.offset, t.text.size(), std::move(message)});
        }
}

// Returns whether the atom fits its relation's columns. Warnings that
// would only add to an error in the rule (`whole`: the line read without
// one) are left out. `negated`: the atom is a negated one.
bool checkAtom(const Rule& rule, const BodyAtom& atom, bool negated, bool whole,
               const std::map<std::string, Known>& known, ProblemSink& problems) {
    bool fits = true;
    auto it = known.find(atom.name);
    // Blanks may stand between "!" and the name.
    const std::size_t nameAt = atom.offset + atom.text.find(atom.name, negated ? 1 : 0);
    if (it == known.end()) {
        std::string message = negated ? "negated atom " + quoted(atom.text) + " names relation " + quoted(atom.name) +
                                            ", which no block loads and no rule derives, so it always holds"
                                      : "body atom " + quoted(atom.text) + " names relation " + quoted(atom.name) +
                                            ", which no block loads and no rule derives, so it matches nothing";
        // A name written in another language's form (not q) is no typo.
        const std::string hint = constructHint(atom.text);
        // Looking for a suggestion costs a pass over every name: only for messages shown.
        const std::string suggestion =
            hint.empty() && problems.wanted(Check::UnknownRelation, rule.line) ? closestName(atom.name, known) : "";
        if (!suggestion.empty()) message += "; did you mean " + quoted(suggestion) + "?";
        if (!hint.empty()) message += "; " + hint;
        problems.report(rule.line, rule.text,
                        Problem{Check::UnknownRelation, nameAt, atom.name.size(), std::move(message)});
    } else if (atom.args.size() < it->second.columns) {
        if (whole) checkShortAtom(rule, atom, it->second, problems);
    } else if (atom.args.size() > it->second.columns) {
        fits = false;
        problems.report(rule.line, rule.text,
                        Problem{Check::ArgumentCount, atom.offset, atom.text.size(),
                                "body atom " + quoted(atom.text) + " has " + plural(atom.args.size(), "argument") +
                                    ", but relation " + quoted(atom.name) + " has " +
                                    plural(it->second.columns, "column") + " (from " + it->second.origin + ")"});
    }
    return fits;
}

// Which rule lines go on with the line before them, as other languages let a
// rule or a comment run over several lines: a line after one that ends with
// the arrow or a comma, and that has no arrow of its own; and the lines of a
// "/* */" comment after the one that opens it. When the line they go on
// with has an error, which says so (continuationHint), theirs are not
// reported apart: they are that one mistake.
std::vector<bool> continuationLines(const std::vector<SourceRule>& source) {
    std::vector<bool> continues(source.size(), false);
    bool inComment = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const std::string_view text = trimBlanks(source[i].text);
        const bool next = i > 0 && source[i].line == source[i - 1].line + 1;
        if (inComment && next) {
            continues[i] = true;
        } else if (next && text.find("<-") == std::string_view::npos) {
            const std::string_view before = trimBlanks(source[i - 1].text);
            const bool rule = continues[i - 1] || before.find("<-") != std::string_view::npos;
            continues[i] = rule && (before.ends_with("<-") || before.ends_with(','));
        }
        const std::size_t open = text.rfind("/*");
        inComment = open != std::string_view::npos ? text.find("*/", open + 2) == std::string_view::npos
                                                   : inComment && next && !text.ends_with("*/");
    }
    return continues;
}

// For the first line of a rule or comment that goes on in the lines after
// it, what the rule lines allow instead.
std::string continuationHint(std::string_view line) {
    if (line.find("/*") != std::string_view::npos)
        return "; the comment goes on in the next lines, which are not reported apart";
    return "; the rule goes on in the next line, which is not reported apart: a rule is written on one line, so join "
           "them";
}

}  // namespace

std::set<std::string, std::less<>> ruleHeads(const std::vector<SourceRule>& source) {
    std::set<std::string, std::less<>> names;
    for (const SourceRule& line : source) {
        const std::size_t arrow = line.text.find('<');
        if (arrow == std::string::npos) continue;
        const AtomParse head = parseAtom(std::string_view(line.text).substr(0, arrow));
        if (head.status.ok()) names.insert(head.atom.name);
    }
    return names;
}

std::set<std::string, std::less<>> relationNames(const std::vector<SourceRule>& source, const Catalog& catalog) {
    std::set<std::string, std::less<>> names = ruleHeads(source);
    for (const Relation* r : catalog.loaded()) names.insert(r->name());
    return names;
}

std::vector<Rule> checkProgram(std::vector<SourceRule> source, Catalog& catalog, CellPool& pool,
                               ProblemSink& problems) {
    std::map<std::string, Known> known;
    for (const Relation* r : catalog.loaded()) known[r->name()] = Known{r->arity(), "its header"};
    // Which body items are atoms depends on every relation's name.
    const std::set<std::string, std::less<>> names = relationNames(source, catalog);
    const std::function<bool(std::string_view)> isRelation = [&](std::string_view name) {
        return names.find(name) != names.end();
    };

    std::vector<Rule> rules;
    rules.reserve(source.size());
    std::vector<bool> parsedOk;
    const std::vector<bool> continues = continuationLines(source);
    bool failedStart = false;  // whether the line that the next ones go on with has an error
    for (std::size_t i = 0; i < source.size(); ++i) {
        SourceRule& line = source[i];
        RuleParse parsed = parseRule(line.text, pool, isRelation);
        parsedOk.push_back(parsed.ok);
        if (!continues[i] || !failedStart) {
            // A line that goes on with one without an error is reported as a line of its own.
            if (!continues[i]) failedStart = anyError(parsed.problems);
            const bool goesOn = !continues[i] && i + 1 < source.size() && continues[i + 1];
            for (Problem& p : parsed.problems) {
                if (goesOn && !isWarning(p.check)) p.message += continuationHint(line.text);
                problems.report(line.line, line.text, p);
            }
        }
        Rule& rule = parsed.rule;
        rule.number = static_cast<std::uint32_t>(i);
        rule.line = line.line;
        if (parsed.headOk) {
            auto it = known.find(rule.headName);
            if (it == known.end()) {
                known[rule.headName] = Known{rule.head.size(), "the head at line " + std::to_string(line.line)};
                catalog.appendToOrder(catalog.createDerived(rule.headName, rule.headColumns));
            } else if (it->second.columns != rule.head.size()) {
                problems.report(
                    line.line, line.text,
                    Problem{Check::ArgumentCount, 0, rule.headLength,
                            "head of relation " + quoted(rule.headName) + " has " +
                                plural(rule.head.size(), "argument") + ", but the relation has " +
                                plural(it->second.columns, "column") + " (from " + it->second.origin + ")"});
            }
        }
        rule.text = std::move(line.text);
        rules.push_back(std::move(rule));
    }

    // Body atoms, once every head is known.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        bool fits = true;
        forEachReadAtom(rule.body, [&](const BodyAtom& atom, bool negated, const Aggregate*) {
            fits = checkAtom(rule, atom, negated, parsedOk[i], known, problems) && fits;
        });
        // On rules read whole only: a broken item would make a variable seem lone.
        if (!fits || !parsedOk[i]) continue;
        checkSingletons(rule, problems);
        checkDoubleQuoted(rule, problems);
    }

    // A relation read negatively within its own cycle cannot be completed first.
    const Strata strata = computeStrata(rules);
    for (const Strata::Cycle& cycle : strata.cycles) {
        const Rule& rule = rules[cycle.rule];
        problems.report(rule.line, rule.text, Problem{Check::NegationCycle, cycle.offset, cycle.length, cycle.message});
    }
    return rules;
}
