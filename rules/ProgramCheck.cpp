#include "rules/ProgramCheck.h"

#include <algorithm>
#include <map>
#include <string_view>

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
    // A name with blanks around it is most likely the name without them.
    const std::size_t first = name.find_first_not_of(' ');
    if (first != std::string::npos) {
        const std::string trimmed = name.substr(first, name.find_last_not_of(' ') + 1 - first);
        if (trimmed != name && known.count(trimmed)) return trimmed;
    }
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

void checkBodyAtoms(const Rule& rule, const std::map<std::string, Known>& known, ProblemSink& problems) {
    for (const BodyAtom& atom : rule.atoms) {
        auto it = known.find(atom.name);
        if (it == known.end()) {
            std::string message = "body atom " + quoted(atom.text) + " names relation " + quoted(atom.name) +
                                  ", which no block loads and no rule derives, so it matches nothing";
            const bool blank = !atom.name.empty() && (atom.name.front() == ' ' || atom.name.back() == ' ');
            // A name written as a construct the language lacks (!q, S=sum) is no typo.
            const std::string statement = unsupportedConstruct(atom.text);
            // Looking for a suggestion costs a pass over every name: only for messages shown.
            const std::string suggestion = statement.empty() && problems.wanted(Check::UnknownRelation, rule.line)
                                               ? closestName(atom.name, known)
                                               : "";
            if (!suggestion.empty()) message += "; did you mean " + quoted(suggestion) + "?";
            if (blank) message += " (the name includes a blank; blanks are part of names)";
            if (!statement.empty()) message += "; " + statement;
            problems.report(rule.line, rule.text,
                            Problem{Check::UnknownRelation, atom.offset, atom.name.size(), std::move(message)});
        } else if (atom.args.size() > it->second.columns) {
            problems.report(rule.line, rule.text,
                            Problem{Check::ArgumentCount, atom.offset, atom.text.size(),
                                    "body atom " + quoted(atom.text) + " has " + plural(atom.args.size(), "argument") +
                                        ", but relation " + quoted(atom.name) + " has " +
                                        plural(it->second.columns, "column") + " (from " + it->second.origin + ")"});
        }
    }
}

}  // namespace

std::vector<Rule> checkProgram(std::vector<SourceRule> source, Catalog& catalog, CellPool& pool,
                               ProblemSink& problems) {
    std::map<std::string, Known> known;
    for (const Relation* r : catalog.loaded()) known[r->name()] = Known{r->arity(), "its header"};

    std::vector<Rule> rules;
    rules.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        SourceRule& line = source[i];
        RuleParse parsed = parseRule(line.text, pool);
        for (const Problem& p : parsed.problems) problems.report(line.line, line.text, p);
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
    for (const Rule& rule : rules) checkBodyAtoms(rule, known, problems);
    return rules;
}
