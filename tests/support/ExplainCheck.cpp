/*
 * Checks JSON explanations of derived rows against the rules and rows of the program's input text.
 * The input is parsed once into rules, keyed by line number, and a set of loaded rows. Each
 * explanation tree is then walked from its root: an inner node must be a correct instance of the
 * rule it cites, and a leaf must be a loaded row. Both sources are turned into the same value
 * type, so that a cell from the text and one from the JSON compare directly. The first problem
 * found comes back as text, and an empty string means that none was found.
 */
#include "support/ExplainCheck.h"

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Comparison runs over the members in order, so numbers sort before strings, and the number 7
// differs from the string '7'. The member that does not apply must keep its default, or equal
// values would compare unequal.
struct Value {
    bool isString = false;
    long long number = 0;
    std::string text;
    auto operator<=>(const Value&) const = default;
};

// Tells constants from variable names: a leading quote or an optional sign followed by digits
// makes a constant. So -12 is one, while x1 and a lone sign are not.
bool isConstantText(const std::string& t) {
    if (t.empty() || t[0] == '\'') return true;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// Expects text that isConstantText accepts. A quoted string loses its first and last character,
// and nothing inside it is unescaped.
Value valueOf(const std::string& t) {
    Value v;
    if (!t.empty() && t[0] == '\'') {
        v.isString = true;
        v.text = t.substr(1, t.size() - 2);
    } else {
        v.number = std::strtoll(t.c_str(), nullptr, 10);
    }
    return v;
}

// Text as deduce writes it: a string, or {"hex": ...} for bytes that are not UTF-8.
std::string textOf(const json& j) {
    if (j.is_string()) return j.get<std::string>();
    const std::string hex = j.at("hex").get<std::string>();
    std::string bytes;
    // Two hex digits make one byte, so "c3a9" gives two bytes; an odd digit at the end is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Must give the same Value as the text overload does for the same cell, since the two are compared
// and looked up in one set.
Value valueOf(const json& j) {
    Value v;
    if (j.is_number()) {
        v.number = j.get<long long>();
        return v;
    }
    v.isString = true;
    v.text = textOf(j);
    return v;
}

std::string show(const Value& v) { return v.isString ? "'" + v.text + "'" : std::to_string(v.number); }

// The name is filled only for a variable and the value only for a constant.
struct Term {
    enum Kind { Variable, Constant, Wildcard } kind;
    std::string name;
    Value value;
};

struct Atom {
    std::string name;
    std::vector<Term> args;
};

struct Comparison {
    std::string variable, op;
    Value constant;
};

struct Rule {
    Atom head;
    std::vector<Atom> atoms;
    std::vector<Comparison> comparisons;
};

Term termOf(const std::string& t) {
    if (t == "_") return Term{Term::Wildcard, "", {}};
    if (isConstantText(t)) return Term{Term::Constant, "", valueOf(t)};
    return Term{Term::Variable, t, {}};
}

// Splits text such as p(X,5,_) into the name p and three terms. Spaces are not trimmed and would
// become part of a name.
Atom atomOf(const std::string& t) {
    Atom a;
    const std::size_t open = t.find('(');
    a.name = t.substr(0, open);
    const std::string inside = t.substr(open + 1, t.rfind(')') - open - 1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = inside.find(',', start);
        // At the last argument comma is npos, and the oversized count makes substr take the rest.
        a.args.push_back(termOf(inside.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return a;
}

// The line must hold an arrow. The body is cut at commas outside parentheses, so q(X,Z),r(Z,Y),X<5
// gives three items: two atoms and a comparison.
Rule ruleOf(const std::string& line) {
    Rule r;
    const std::size_t arrow = line.find("<-");
    r.head = atomOf(line.substr(0, arrow));
    const std::string body = line.substr(arrow + 2);
    std::vector<std::string> items;
    int depth = 0;
    std::string item;
    for (const char c : body) {
        if (c == ',' && depth == 0) {
            items.push_back(item);
            item.clear();
            continue;
        }
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        item += c;
    }
    items.push_back(item);
    for (const std::string& it : items) {
        if (it.find('(') != std::string::npos) {
            r.atoms.push_back(atomOf(it));
            continue;
        }
        // The operator is one character plus a following '=', so X>=5 splits into X, >= and 5.
        const std::size_t at = it.find_first_of("<>=");
        std::string op(1, it[at]);
        if (at + 1 < it.size() && it[at + 1] == '=') op += '=';
        std::string left = it.substr(0, at), right = it.substr(at + op.size());
        if (isConstantText(left)) {  // mirrored: 5<X is X>5
            std::swap(left, right);
            // Only the first character turns round, so 5<=X becomes X>=5; a plain = reads the same
            // both ways.
            if (op[0] == '<')
                op[0] = '>';
            else if (op[0] == '>')
                op[0] = '<';
        }
        r.comparisons.push_back(Comparison{left, op, valueOf(right)});
    }
    return r;
}

// A number and a string satisfy no operator, not even =. Any operator other than the four
// orderings is taken as equality.
bool holds(const Value& a, const std::string& op, const Value& b) {
    if (a.isString != b.isString) return false;
    const int c = a.isString ? (a.text < b.text   ? -1
                                : a.text > b.text ? 1
                                                  : 0)
                             : (a.number < b.number   ? -1
                                : a.number > b.number ? 1
                                                      : 0);
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    if (op == ">=") return c >= 0;
    return c == 0;
}

using Row = std::pair<std::string, std::vector<Value>>;

class Checker {
public:
    // Reads rules up to the first empty line, then blocks of rows separated by empty lines. The
    // first line of a block gives the relation's name up to its parenthesis, and each later line
    // is one row. Lines count from 1, to match the line numbers that explanations cite.
    explicit Checker(const std::string& input) {
        std::istringstream in(input);
        std::string line;
        std::size_t lineNo = 0;
        while (std::getline(in, line)) {
            ++lineNo;
            if (line.empty()) break;
            // The raw text stays beside the parsed rule because check() compares it with the text
            // the explanation quotes.
            rules_[lineNo] = {line, ruleOf(line)};
        }
        std::string current;
        bool inBlock = false;
        while (std::getline(in, line)) {
            if (line.empty()) {
                inBlock = false;
                continue;
            }
            if (!inBlock) {
                inBlock = true;
                current = line.substr(0, line.find('('));
                continue;
            }
            std::vector<Value> values;
            std::size_t start = 0;
            for (;;) {
                const std::size_t comma = line.find(',', start);
                values.push_back(valueOf(line.substr(start, comma - start)));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            loaded_.insert({current, values});
        }
    }

    std::string tree(const json& node) {
        // A reference to a row explained above holds only within one tree, so each tree starts
        // with nothing seen.
        seen_.clear();
        return check(node);
    }

private:
    // Returns the first problem in the subtree, or an empty string. Nodes are visited parent first
    // and body rows in order, which is what gives "above" its meaning.
    std::string check(const json& node) {
        Row row{textOf(node.at("relation")), {}};
        for (const json& v : node.at("values")) row.second.push_back(valueOf(v));
        const std::string name = textOf(node.at("row"));
        if (node.contains("explained_above"))
            return seen_.count(row) ? "" : name + " is referred to before it is explained";
        // Recorded before the body rows are visited, so that later nodes of the walk may refer
        // back to this row.
        seen_.insert(row);
        // A node without a rule ends its branch: it must be of round 0 and among the loaded rows.
        if (!node.contains("rule")) {
            if (node.at("round") != 0) return name + " has no rule but round " + node.at("round").dump();
            return loaded_.count(row) ? "" : name + " is a leaf but not a loaded row";
        }
        const json& rule = node.at("rule");
        auto it = rules_.find(rule.at("line").get<std::size_t>());
        if (it == rules_.end() || it->second.first != textOf(rule.at("text")))
            return name + ": no rule line " + rule.at("line").dump() + " reads " + rule.at("text").dump();
        const Rule& r = it->second.second;
        std::map<std::string, Value> bound;
        for (const json& b : rule.at("bindings")) bound[textOf(b.at("variable"))] = valueOf(b.at("value"));

        // Matches an atom against a row under the rule's bindings. An atom may name fewer columns
        // than the row has, and the rest go unchecked: with X=3, q(X,5) accepts 3,5,9. Wildcards
        // accept anything, but a variable without a binding is a problem.
        auto instance = [&](const Atom& atom, const std::vector<Value>& values) -> std::string {
            if (atom.args.size() > values.size()) return "more arguments than columns";
            for (std::size_t c = 0; c < atom.args.size(); ++c) {
                const Term& t = atom.args[c];
                if (t.kind == Term::Constant && !(t.value == values[c]))
                    return "column " + std::to_string(c) + " is not " + show(t.value);
                if (t.kind == Term::Variable) {
                    auto b = bound.find(t.name);
                    if (b == bound.end()) return t.name + " is not bound";
                    if (!(b->second == values[c]))
                        return t.name + "=" + show(b->second) + " but column " + std::to_string(c) + " holds " +
                               show(values[c]);
                }
            }
            return "";
        };
        if (r.head.name != row.first) return name + " is not a row of the head of line " + rule.at("line").dump();
        if (std::string p = instance(r.head, row.second); !p.empty()) return name + ": head: " + p;
        for (const Comparison& c : r.comparisons) {
            auto b = bound.find(c.variable);
            if (b == bound.end() || !holds(b->second, c.op, c.constant))
                return name + ": comparison on " + c.variable + " fails";
        }
        const json& uses = node.at("uses");
        if (uses.size() != r.atoms.size())
            return name + ": " + std::to_string(uses.size()) + " body rows for " + std::to_string(r.atoms.size()) +
                   " atoms";
        // Body rows pair with atoms by position, comparisons not counted, so their order must be
        // that of the rule's text.
        for (std::size_t a = 0; a < r.atoms.size(); ++a) {
            const json& use = uses[a];
            if (textOf(use.at("relation")) != r.atoms[a].name)
                return name + ": body row " + std::to_string(a) + " is of another relation";
            std::vector<Value> values;
            for (const json& v : use.at("values")) values.push_back(valueOf(v));
            if (std::string p = instance(r.atoms[a], values); !p.empty())
                return name + ": body atom " + std::to_string(a) + ": " + p;
            // Rounds must fall strictly from a row to its body rows: a row of round 3 may use
            // rounds 0 to 2, but not another of round 3. This is tested before descending, so it
            // also covers body rows that only refer to one explained above.
            if (use.at("round").get<std::size_t>() >= node.at("round").get<std::size_t>())
                return name + ": body row " + textOf(use.at("row")) + " is not from an earlier round";
            if (std::string p = check(use); !p.empty()) return p;
        }
        return "";
    }

    std::map<std::size_t, std::pair<std::string, Rule>> rules_;
    // Rows are kept with their relation's name, and repeats in the input collapse into one.
    std::set<Row> loaded_;
    std::set<Row> seen_;
};

}  // namespace

// One Checker serves all the trees, since the parsed input does not change between them. A problem
// is prefixed with its query. Malformed JSON or a missing field throws instead of being returned
// as a problem.
std::string checkExplanations(const std::string& input, const std::string& explanationJson) {
    const json doc = json::parse(explanationJson);
    Checker checker(input);
    for (const json& query : doc.at("explanations"))
        for (const json& tree : query.at("trees"))
            if (std::string problem = checker.tree(tree); !problem.empty())
                return query.at("query").dump() + ": " + problem;
    return "";
}
