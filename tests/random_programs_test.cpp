// Randomized end-to-end tests: generate random programs, run the deduce binary
// on them and compare its output byte for byte with a small, independent
// reference evaluator (fixpoint iteration over std::set of rows).
//
// SmallPrograms: 300 small programs over a small value domain, twenty of them
// (relations renamed apart) per run of deduce. DeepRecursion: 20 programs over
// chains of hundreds of nodes.
//
// Explanations: the derivation trees deduce prints for rows of random
// programs are checked to be derivations (support/ExplainCheck.h).
//
// FullLanguage: 200 programs with negated atoms, comparisons between terms,
// arithmetic (overflow, division by zero, strings as operands), functions,
// strings that the string functions build (joined, compared and aggregated
// with loaded ones), the predicates contains and match, aggregates and
// several strata, ten per run of deduce, at one and three threads, against a
// second reference evaluator for the full language (FullEvaluator: plain
// bindings, naive iteration stratum by stratum). FullLanguageDeep: distances
// over long graphs bounded by a comparison, with aggregates, negation and
// names built for the nodes on top. The full-language reference is checked on
// programs worked out by hand (ReferenceEvaluatesFullLanguage), its reading
// of patterns against RE2's (ReferenceReadsPatternsAsRE2Does), against the
// first reference on first-form programs (ReferencesAgreeOnFirstForm), and on
// every generated program against itself with the rules read back from their
// text and with their bodies in another order.
//
// A failing case prints its seed; rerun just that program with
//   DEDUCE_RANDOM_SEED=<seed> deduce_tests --gtest_filter=RandomPrograms.<Test>
// and search further with DEDUCE_RANDOM_SCALE and DEDUCE_RANDOM_FIRST (seeds()).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/Pattern.h"
#include "support/ExplainCheck.h"
#include "support/RankedRun.h"

// The deduce under test (support/RunDeduce.h), declared alone: this file has
// helpers of its own by the names of the others there.
std::string deduceUnderTest();

#ifndef DEDUCE_BINARY
#error "DEDUCE_BINARY must be defined as the path of the deduce executable"
#endif

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// Values, programs
// ---------------------------------------------------------------------------

// Strings are interned, so values are cheap to copy and equal strings share
// one pointer.
const std::string* intern(std::string s) {
    static std::set<std::string> pool;
    return &*pool.insert(std::move(s)).first;
}

// A value: an integer, a float (dbl, num unused) or a string.
struct Value {
    bool isStr = false;
    long long num = 0;
    const std::string* str = nullptr;
    bool isFloat = false;
    double dbl = 0;

    // Two numbers by value alone, exactly (a long double holds every
    // integer and every double the values hold).
    long double exact() const { return isFloat ? static_cast<long double>(dbl) : static_cast<long double>(num); }
    friend std::strong_ordering byValue(const Value& a, const Value& b) {
        const long double x = a.exact(), y = b.exact();
        return x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    friend bool operator==(const Value&, const Value&) = default;
    // Every number sorts before every string; numbers by value, an integer
    // before a float of the same value; strings compare as unsigned bytes
    // (std::char_traits<char> compares as unsigned char).
    friend std::strong_ordering operator<=>(const Value& a, const Value& b) {
        if (a.isStr != b.isStr) {
            return a.isStr ? std::strong_ordering::greater : std::strong_ordering::less;
        }
        if (!a.isStr) {
            const std::strong_ordering c = byValue(a, b);
            return c != 0 ? c : a.isFloat <=> b.isFloat;
        }
        return a.str->compare(*b.str) <=> 0;
    }
};

Value Num(long long n) { return Value{false, n, nullptr}; }
Value Flt(double d) { return Value{false, 0, nullptr, true, d == 0 ? 0.0 : d}; }
Value Str(std::string s) { return Value{true, 0, intern(std::move(s))}; }

// A number as deduce prints it (and to_string() gives it): a float as the
// shortest text that reads back, with ".0" when that text looks like an
// integer; a string as it is.
std::string printedText(const Value& v) {
    if (v.isStr) return *v.str;
    if (!v.isFloat) return std::to_string(v.num);
    char text[64];
    std::string out(text, std::to_chars(text, text + sizeof text, v.dbl).ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// As deduce writes values: strings quoted.
std::string valueText(const Value& v) { return v.isStr ? "'" + *v.str + "'" : printedText(v); }

struct Term {
    enum Kind { Var, Const, Wild } kind = Var;
    std::string var;
    Value val;
};

Term V(std::string name) { return Term{Term::Var, std::move(name), {}}; }
Term C(Value v) { return Term{Term::Const, {}, std::move(v)}; }
Term W() { return Term{Term::Wild, {}, {}}; }

struct Atom {
    std::string rel;
    std::vector<Term> args;
};

// `var op val`, or `val op var` when constFirst is set.
struct Cmp {
    std::string var;
    std::string op;
    Value val;
    bool constFirst = false;
    bool isEq() const { return op == "=" || op == "=="; }
};

// A term of the full language: a variable, a constant, unary minus, a binary
// operator (+ - * / %) or a call of a function.
struct Expr {
    enum Kind { Var, Const, Minus, Bin, Call } kind = Const;
    std::string var;  // a variable's name; a call's function
    Value val;
    char op = 0;
    std::vector<Expr> kids;
    bool paren = false;  // written in parentheses even where none are needed
};

Expr EV(std::string v) {
    Expr e;
    e.kind = Expr::Var;
    e.var = std::move(v);
    return e;
}
Expr EC(Value v) {
    Expr e;
    e.val = v;
    return e;
}
Expr EMinus(Expr x) {
    Expr e;
    e.kind = Expr::Minus;
    e.kids = {std::move(x)};
    return e;
}
Expr ECall(std::string function, std::vector<Expr> args) {
    Expr e;
    e.kind = Expr::Call;
    e.var = std::move(function);
    e.kids = std::move(args);
    return e;
}
Expr EB(Expr l, char op, Expr r) {
    Expr e;
    e.kind = Expr::Bin;
    e.op = op;
    e.kids = {std::move(l), std::move(r)};
    return e;
}

// A body item. First-form items are atoms (isAtom) and comparisons of a
// variable with a constant (cmp); the full language adds negated atoms (atom),
// comparisons between terms (lhs op rhs), the string predicates (op(lhs,rhs),
// op contains or match, negated when `negate` is set) and aggregates
// (result = op rhs : {inner}, where op is count, sum, mean, min or max and
// rhs the term).
struct Item {
    enum Kind { Plain, Negated, Compare, Predicate, Aggregate };
    bool isAtom = true;
    Atom atom;
    Cmp cmp;
    Kind kind = Plain;
    Expr lhs, rhs;
    std::string op;
    std::string result;
    std::vector<Item> inner;
    bool negate = false;
    bool spaced = false;  // written with blanks where the language ignores them
};

Item At(std::string rel, std::vector<Term> args) {
    Item it;
    it.atom = Atom{std::move(rel), std::move(args)};
    return it;
}
Item Cm(std::string var, std::string op, Value val, bool constFirst = false) {
    Item it;
    it.isAtom = false;
    it.cmp = Cmp{std::move(var), std::move(op), std::move(val), constFirst};
    return it;
}
Item Ng(std::string rel, std::vector<Term> args) {
    Item it = At(std::move(rel), std::move(args));
    it.isAtom = false;
    it.kind = Item::Negated;
    return it;
}
Item Cp(Expr lhs, std::string op, Expr rhs) {
    Item it;
    it.isAtom = false;
    it.kind = Item::Compare;
    it.lhs = std::move(lhs);
    it.op = std::move(op);
    it.rhs = std::move(rhs);
    return it;
}
// `contains(sub,s)` or `match(pattern,s)`, with a "!" before when `negate`.
Item Pr(std::string name, Expr first, Expr second, bool negate = false) {
    Item it = Cp(std::move(first), std::move(name), std::move(second));
    it.kind = Item::Predicate;
    it.negate = negate;
    return it;
}
// `result=fn term:{inner}`; the term is ignored for count.
Item Ag(std::string result, std::string fn, Expr term, std::vector<Item> inner) {
    Item it;
    it.isAtom = false;
    it.kind = Item::Aggregate;
    it.result = std::move(result);
    it.op = std::move(fn);
    it.rhs = std::move(term);
    it.inner = std::move(inner);
    return it;
}

struct Rule {
    Atom head;
    std::vector<Item> body;
    std::string text;
    bool comment = false;  // a comment line (text only) among the rules
};

Rule commentLine(std::string text) {
    Rule r;
    r.text = std::move(text);
    r.comment = true;
    return r;
}

using Row = std::vector<Value>;
using Rel = std::set<Row>;
using Db = std::map<std::string, Rel>;

struct Block {
    std::string name;
    std::vector<std::string> cols;
    std::vector<Row> rows;           // what the data lines mean
    std::vector<std::string> lines;  // how they are written
};

struct Program {
    std::vector<Rule> rules;
    std::vector<Block> blocks;
    bool trailingBlankLine = false;
    bool fullLanguage = false;  // uses constructs the first form lacks
};

std::string termText(const Term& t) {
    switch (t.kind) {
        case Term::Var: return t.var;
        case Term::Const: return valueText(t.val);
        case Term::Wild: return "_";
    }
    return "";
}

std::string atomText(const Atom& a) {
    std::string s = a.rel + "(";
    for (size_t i = 0; i < a.args.size(); ++i) s += (i ? "," : "") + termText(a.args[i]);
    return s + ")";
}

// Binding strength: + - 1, * / % 2, unary minus 3, operands 4.
int precedence(const Expr& e) {
    if (e.kind == Expr::Bin) return e.op == '+' || e.op == '-' ? 1 : 2;
    return e.kind == Expr::Minus ? 3 : 4;
}

// The text of `e`, with the parentheses precedence and left associativity
// need, and those the generator asked for.
std::string exprText(const Expr& e, bool spaced = false) {
    auto wrap = [](const std::string& s) { return "(" + s + ")"; };
    std::string s;
    switch (e.kind) {
        case Expr::Var: s = e.var; break;
        case Expr::Const: s = valueText(e.val); break;
        case Expr::Minus: {
            const Expr& k = e.kids[0];
            bool negConst = k.kind == Expr::Const && !k.val.isStr && (k.val.isFloat ? k.val.dbl < 0 : k.val.num < 0);
            std::string t = exprText(k, spaced);
            s = "-" + (k.kind == Expr::Bin || k.kind == Expr::Minus || negConst ? wrap(t) : t);
            break;
        }
        case Expr::Call: {
            s = e.var + "(";
            for (size_t k = 0; k < e.kids.size(); ++k) s += (k ? "," : "") + exprText(e.kids[k], spaced);
            s += ")";
            break;
        }
        case Expr::Bin: {
            int p = precedence(e);
            std::string l = exprText(e.kids[0], spaced), r = exprText(e.kids[1], spaced);
            if (precedence(e.kids[0]) < p) l = wrap(l);
            if (precedence(e.kids[1]) <= p) r = wrap(r);
            std::string sp = spaced ? " " : "";
            s = l + sp + e.op + sp + r;
            break;
        }
    }
    return e.paren && (e.kind == Expr::Bin || e.kind == Expr::Minus) ? wrap(s) : s;
}

std::string itemText(const Item& it) {
    std::string sp = it.spaced ? " " : "";
    switch (it.kind) {
        case Item::Plain:
            if (it.isAtom) return atomText(it.atom);
            if (it.cmp.constFirst) return valueText(it.cmp.val) + it.cmp.op + it.cmp.var;
            return it.cmp.var + it.cmp.op + valueText(it.cmp.val);
        case Item::Negated: return "!" + atomText(it.atom);
        case Item::Compare: return exprText(it.lhs, it.spaced) + sp + it.op + sp + exprText(it.rhs, it.spaced);
        case Item::Predicate:
            return (it.negate ? "!" : "") + it.op + "(" + exprText(it.lhs, it.spaced) + "," + sp +
                   exprText(it.rhs, it.spaced) + ")";
        case Item::Aggregate: {
            std::string s = it.result + sp + "=" + sp + it.op;
            if (it.op != "count") s += " " + exprText(it.rhs);
            s += sp + ":" + sp + "{" + sp;
            for (size_t i = 0; i < it.inner.size(); ++i) s += (i ? "," : "") + itemText(it.inner[i]);
            return s + sp + "}";
        }
    }
    return "";
}

Rule makeRule(Atom head, std::vector<Item> body) {
    Rule r;
    r.head = std::move(head);
    r.body = std::move(body);
    r.text = atomText(r.head) + "<-";
    for (size_t i = 0; i < r.body.size(); ++i) r.text += (i ? "," : "") + itemText(r.body[i]);
    return r;
}

std::string inputText(const Program& p) {
    std::string s;
    for (const Rule& r : p.rules) s += r.text + "\n";
    s += "\n";
    for (size_t b = 0; b < p.blocks.size(); ++b) {
        const Block& blk = p.blocks[b];
        if (b) s += "\n";
        s += blk.name + "(";
        for (size_t i = 0; i < blk.cols.size(); ++i) s += (i ? "," : "") + blk.cols[i];
        s += ")\n";
        for (const std::string& line : blk.lines) s += line + "\n";
    }
    if (p.trailingBlankLine) s += "\n";
    return s;
}

// ---------------------------------------------------------------------------
// Reference evaluator
// ---------------------------------------------------------------------------

struct BudgetExceeded : std::runtime_error {
    BudgetExceeded() : std::runtime_error("evaluation budget exceeded") {}
};

bool holds(const Value& lhs, const std::string& op, const Value& rhs) {
    if (lhs.isStr != rhs.isStr) return false;
    // Numbers compare by value, whatever their kinds.
    auto c = lhs.isStr ? lhs <=> rhs : byValue(lhs, rhs);
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    if (op == ">=") return c >= 0;
    if (op == "=" || op == "==") return c == 0;
    throw std::logic_error("bad operator " + op);
}

// Lookup tables over the full relations, keyed by the values of some columns.
// Relations only grow, so a table is rebuilt when its relation's size changed.
using Index = std::map<Row, std::vector<const Row*>>;

class IndexCache {
public:
    const Index& get(const Rel& rel, const std::vector<int>& cols) {
        Entry& e = entries_[{&rel, cols}];
        if (e.size != rel.size()) {
            e.index.clear();
            for (const Row& row : rel) {
                Row k;
                for (int c : cols) k.push_back(row[c]);
                e.index[k].push_back(&row);
            }
            e.size = rel.size();
        }
        return e.index;
    }

private:
    struct Entry {
        size_t size = SIZE_MAX;
        Index index;
    };
    std::map<std::pair<const Rel*, std::vector<int>>, Entry> entries_;
};

struct Evaluator {
    const Program& prog;
    long long budget;
    IndexCache cache;
    long long steps = 0;

    // All head rows of `rule` derivable from `full`; when `delta` is given, the
    // body atom number `deltaAtom` ranges over `delta` instead of `full`.
    void derive(const Rule& rule, const Db& full, const Rel* delta, int deltaAtom, Rel& out) {
        std::vector<const Atom*> atoms;
        std::vector<const Cmp*> eqs, cmps;
        for (const Item& it : rule.body) {
            if (it.isAtom) {
                atoms.push_back(&it.atom);
            } else {
                (it.cmp.isEq() ? eqs : cmps).push_back(&it.cmp);
            }
        }
        std::vector<size_t> order;
        if (delta) order.push_back(deltaAtom);
        for (size_t i = 0; i < atoms.size(); ++i) {
            if (!delta || static_cast<int>(i) != deltaAtom) order.push_back(i);
        }

        std::map<std::string, int> slot;
        auto slotOf = [&](const std::string& v) {
            return slot.try_emplace(v, static_cast<int>(slot.size())).first->second;
        };
        struct Step {
            const Atom* atom;
            const Rel* rel;
            bool scan;
            std::vector<int> slots;    // per argument, -1 unless a variable
            std::vector<int> keyCols;  // columns known before this atom is matched
            bool prefix = false;
            const Index* index = nullptr;
        };
        std::vector<Step> plan;
        std::set<int> boundBefore;
        for (size_t n = 0; n < order.size(); ++n) {
            const Atom* a = atoms[order[n]];
            Step st{a, n == 0 && delta ? delta : &full.at(a->rel), n == 0 && delta, {}, {}};
            for (size_t k = 0; k < a->args.size(); ++k) {
                const Term& t = a->args[k];
                st.slots.push_back(t.kind == Term::Var ? slotOf(t.var) : -1);
                if (t.kind == Term::Const || (t.kind == Term::Var && boundBefore.count(st.slots[k]))) {
                    st.keyCols.push_back(static_cast<int>(k));
                }
            }
            for (int s : st.slots) {
                if (s >= 0) boundBefore.insert(s);
            }
            // Rows agreeing on leading columns are adjacent in the set; other
            // column sets need a lookup table.
            st.prefix = !st.keyCols.empty() && st.keyCols.back() + 1 == static_cast<int>(st.keyCols.size());
            if (!st.scan && !st.prefix && !st.keyCols.empty()) st.index = &cache.get(*st.rel, st.keyCols);
            plan.push_back(std::move(st));
        }
        for (const Cmp* c : eqs) slotOf(c->var);
        for (const Cmp* c : cmps) slotOf(c->var);
        for (const Term& t : rule.head.args) {
            if (t.kind == Term::Var) slotOf(t.var);
        }

        std::vector<Value> vals(slot.size());
        std::vector<char> has(slot.size(), 0);
        std::vector<int> trail;

        auto leaf = [&] {
            size_t mark = trail.size();
            bool ok = true;
            for (const Cmp* c : eqs) {
                int s = slot.at(c->var);
                if (!has[s]) {
                    has[s] = 1;
                    vals[s] = c->val;
                    trail.push_back(s);
                } else if (!(vals[s] == c->val)) {
                    ok = false;
                    break;
                }
            }
            for (size_t i = 0; ok && i < cmps.size(); ++i) {
                const Cmp* c = cmps[i];
                int s = slot.at(c->var);
                if (!has[s]) throw std::logic_error("unbound comparison variable in " + rule.text);
                ok = c->constFirst ? holds(c->val, c->op, vals[s]) : holds(vals[s], c->op, c->val);
            }
            if (ok) {
                Row row;
                for (const Term& t : rule.head.args) {
                    if (t.kind == Term::Const) {
                        row.push_back(t.val);
                    } else {
                        int s = slot.at(t.var);
                        if (!has[s]) throw std::logic_error("unbound head variable in " + rule.text);
                        row.push_back(vals[s]);
                    }
                }
                out.insert(std::move(row));
            }
            while (trail.size() > mark) {
                has[trail.back()] = 0;
                trail.pop_back();
            }
        };

        std::function<void(size_t)> match = [&](size_t n) {
            if (n == plan.size()) {
                leaf();
                return;
            }
            const Step& st = plan[n];
            auto tryRow = [&](const Row& row) {
                if (++steps > budget) throw BudgetExceeded();
                size_t mark = trail.size();
                bool ok = true;
                for (size_t k = 0; ok && k < st.atom->args.size(); ++k) {
                    const Term& t = st.atom->args[k];
                    if (t.kind == Term::Const) {
                        ok = row[k] == t.val;
                    } else if (t.kind == Term::Var) {
                        int s = st.slots[k];
                        if (has[s]) {
                            ok = vals[s] == row[k];
                        } else {
                            has[s] = 1;
                            vals[s] = row[k];
                            trail.push_back(s);
                        }
                    }
                }
                if (ok) match(n + 1);
                while (trail.size() > mark) {
                    has[trail.back()] = 0;
                    trail.pop_back();
                }
            };
            if (st.scan || st.keyCols.empty()) {
                for (const Row& row : *st.rel) tryRow(row);
                return;
            }
            Row key;
            for (int k : st.keyCols) {
                const Term& t = st.atom->args[k];
                key.push_back(t.kind == Term::Const ? t.val : vals[st.slots[k]]);
            }
            if (st.prefix) {
                for (auto it = st.rel->lower_bound(key);
                     it != st.rel->end() && std::equal(key.begin(), key.end(), it->begin()); ++it) {
                    tryRow(*it);
                }
                return;
            }
            auto found = st.index->find(key);
            if (found != st.index->end()) {
                for (const Row* row : found->second) tryRow(*row);
            }
        };
        match(0);
    }

    Db run(bool semiNaive) {
        Db full;
        for (const Block& b : prog.blocks) full[b.name].insert(b.rows.begin(), b.rows.end());
        for (const Rule& r : prog.rules) {
            full[r.head.rel];
            for (const Item& it : r.body) {
                if (it.isAtom) full[it.atom.rel];
            }
        }
        if (!semiNaive) {
            // Plain fixpoint: apply every rule to everything until nothing changes.
            for (bool changed = true; changed;) {
                changed = false;
                for (const Rule& r : prog.rules) {
                    Rel out;
                    derive(r, full, nullptr, -1, out);
                    for (const Row& row : out) changed |= full[r.head.rel].insert(row).second;
                }
            }
            return full;
        }
        // Semi-naive: after the first round, a rule only needs to be applied with
        // one of its atoms ranging over the rows that are new since last round.
        Db delta;
        for (bool first = true;; first = false) {
            Db next;
            for (const auto& [name, rel] : full) next[name];
            for (const Rule& r : prog.rules) {
                Rel out;
                if (first) {
                    derive(r, full, nullptr, -1, out);
                } else {
                    int n = 0;
                    for (const Item& it : r.body) {
                        if (!it.isAtom) continue;
                        const Rel& d = delta.at(it.atom.rel);
                        if (!d.empty()) derive(r, full, &d, n, out);
                        ++n;
                    }
                }
                for (const Row& row : out) {
                    if (!full.at(r.head.rel).count(row)) next[r.head.rel].insert(row);
                }
            }
            bool any = false;
            for (auto& [name, rel] : next) {
                any |= !rel.empty();
                full[name].insert(rel.begin(), rel.end());
            }
            if (!any) return full;
            delta = std::move(next);
        }
    }
};

Db evaluate(const Program& p, bool semiNaive, long long budget) {
    Evaluator ev{p, budget, {}, 0};
    return ev.run(semiNaive);
}

// ---------------------------------------------------------------------------
// Reference evaluator for the full language
// ---------------------------------------------------------------------------
//
// Deliberately plain: bindings are maps from variable names to values, a body
// is solved by matching its positive atoms in order and then taking, again
// and again, the first other item whose variables are bound (or that an
// equality can bind), and every stratum is iterated naively to its fixpoint.

using Binding = std::map<std::string, Value>;

// n / d * 2^scale rounded to the nearest double, ties to even (d at least 1;
// the result within the range of normal doubles).
double roundedQuotient(__int128 n, unsigned long long d, int scale) {
    if (n == 0) return 0;
    using U = unsigned __int128;
    U a = n < 0 ? -static_cast<U>(n) : static_cast<U>(n), divisor = d;
    // Scale a / divisor into [2^54, 2^55): 53 bits, a rounding bit and a
    // guard bit, the remainder telling whether anything lies below them.
    while (a < (divisor << 54)) a <<= 1, --scale;
    while (a >= (divisor << 55)) divisor <<= 1, ++scale;
    const U q = a / divisor;
    const bool below = a % divisor != 0;
    auto mantissa = static_cast<unsigned long long>(q >> 2);
    const unsigned last = static_cast<unsigned>(q & 3);
    if (last > 2 || (last == 2 && (below || (mantissa & 1)))) ++mantissa;
    const double x = std::ldexp(static_cast<double>(mantissa), scale + 2);
    return n < 0 ? -x : x;
}

// Integers are 64 bits: arithmetic is done in 128 and must come back.
bool fitsInt(__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// x op y for two numbers of one type (op one of + - * / %); false for a
// division by zero.
template <class T>
bool applyOp(char op, T x, T y, T& z) {
    switch (op) {
        case '+': z = x + y; return true;
        case '-': z = x - y; return true;
        case '*': z = x * y; return true;
        case '/':
            if (y == 0) return false;
            z = x / y;
            return true;
        case '%':
            if constexpr (std::is_floating_point_v<T>) {
                return false;
            } else {
                if (y == 0) return false;
                z = x % y;
                return true;
            }
        default: throw std::logic_error(std::string("bad operator ") + op);
    }
}

// The value of `e` under `b`, or nothing when its arithmetic fails (overflow,
// division by zero, a string operand). A lone variable or constant may be a string.
std::optional<Value> evalExpr(const Expr& e, const Binding& b) {
    switch (e.kind) {
        case Expr::Var: return b.at(e.var);
        case Expr::Const: return e.val;
        case Expr::Minus: {
            std::optional<Value> v = evalExpr(e.kids[0], b);
            if (v && v->isFloat) return Flt(-v->dbl);
            if (!v || v->isStr || !fitsInt(-static_cast<__int128>(v->num))) return std::nullopt;
            return Num(-v->num);
        }
        case Expr::Call: {
            std::vector<Value> args;
            for (const Expr& k : e.kids) {
                std::optional<Value> v = evalExpr(k, b);
                if (!v) return std::nullopt;
                args.push_back(*v);
            }
            const Value& a = args[0];
            if (e.var == "min" || e.var == "max") {
                Value best = a;
                for (const Value& v : args)
                    if (e.var == "min" ? v < best : best < v) best = v;
                return best;
            }
            if (e.var == "abs") {
                if (a.isStr) return std::nullopt;
                if (a.isFloat) return Flt(std::fabs(a.dbl));
                if (a.num == INT64_MIN) return std::nullopt;
                return Num(a.num < 0 ? -a.num : a.num);
            }
            if (e.var == "to_string") return Str(printedText(a));
            auto isInt = [](const Value& v) { return !v.isStr && !v.isFloat; };
            if (e.var == "strlen") {
                if (!a.isStr) return std::nullopt;
                return Num(static_cast<long long>(a.str->size()));
            }
            if (e.var == "cat") {
                std::string joined;
                for (const Value& v : args) {
                    if (!v.isStr) return std::nullopt;
                    joined += *v.str;
                }
                return Str(std::move(joined));
            }
            if (e.var == "substr") {
                if (!a.isStr || !isInt(args[1]) || !isInt(args[2])) return std::nullopt;
                const long long from = args[1].num, length = args[2].num;
                if (from < 0 || length < 0 || from > static_cast<long long>(a.str->size())) return std::nullopt;
                return Str(a.str->substr(from, length));
            }
            if (e.var == "lower" || e.var == "upper") {
                if (!a.isStr) return std::nullopt;
                std::string t = *a.str;
                for (char& c : t) {
                    if (e.var == "lower" && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                    if (e.var == "upper" && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                }
                return Str(std::move(t));
            }
            if (e.var != "band" && e.var != "bor" && e.var != "bxor") throw std::logic_error("no function " + e.var);
            // band, bor, bxor: integers only.
            for (const Value& v : args)
                if (!isInt(v)) return std::nullopt;
            const long long x = a.num, y = args[1].num;
            return Num(e.var == "band" ? (x & y) : e.var == "bor" ? (x | y) : (x ^ y));
        }
        case Expr::Bin: {
            std::optional<Value> l = evalExpr(e.kids[0], b), r = evalExpr(e.kids[1], b);
            if (!l || !r || l->isStr || r->isStr) return std::nullopt;
            if (l->isFloat || r->isFloat) {
                // A float on either side: the other converted, the result a
                // finite float; % of a float fails.
                const double x = l->isFloat ? l->dbl : static_cast<double>(l->num);
                const double y = r->isFloat ? r->dbl : static_cast<double>(r->num);
                double z = 0;
                if (!applyOp(e.op, x, y, z) || !std::isfinite(z)) return std::nullopt;
                return Flt(z);
            }
            __int128 z = 0;
            if (!applyOp(e.op, static_cast<__int128>(l->num), static_cast<__int128>(r->num), z)) return std::nullopt;
            if (!fitsInt(z)) return std::nullopt;
            return Num(static_cast<long long>(z));
        }
    }
    return std::nullopt;
}

// Comparison of two values: numbers by value, strings by unsigned bytes; a
// number and a string are only ever different.
bool compareValues(const Value& l, const std::string& op, const Value& r) {
    if (l.isStr != r.isStr) return op == "!=";
    auto c = l.isStr ? l <=> r : byValue(l, r);
    if (op == "!=") return c != 0;
    return holds(l, op, r);
}

// The patterns of match(), in RE2's syntax as far as the generated ones go:
// literals, ".", classes ([ab], [a-c], [^a]), groups, "|", and "*", "+",
// "?" (a "?" after one of those makes it lazy, which matching the whole
// string does not see; any other repetition of a repetition is refused).
struct PatternNode {
    enum Kind { Char, Any, Class, Seq, Alt, Star, Plus, Opt } kind = Seq;
    char c = 0;
    std::string set;  // a class: its single bytes, and ranges as "a-c"
    bool negated = false;
    std::vector<PatternNode> kids;
};

PatternNode patternNode(PatternNode::Kind kind) {
    PatternNode n;
    n.kind = kind;
    return n;
}

bool isRepeat(char c) { return c == '*' || c == '+' || c == '?'; }

// Reads a pattern; `valid` is false when RE2 refuses it.
struct PatternReader {
    const std::string& s;
    size_t i = 0;
    bool valid = true;

    PatternNode alternation() {
        PatternNode n = patternNode(PatternNode::Alt);
        n.kids.push_back(sequence());
        while (i < s.size() && s[i] == '|') {
            ++i;
            n.kids.push_back(sequence());
        }
        return n;
    }
    PatternNode sequence() {
        PatternNode n = patternNode(PatternNode::Seq);
        while (valid && i < s.size() && s[i] != '|' && s[i] != ')') {
            PatternNode a = atom();
            for (bool repeated = false; i < s.size() && isRepeat(s[i]);) {
                if (repeated) {
                    // Lazy, once; nothing more.
                    if (s[i] != '?' || (i + 1 < s.size() && isRepeat(s[i + 1]))) valid = false;
                    ++i;
                    break;
                }
                PatternNode r = patternNode(s[i] == '*'   ? PatternNode::Star
                                            : s[i] == '+' ? PatternNode::Plus
                                                          : PatternNode::Opt);
                r.kids.push_back(std::move(a));
                a = std::move(r);
                repeated = true;
                ++i;
            }
            n.kids.push_back(std::move(a));
        }
        return n;
    }
    PatternNode atom() {
        const char c = s[i++];
        if (c == '{' || c == '}' || c == '\\' || c == '^' || c == '$')
            throw std::logic_error("a pattern outside what the reference reads: " + s);
        if (isRepeat(c)) valid = false;  // nothing to repeat
        if (c == '.') return patternNode(PatternNode::Any);
        if (c == '(') {
            if (i < s.size() && s[i] == '?') throw std::logic_error("a pattern outside what the reference reads: " + s);
            PatternNode n = alternation();
            if (i < s.size() && s[i] == ')') {
                ++i;
            } else {
                valid = false;
            }
            return n;
        }
        if (c == '[') {
            PatternNode n = patternNode(PatternNode::Class);
            n.negated = i < s.size() && s[i] == '^';
            i += n.negated;
            const size_t close = s.find(']', i);
            if (close == i) throw std::logic_error("a pattern outside what the reference reads: " + s);
            if (close == std::string::npos) {
                valid = false;
                i = s.size();
            } else {
                n.set = s.substr(i, close - i);
                i = close + 1;
            }
            return n;
        }
        PatternNode n = patternNode(PatternNode::Char);
        n.c = c;
        return n;
    }
};

bool inClass(const PatternNode& n, char c) {
    for (size_t k = 0; k < n.set.size(); ++k) {
        if (k + 2 < n.set.size() && n.set[k + 1] == '-') {
            if (c >= n.set[k] && c <= n.set[k + 2]) return true;
            k += 2;
        } else if (n.set[k] == c) {
            return true;
        }
    }
    return false;
}

// Where a match of `n` that begins at `from` in `s` may end.
std::set<size_t> matchEnds(const PatternNode& n, const std::string& s, size_t from) {
    std::set<size_t> out;
    auto through = [&](const std::set<size_t>& starts, const PatternNode& k) {
        std::set<size_t> ends;
        for (size_t p : starts) ends.merge(matchEnds(k, s, p));
        return ends;
    };
    switch (n.kind) {
        case PatternNode::Char:
            if (from < s.size() && s[from] == n.c) out.insert(from + 1);
            break;
        case PatternNode::Any:
            if (from < s.size() && s[from] != '\n') out.insert(from + 1);
            break;
        case PatternNode::Class:
            if (from < s.size() && inClass(n, s[from]) != n.negated) out.insert(from + 1);
            break;
        case PatternNode::Seq:
            out = {from};
            for (const PatternNode& k : n.kids) out = through(out, k);
            break;
        case PatternNode::Alt:
            for (const PatternNode& k : n.kids) out.merge(matchEnds(k, s, from));
            break;
        case PatternNode::Opt:
            out = matchEnds(n.kids[0], s, from);
            out.insert(from);
            break;
        case PatternNode::Star:
        case PatternNode::Plus: {
            std::set<size_t> frontier =
                n.kind == PatternNode::Star ? std::set<size_t>{from} : matchEnds(n.kids[0], s, from);
            while (!frontier.empty()) {
                out.insert(frontier.begin(), frontier.end());
                std::set<size_t> next;
                for (size_t p : through(frontier, n.kids[0]))
                    if (!out.count(p)) next.insert(p);
                frontier = std::move(next);
            }
            break;
        }
    }
    return out;
}

// Whether the whole of `s` matches `pattern`, or nothing when the pattern is
// not valid.
std::optional<bool> matchesWhole(const std::string& pattern, const std::string& s) {
    PatternReader r{pattern};
    const PatternNode root = r.alternation();
    if (!r.valid || r.i != pattern.size()) return std::nullopt;  // a ")" that opens nothing
    return matchEnds(root, s, 0).count(s.size()) > 0;
}

void exprVars(const Expr& e, std::set<std::string>& out) {
    if (e.kind == Expr::Var) out.insert(e.var);
    for (const Expr& k : e.kids) exprVars(k, out);
}

void itemVars(const Item& it, std::set<std::string>& out) {
    if (it.isAtom || it.kind == Item::Negated) {
        for (const Term& t : it.atom.args) {
            if (t.kind == Term::Var) out.insert(t.var);
        }
    } else if (it.kind == Item::Plain) {
        out.insert(it.cmp.var);
    } else if (it.kind == Item::Compare || it.kind == Item::Predicate) {
        exprVars(it.lhs, out);
        exprVars(it.rhs, out);
    } else {
        out.insert(it.result);
        if (it.op != "count") exprVars(it.rhs, out);
        for (const Item& i : it.inner) itemVars(i, out);
    }
}

bool allBound(const std::set<std::string>& vars, const Binding& b) {
    return std::all_of(vars.begin(), vars.end(), [&](const std::string& v) { return b.count(v) > 0; });
}

// Where the number that starts at `at` in `s` ends: digits, a fraction, an
// exponent.
size_t numberEnd(const std::string& s, size_t at) {
    auto digit = [&](size_t k) { return k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])); };
    while (digit(at)) ++at;
    if (at < s.size() && s[at] == '.' && digit(at + 1))
        for (++at; digit(at);) ++at;
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
        size_t k = at + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (digit(k))
            for (at = k; digit(at);) ++at;
    }
    return at;
}

// Whether `e` is written as a constant: a quoted string, or a number with
// its minus (-5 whether a negative constant or a minus before 5).
bool writtenAsValue(const Expr& e) {
    if (e.kind == Expr::Const) return true;
    const std::string t = exprText(e);
    if (t.size() < 2 || t[0] != '-' || !std::isdigit(static_cast<unsigned char>(t[1]))) return false;
    return numberEnd(t, 1) == t.size();
}

// Which items bind the variable they set, where several could, as deduce
// settles it: positive atoms bind theirs; then, outside braces, each
// equality of a lone variable with a constant, the first for its variable;
// then, round after round until none binds anything new, the equalities
// whose other side is bound, as written, and the aggregates whose groups are
// bound. For each item: 1 when it binds its left side (a first-form
// comparison its variable, an aggregate its result), 2 its right side, 0
// when it only tests (by value: the kept value is the binder's, 1 or 1.0).
std::vector<int> binders(const std::vector<Item>& items, const std::vector<std::set<std::string>>* groups,
                         std::set<std::string> bound) {
    std::vector<int> binds(items.size(), 0);
    auto isEq = [](const Item& it) { return it.kind == Item::Compare && (it.op == "=" || it.op == "=="); };
    auto lone = [&](const Expr& e) { return e.kind == Expr::Var && !bound.count(e.var); };
    std::vector<char> condition(items.size(), 0);
    for (const Item& it : items)
        if (it.isAtom) itemVars(it, bound);
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        if (it.kind == Item::Plain && !it.isAtom) {
            condition[i] = 1;
            if (it.cmp.isEq() && bound.insert(it.cmp.var).second) binds[i] = 1;
        } else if (groups && isEq(it) && it.lhs.kind == Expr::Var && writtenAsValue(it.rhs)) {
            condition[i] = 1;
            if (bound.insert(it.lhs.var).second) binds[i] = 1;
        } else if (groups && isEq(it) && it.rhs.kind == Expr::Var && writtenAsValue(it.lhs)) {
            condition[i] = 1;
            if (bound.insert(it.rhs.var).second) binds[i] = 2;
        }
    }
    auto allBound = [&](const Expr& e) {
        std::set<std::string> vars;
        exprVars(e, vars);
        return std::includes(bound.begin(), bound.end(), vars.begin(), vars.end());
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& it = items[i];
            if (!isEq(it) || condition[i] || binds[i]) continue;
            if (lone(it.lhs) && allBound(it.rhs)) {
                binds[i] = 1;
                bound.insert(it.lhs.var);
                changed = true;
            } else if (lone(it.rhs) && allBound(it.lhs)) {
                binds[i] = 2;
                bound.insert(it.rhs.var);
                changed = true;
            }
        }
        for (size_t i = 0; groups && i < items.size(); ++i) {
            const Item& it = items[i];
            if (it.kind != Item::Aggregate || binds[i]) continue;
            const std::set<std::string>& g = (*groups)[i];
            if (!std::includes(bound.begin(), bound.end(), g.begin(), g.end())) continue;
            if (bound.insert(it.result).second) {
                binds[i] = 1;
                changed = true;
            }
        }
    }
    return binds;
}

// The relations an item reads, each with whether it reads it negatively
// (through a negated atom or an aggregate).
void itemDeps(const Item& it, bool inAggregate, std::vector<std::pair<std::string, bool>>& out) {
    if (it.isAtom) out.emplace_back(it.atom.rel, inAggregate);
    if (it.kind == Item::Negated) out.emplace_back(it.atom.rel, true);
    for (const Item& i : it.inner) itemDeps(i, true, out);
}

struct FullEvaluator {
    const Program& prog;
    long long budget;
    long long steps = 0;
    Db db;

    void tick() {
        if (++steps > budget) throw BudgetExceeded();
    }

    // Extends `b` by the row matched against `a`; false if it does not match.
    // An atom with fewer arguments than the row has columns matches its prefix.
    static bool match(const Atom& a, const Row& row, Binding& b) {
        for (size_t k = 0; k < a.args.size(); ++k) {
            const Term& t = a.args[k];
            if (t.kind == Term::Const && !(row[k] == t.val)) return false;
            if (t.kind != Term::Var) continue;
            auto [it, fresh] = b.try_emplace(t.var, row[k]);
            if (!fresh && !(it->second == row[k])) return false;
        }
        return true;
    }

    // Calls `fn` with every row of `a`'s relation that may match it under `b`:
    // those that agree with the leading arguments already known (rows sort
    // by their columns in order, so these stand together).
    template <class Fn>
    void candidates(const Atom& a, const Binding& b, Fn fn) {
        const Rel& rel = db.at(a.rel);
        Row key;
        for (const Term& t : a.args) {
            auto found = t.kind == Term::Var ? b.find(t.var) : b.end();
            if (t.kind == Term::Const) {
                key.push_back(t.val);
            } else if (found != b.end()) {
                key.push_back(found->second);
            } else {
                break;
            }
        }
        for (auto it = rel.lower_bound(key); it != rel.end() && std::equal(key.begin(), key.end(), it->begin()); ++it) {
            tick();
            if (!fn(*it)) return;
        }
    }

    enum class Step { NotReady, Fail, Ok };

    // The value of the aggregate `it` for the group bound in `b`, or nothing.
    std::optional<Value> aggregate(const Item& it, const std::set<std::string>& group, const Binding& b) {
        // Every wildcard of a positive atom is a variable of its own.
        std::vector<Item> inner = it.inner;
        int wild = 0;
        for (Item& i : inner) {
            if (!i.isAtom) continue;
            for (Term& t : i.atom.args) {
                if (t.kind == Term::Wild) t = V("_w" + std::to_string(++wild));
            }
        }
        Binding start;
        for (const std::string& v : group) start[v] = b.at(v);
        std::set<Binding> bindings;
        std::set<std::string> outside(group.begin(), group.end());
        solve(inner, nullptr, binders(inner, nullptr, outside), start, std::vector<char>(inner.size(), 0),
              [&](const Binding& x) { bindings.insert(x); });
        if (it.op == "count") return Num(static_cast<long long>(bindings.size()));
        if (it.op == "sum" || it.op == "mean") {
            // Exactly: integers in 128 bits; with a float among the terms,
            // and for a mean, every term in fixed point (2^-60 units), rounded
            // once at the end (a mean after dividing by the count).
            __int128 total = 0, fixed = 0;
            bool anyFloat = false;
            for (const Binding& x : bindings) {
                std::optional<Value> v = evalExpr(it.rhs, x);
                if (!v || v->isStr) return std::nullopt;
                __int128 units = 0;
                if (!v->isFloat) {
                    total += v->num;
                    units = static_cast<__int128>(v->num) << 60;
                } else {
                    anyFloat = true;
                    const double scaled = std::ldexp(v->dbl, 60);
                    if (std::fabs(v->dbl) >= std::ldexp(1.0, 62) || scaled != std::trunc(scaled))
                        throw BudgetExceeded();  // beyond what the fixed point holds: generate another program
                    units = static_cast<__int128>(scaled);
                }
                if (__builtin_add_overflow(fixed, units, &fixed)) throw BudgetExceeded();
            }
            if (it.op == "mean") {
                if (bindings.empty()) return std::nullopt;
                return Flt(roundedQuotient(fixed, bindings.size(), -60));
            }
            if (anyFloat) return Flt(roundedQuotient(fixed, 1, -60));
            if (!fitsInt(total)) return std::nullopt;
            return Num(static_cast<long long>(total));
        }
        std::optional<Value> best;
        for (const Binding& x : bindings) {
            std::optional<Value> v = evalExpr(it.rhs, x);
            if (!v) return std::nullopt;
            if (!best || (it.op == "min" ? *v < *best : *v > *best)) best = v;
        }
        return best;
    }

    // Tries body item `it` under `b`: Ok (with `b` extended where it binds a
    // variable, as `binds` says: binders()), Fail, or NotReady while some of
    // its variables are unbound.
    Step step(const Item& it, const std::set<std::string>* group, int binds, Binding& b) {
        std::set<std::string> vars;
        switch (it.kind) {
            case Item::Plain: {
                auto found = b.find(it.cmp.var);
                if (found == b.end()) {
                    if (binds == 0) return Step::NotReady;
                    b[it.cmp.var] = it.cmp.val;
                    return Step::Ok;
                }
                bool ok = it.cmp.constFirst ? compareValues(it.cmp.val, it.cmp.op, found->second)
                                            : compareValues(found->second, it.cmp.op, it.cmp.val);
                return ok ? Step::Ok : Step::Fail;
            }
            case Item::Negated: {
                itemVars(it, vars);
                if (!allBound(vars, b)) return Step::NotReady;
                bool any = false;
                candidates(it.atom, b, [&](const Row& row) {
                    Binding x = b;
                    any = match(it.atom, row, x);
                    return !any;
                });
                return any ? Step::Fail : Step::Ok;
            }
            case Item::Compare: {
                std::set<std::string> lv, rv;
                exprVars(it.lhs, lv);
                exprVars(it.rhs, rv);
                bool lb = allBound(lv, b), rb = allBound(rv, b);
                if (lb && rb) {
                    std::optional<Value> l = evalExpr(it.lhs, b), r = evalExpr(it.rhs, b);
                    return l && r && compareValues(*l, it.op, *r) ? Step::Ok : Step::Fail;
                }
                if (binds == 0) return Step::NotReady;
                // An assignment: the lone variable on one side once the other is bound.
                const Expr& target = binds == 1 ? it.lhs : it.rhs;
                if (!(binds == 1 ? rb : lb)) return Step::NotReady;
                std::optional<Value> v = evalExpr(binds == 1 ? it.rhs : it.lhs, b);
                if (!v) return Step::Fail;
                b[target.var] = *v;
                return Step::Ok;
            }
            case Item::Predicate: {
                // Neither holds of a number; a pattern that is not valid (and
                // a term that fails) drops the derivation, negated or not.
                itemVars(it, vars);
                if (!allBound(vars, b)) return Step::NotReady;
                std::optional<Value> l = evalExpr(it.lhs, b), r = evalExpr(it.rhs, b);
                if (!l || !r) return Step::Fail;
                bool yes = false;
                if (l->isStr && r->isStr) {
                    if (it.op == "contains") {
                        yes = r->str->find(*l->str) != std::string::npos;
                    } else {
                        std::optional<bool> m = matchesWhole(*l->str, *r->str);
                        if (!m) return Step::Fail;
                        yes = *m;
                    }
                }
                return yes != it.negate ? Step::Ok : Step::Fail;
            }
            case Item::Aggregate: {
                if (!group) throw std::logic_error("aggregates do not nest");
                if (!allBound(*group, b) || (binds == 0 && !b.count(it.result))) return Step::NotReady;
                tick();
                std::optional<Value> v = aggregate(it, *group, b);
                if (!v) return Step::Fail;
                // Bound otherwise, the result is tested as "=" tests.
                auto [pos, fresh] = b.try_emplace(it.result, *v);
                return fresh || compareValues(pos->second, "=", *v) ? Step::Ok : Step::Fail;
            }
        }
        return Step::Fail;
    }

    // Calls `emit` with every extension of `b` that satisfies the items not yet
    // `done`; `groups` holds each aggregate's group variables (null inside an
    // aggregate, which holds none), `binds` which items bind (binders()).
    void solve(const std::vector<Item>& items, const std::vector<std::set<std::string>>* groups,
               const std::vector<int>& binds, const Binding& b, std::vector<char> done,
               const std::function<void(const Binding&)>& emit) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (done[i] || !items[i].isAtom) continue;
            done[i] = 1;
            candidates(items[i].atom, b, [&](const Row& row) {
                Binding x = b;
                if (match(items[i].atom, row, x)) solve(items, groups, binds, x, done, emit);
                return true;
            });
            return;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            if (done[i]) continue;
            Binding x = b;
            Step s = step(items[i], groups ? &(*groups)[i] : nullptr, binds[i], x);
            if (s == Step::NotReady) continue;
            if (s == Step::Ok) {
                done[i] = 1;
                solve(items, groups, binds, x, done, emit);
            }
            return;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            if (!done[i]) throw std::logic_error("item " + itemText(items[i]) + " never has its variables bound");
        }
        emit(b);
    }

    void derive(const Rule& r, Rel& out) {
        // An aggregate's group: its variables that occur in the head or in
        // another item of the body.
        std::vector<std::set<std::string>> groups(r.body.size());
        for (size_t i = 0; i < r.body.size(); ++i) {
            if (r.body[i].kind != Item::Aggregate) continue;
            std::set<std::string> mine, outside;
            for (const Item& in : r.body[i].inner) itemVars(in, mine);
            if (r.body[i].op != "count") exprVars(r.body[i].rhs, mine);
            for (const Term& t : r.head.args) {
                if (t.kind == Term::Var) outside.insert(t.var);
            }
            for (size_t j = 0; j < r.body.size(); ++j) {
                if (j != i) itemVars(r.body[j], outside);
            }
            for (const std::string& v : mine) {
                if (outside.count(v)) groups[i].insert(v);
            }
        }
        solve(r.body, &groups, binders(r.body, &groups, {}), {}, std::vector<char>(r.body.size(), 0),
              [&](const Binding& b) {
                  Row row;
                  for (const Term& t : r.head.args) {
                      if (t.kind == Term::Const) {
                          row.push_back(t.val);
                      } else {
                          auto found = b.find(t.var);
                          if (found == b.end()) throw std::logic_error("unbound head variable in " + r.text);
                          row.push_back(found->second);
                      }
                  }
                  out.insert(std::move(row));
              });
    }

    // Each derived relation's stratum: the most negative dependencies on a
    // chain of dependencies from it through derived relations.
    std::map<std::string, int> strata() const {
        std::map<std::string, int> s;
        for (const Rule& r : prog.rules) {
            if (!r.comment) s[r.head.rel] = 0;
        }
        for (bool changed = true; changed;) {
            changed = false;
            for (const Rule& r : prog.rules) {
                if (r.comment) continue;
                std::vector<std::pair<std::string, bool>> deps;
                for (const Item& it : r.body) itemDeps(it, false, deps);
                for (const auto& [rel, negative] : deps) {
                    auto found = s.find(rel);
                    if (found == s.end()) continue;
                    int need = found->second + (negative ? 1 : 0);
                    if (need <= s[r.head.rel]) continue;
                    if (need > static_cast<int>(prog.rules.size())) {
                        throw std::logic_error("relation " + r.head.rel + " depends on itself negatively");
                    }
                    s[r.head.rel] = need;
                    changed = true;
                }
            }
        }
        return s;
    }

    Db run() {
        for (const Block& blk : prog.blocks) db[blk.name].insert(blk.rows.begin(), blk.rows.end());
        for (const Rule& r : prog.rules) {
            if (r.comment) continue;
            db[r.head.rel];
            std::vector<std::pair<std::string, bool>> deps;
            for (const Item& it : r.body) itemDeps(it, false, deps);
            for (const auto& d : deps) db[d.first];
        }
        const std::map<std::string, int> stratum = strata();
        std::set<int> levels;
        for (const auto& kv : stratum) levels.insert(kv.second);
        for (int level : levels) {
            for (bool changed = true; changed;) {
                changed = false;
                for (const Rule& r : prog.rules) {
                    if (r.comment || stratum.at(r.head.rel) != level) continue;
                    Rel out;
                    derive(r, out);
                    for (const Row& row : out) changed |= db[r.head.rel].insert(row).second;
                }
            }
        }
        return db;
    }
};

Db evaluateFull(const Program& p, long long budget) {
    FullEvaluator ev{p, budget, 0, {}};
    return ev.run();
}

// The expected output file for `p` given the final database.
std::string formatOutput(const Program& p, const Db& db) {
    std::string s;
    for (const Rule& r : p.rules) s += r.text + "\n";
    s += "\n";
    auto writeRel = [&](const std::string& header, const Rel& rel) {
        s += header + "\n";
        for (const Row& row : rel) {
            for (size_t i = 0; i < row.size(); ++i) s += (i ? "," : "") + valueText(row[i]);
            s += "\n";
        }
        s += "\n";
    };
    std::set<std::string> done;
    for (const Block& b : p.blocks) {
        std::string header = b.name + "(";
        for (size_t i = 0; i < b.cols.size(); ++i) header += (i ? "," : "") + b.cols[i];
        writeRel(header + ")", db.at(b.name));
        done.insert(b.name);
    }
    for (const Rule& r : p.rules) {
        if (r.comment || !done.insert(r.head.rel).second) continue;
        std::string header = r.head.rel + "(";
        for (size_t i = 0; i < r.head.args.size(); ++i) {
            const Term& t = r.head.args[i];
            header += (i ? "," : "") + (t.kind == Term::Var ? t.var : std::string("_"));
        }
        writeRel(header + ")", db.at(r.head.rel));
    }
    return s;
}

// ---------------------------------------------------------------------------
// Random program generation
// ---------------------------------------------------------------------------

struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}
    int uni(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v.at(uni(0, static_cast<int>(v.size()) - 1));
    }
    template <class T>
    void shuffle(std::vector<T>& v) {
        std::shuffle(v.begin(), v.end(), rng);
    }
};

const std::vector<std::string> kStrings = {"", "a", "b", "ab", "ba", "abc", "z", "zz"};
const std::vector<std::string> kVarNames = {"X", "Y", "Z", "W", "A1", "Bq", "N"};
const std::vector<std::string> kEqOps = {"=", "=="};
const std::vector<std::string> kOrderOps = {"<", "<=", ">", ">="};

// Column kinds: 0 numbers, 1 strings, 2 both.
Value randomValue(Gen& g, int kind) {
    if (kind == 2) kind = g.uni(0, 1);
    if (kind == 1) return Str(g.pick(kStrings));
    if (g.chance(0.04)) return Num(g.pick(std::vector<long long>{INT64_MIN, INT64_MAX, INT32_MIN, INT32_MAX, 100}));
    return Num(g.uni(-2, 4));
}

// A number as it may appear in a data line: 7, 007, +7, +07, -0, -03, ...
std::string numberText(Gen& g, long long n) {
    std::string s = std::to_string(n);
    std::string mag = n < 0 ? s.substr(1) : s;
    std::string sign = n < 0 ? "-" : "";
    switch (g.uni(0, 9)) {
        case 0: return sign + "0" + mag;
        case 1: return sign + "00" + mag;
        case 2: return n >= 0 ? "+" + s : s;
        case 3: return n >= 0 ? "+0" + s : s;
        case 4: return n == 0 ? "-0" : s;
        default: return s;
    }
}

std::string rowText(Gen& g, const Row& row) {
    std::string s;
    for (size_t i = 0; i < row.size(); ++i) {
        if (i) s += ",";
        if (row[i].isFloat) {
            // A float as written, or with a zero after its fraction.
            const std::string text = valueText(row[i]);
            s += text.find('e') == std::string::npos && g.chance(0.3) ? text + "0" : text;
        } else {
            s += row[i].isStr ? valueText(row[i]) : numberText(g, row[i].num);
        }
    }
    return s;
}

void addRow(Gen& g, Block& b, Row row) {
    b.lines.push_back(rowText(g, row));
    b.rows.push_back(std::move(row));
}

// Writes each row as a data line, occasionally repeating one (possibly in a
// different spelling), and shuffles the lines.
void finishBlock(Gen& g, Block& b) {
    size_t n = b.rows.size();
    for (size_t i = 0; i < n; ++i) {
        if (g.chance(0.1)) addRow(g, b, b.rows[i]);
    }
    std::vector<size_t> perm(b.rows.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    g.shuffle(perm);
    Block out{b.name, b.cols, {}, {}};
    for (size_t i : perm) {
        out.rows.push_back(b.rows[i]);
        out.lines.push_back(b.lines[i]);
    }
    b = std::move(out);
}

struct RelInfo {
    std::string name;
    int arity;
    std::vector<int> kinds;
};

// A random rule for `head` whose body atoms draw on `rels` (and on `head`
// itself, sometimes, when `recursive` is set).
Rule randomRule(Gen& g, const RelInfo& head, const std::vector<RelInfo>& rels, bool recursive) {
    std::vector<std::string> pool = kVarNames;
    g.shuffle(pool);
    pool.resize(g.uni(3, 5));
    // The kind of column each variable was first put in; joins and comparisons
    // mostly stick to it so that rules do not come out empty all the time.
    std::map<std::string, int> kindOf;
    auto constFor = [&](const std::string& v) {
        auto it = kindOf.find(v);
        return randomValue(g, it != kindOf.end() && g.chance(0.85) ? it->second : 2);
    };

    std::vector<Item> body;
    std::set<std::string> atomVars, eqVars;
    int nAtoms = g.chance(0.08) ? 0 : g.pick(std::vector<int>{1, 1, 2, 2, 2, 3});
    for (int a = 0; a < nAtoms; ++a) {
        const RelInfo& r = recursive && g.chance(0.3) ? head : g.pick(rels);
        int k = g.chance(0.25) ? g.uni(1, r.arity) : r.arity;
        std::vector<Term> args;
        for (int i = 0; i < k; ++i) {
            int x = g.uni(0, 99);
            if (x < 10) {
                args.push_back(W());
            } else if (x < 18) {
                args.push_back(C(randomValue(g, r.kinds[i])));
            } else {
                // Mostly: join with a variable of an earlier atom, or a fresh one;
                // sometimes repeat a variable within the atom.
                std::vector<std::string> inAtom, earlier, fresh;
                for (const Term& t : args) {
                    if (t.kind == Term::Var) inAtom.push_back(t.var);
                }
                for (const std::string& v : pool) {
                    auto it = kindOf.find(v);
                    if (it == kindOf.end()) {
                        fresh.push_back(v);
                    } else if ((it->second == 2 || r.kinds[i] == 2 || it->second == r.kinds[i] || g.chance(0.1)) &&
                               std::find(inAtom.begin(), inAtom.end(), v) == inAtom.end()) {
                        earlier.push_back(v);
                    }
                }
                int y = g.uni(0, 99);
                std::string v = !inAtom.empty() && y < 8     ? g.pick(inAtom)
                                : !earlier.empty() && y < 50 ? g.pick(earlier)
                                : !fresh.empty()             ? fresh.front()
                                                             : g.pick(pool);
                kindOf.try_emplace(v, r.kinds[i]);
                atomVars.insert(v);
                args.push_back(V(v));
            }
        }
        body.push_back(At(r.name, std::move(args)));
    }
    int nEq = nAtoms == 0 ? g.uni(1, 2) : (g.chance(0.3) ? 1 : 0);
    for (int e = 0; e < nEq; ++e) {
        std::vector<std::string> av(atomVars.begin(), atomVars.end());
        std::string v = !av.empty() && g.chance(0.4) ? g.pick(av) : g.pick(pool);
        body.push_back(Cm(v, g.pick(kEqOps), constFor(v), g.chance(0.3)));
        kindOf.try_emplace(v, body.back().cmp.val.isStr ? 1 : 0);
        if (!atomVars.count(v)) eqVars.insert(v);
    }
    std::vector<std::string> avail(atomVars.begin(), atomVars.end());
    avail.insert(avail.end(), eqVars.begin(), eqVars.end());
    int nCmp = g.pick(std::vector<int>{0, 0, 0, 1, 1, 2});
    for (int c = 0; c < nCmp && !avail.empty(); ++c) {
        const std::string& v = g.pick(avail);
        const std::string& op = g.chance(0.85) ? g.pick(kOrderOps) : g.pick(kEqOps);
        body.push_back(Cm(v, op, constFor(v), g.chance(0.4)));
    }
    std::vector<Term> headArgs;
    for (int i = 0; i < head.arity; ++i) {
        if (!avail.empty() && g.chance(0.85)) {
            headArgs.push_back(V(g.pick(avail)));
        } else {
            headArgs.push_back(C(randomValue(g, head.kinds[i])));
        }
    }
    // A variable bound only by an equality has to show up somewhere else too.
    for (const std::string& v : eqVars) {
        int uses = 0;
        for (const Item& it : body) uses += !it.isAtom && it.cmp.var == v;
        for (const Term& t : headArgs) uses += t.kind == Term::Var && t.var == v;
        if (uses < 2) body.push_back(Cm(v, g.pick(kOrderOps), constFor(v), g.chance(0.4)));
    }
    g.shuffle(body);
    return makeRule(Atom{head.name, std::move(headArgs)}, std::move(body));
}

// Transitive closure of `edge` into `tc`: left-linear (shape 0), right-linear
// (1) or doubling (2). With `start`, the linear shapes only follow paths from
// (shape 0) or to (shape 1) the nodes in that relation.
std::vector<Rule> closureRules(Gen& g, const std::string& tc, const std::string& edge, int shape,
                               const std::string& start = "") {
    std::vector<std::string> n = kVarNames;
    g.shuffle(n);
    const std::string &X = n[0], &Y = n[1], &Z = n[2];
    std::vector<Rule> rules;
    std::vector<Item> base = {At(edge, {V(X), V(Y)})};
    if (!start.empty()) base.insert(base.begin() + g.uni(0, 1), At(start, {V(shape == 0 ? X : Y)}));
    rules.push_back(makeRule(Atom{tc, {V(X), V(Y)}}, std::move(base)));
    std::vector<Item> body;
    switch (shape) {
        case 0: body = {At(tc, {V(X), V(Y)}), At(edge, {V(Y), V(Z)})}; break;
        case 1: body = {At(edge, {V(X), V(Y)}), At(tc, {V(Y), V(Z)})}; break;
        default: body = {At(tc, {V(X), V(Y)}), At(tc, {V(Y), V(Z)})}; break;
    }
    if (g.chance(0.5)) std::swap(body[0], body[1]);
    rules.push_back(makeRule(Atom{tc, {V(X), V(Z)}}, std::move(body)));
    if (g.chance(0.5)) std::swap(rules[0], rules[1]);
    return rules;
}

Program smallProgram(Gen& g) {
    std::vector<std::string> names = {"p", "q", "r", "s", "edge", "path", "reach", "big", "pair"};
    g.shuffle(names);
    int nRel = g.uni(2, 5);
    int nLoaded = g.uni(1, std::min(3, nRel));
    std::vector<RelInfo> rels;
    for (int i = 0; i < nRel; ++i) {
        RelInfo r{names[i], g.uni(1, 3), {}};
        if ((i == 0 || i == nLoaded) && g.chance(0.6)) r.arity = 2;
        for (int c = 0; c < r.arity; ++c) {
            r.kinds.push_back(i < nLoaded ? g.pick(std::vector<int>{0, 0, 1, 2}) : 2);
        }
        rels.push_back(r);
    }

    Program p;
    p.trailingBlankLine = g.chance(0.2);
    const std::vector<std::string> colNames = {"a", "b", "c", "src", "dst", "v", "w"};
    for (int i = 0; i < nLoaded; ++i) {
        Block b{rels[i].name, {}, {}, {}};
        std::vector<std::string> cols = colNames;
        g.shuffle(cols);
        b.cols.assign(cols.begin(), cols.begin() + rels[i].arity);
        int m = g.chance(0.05) ? 0 : g.uni(3, 15);
        for (int j = 0; j < m; ++j) {
            Row row;
            for (int c = 0; c < rels[i].arity; ++c) row.push_back(randomValue(g, rels[i].kinds[c]));
            addRow(g, b, std::move(row));
        }
        finishBlock(g, b);
        p.blocks.push_back(std::move(b));
    }

    // Every created relation is the head of at least one rule.
    std::vector<const RelInfo*> heads;
    for (int i = nLoaded; i < nRel; ++i) heads.push_back(&rels[i]);
    int nRules = g.uni(std::max<int>(2, heads.size()), 6);
    while (static_cast<int>(heads.size()) < nRules) heads.push_back(&g.pick(rels));
    g.shuffle(heads);
    // The first rule for a created relation only reads loaded relations, so
    // that recursive rules have something to start from.
    std::vector<RelInfo> loaded(rels.begin(), rels.begin() + nLoaded);
    std::set<std::string> started;
    for (const RelInfo* h : heads) {
        bool base = h - rels.data() >= nLoaded && started.insert(h->name).second;
        p.rules.push_back(base ? randomRule(g, *h, loaded, false) : randomRule(g, *h, rels, true));
    }

    if (g.chance(0.35)) {
        std::vector<const RelInfo*> binary, createdBinary;
        for (int i = 0; i < nRel; ++i) {
            if (rels[i].arity != 2) continue;
            binary.push_back(&rels[i]);
            if (i >= nLoaded) createdBinary.push_back(&rels[i]);
        }
        if (!createdBinary.empty()) {
            const RelInfo* tc = g.pick(createdBinary);
            const RelInfo* edge = g.pick(binary);
            for (Rule& r : closureRules(g, tc->name, edge->name, g.uni(0, 2))) {
                p.rules.insert(p.rules.begin() + g.uni(0, static_cast<int>(p.rules.size())), std::move(r));
            }
        }
    }
    return p;
}

// A long graph with deep recursion through it: reachability, odd/even path
// lengths (mutual recursion), transitive closure, and a few filters on top.
Program mediumProgram(Gen& g) {
    bool withClosure = g.chance(0.5);
    int closureShape = g.uni(0, 2);
    // The full closure of a chain is quadratic in its length (and the doubling
    // rule does cubic work), so a long chain only gets the closure from or to a
    // few start nodes.
    bool fullClosure = withClosure && (closureShape == 2 || g.chance(0.25));
    int n = !fullClosure ? g.uni(200, 400) : closureShape == 2 ? g.uni(40, 60) : g.uni(100, 150);
    int nodeKind = g.uni(0, 2);
    auto node = [&](int i) {
        if (nodeKind == 0 || (nodeKind == 2 && i % 3 != 1)) return Num(i * 7 - 1000);
        std::string s = "n";
        int x = i;
        do {
            s += static_cast<char>('a' + x % 26);
            x /= 26;
        } while (x);
        return Str(s);
    };

    Block edge{"edge", {"src", "dst"}, {}, {}};
    for (int i = 0; i + 1 < n; ++i) addRow(g, edge, {node(i), node(i + 1)});
    for (int e = 0; e < n / 10; ++e) {
        int i = g.uni(0, n - 3);
        addRow(g, edge, {node(i), node(std::min(n - 1, i + g.uni(2, 6)))});
    }
    for (int e = 0; e < 2; ++e) {
        int i = g.uni(0, n - 1);
        addRow(g, edge, {node(i), node(i)});
    }
    if (!fullClosure && g.chance(0.5)) addRow(g, edge, {node(n - 1), node(0)});
    finishBlock(g, edge);

    const std::vector<Value> tags = {Str("red"), Str("blue"), Str("green"), Num(1), Num(2), Num(3)};
    Block label{"label", {"node", "tag"}, {}, {}};
    for (int e = 0; e < n / 3; ++e) addRow(g, label, {node(g.uni(0, n - 1)), g.pick(tags)});
    finishBlock(g, label);

    Program p;
    p.blocks = {edge, label};
    if (withClosure && !fullClosure) {
        Block start{"start", {"node"}, {}, {}};
        for (int e = g.uni(2, 12); e > 0; --e) addRow(g, start, {node(g.uni(0, n - 1))});
        finishBlock(g, start);
        p.blocks.push_back(std::move(start));
    }
    g.shuffle(p.blocks);
    p.trailingBlankLine = g.chance(0.2);

    std::vector<std::string> vn = kVarNames;
    g.shuffle(vn);
    const std::string &X = vn[0], &Y = vn[1], &T = vn[2];
    auto ordered = [&](std::vector<Item> body) {
        g.shuffle(body);
        return body;
    };
    Value start = node(g.uni(0, 5));
    std::vector<Rule>& rs = p.rules;
    rs.push_back(makeRule(Atom{"reach", {V(X)}}, {Cm(X, g.pick(kEqOps), start, g.chance(0.5))}));
    rs.push_back(makeRule(Atom{"reach", {V(Y)}}, ordered({At("reach", {V(X)}), At("edge", {V(X), V(Y)})})));
    if (withClosure) {
        for (Rule& r : closureRules(g, "tc", "edge", closureShape, fullClosure ? "" : "start")) {
            rs.push_back(std::move(r));
        }
        if (g.chance(0.5)) rs.push_back(makeRule(Atom{"src", {V(X)}}, {At("tc", {V(X)})}));
    }
    bool oddEven = g.chance(0.6);
    if (oddEven) {
        rs.push_back(makeRule(Atom{"odd", {V(Y)}}, {At("edge", {C(start), V(Y)})}));
        rs.push_back(makeRule(Atom{"even", {V(Y)}}, ordered({At("odd", {V(X)}), At("edge", {V(X), V(Y)})})));
        rs.push_back(makeRule(Atom{"odd", {V(Y)}}, ordered({At("even", {V(X)}), At("edge", {V(X), V(Y)})})));
    }
    if (g.chance(0.6)) {
        rs.push_back(
            makeRule(Atom{"far", {V(X)}},
                     ordered({At("reach", {V(X)}), Cm(X, g.pick(kOrderOps), node(g.uni(0, n - 1)), g.chance(0.5))})));
    }
    if (g.chance(0.6)) {
        Value bound = g.chance(0.5) ? Str("m") : Num(2);
        rs.push_back(makeRule(Atom{"tagged", {V(X), V(T)}}, ordered({At("label", {V(X), V(T)}), At("reach", {V(X)}),
                                                                     Cm(T, g.pick(kOrderOps), bound, g.chance(0.5))})));
    }
    if (g.chance(0.5)) {
        rs.push_back(makeRule(Atom{"seen", {V(X), C(Num(1))}}, {At("label", {V(X), W()})}));
        if (oddEven) rs.push_back(makeRule(Atom{"seen", {V(X), C(Str("odd"))}}, {At("odd", {V(X)})}));
    }
    if (g.chance(0.4)) rs.push_back(makeRule(Atom{"loop", {V(X)}}, {At("edge", {V(X), V(X)})}));
    if (g.chance(0.4)) {
        rs.push_back(
            makeRule(Atom{"into", {V(X), V(Y)}},
                     ordered({At("edge", {V(X), V(Y)}), Cm(Y, g.pick(kEqOps), node(g.uni(1, n - 1)), g.chance(0.5))})));
    }
    if (g.chance(0.3)) {
        rs.push_back(makeRule(Atom{"label", {V(X), C(Str("reached"))}},
                              ordered({At("reach", {V(X)}), At("edge", {V(X), W()})})));
    }
    g.shuffle(rs);
    return p;
}

// ---------------------------------------------------------------------------
// Random programs in the full language
// ---------------------------------------------------------------------------

const std::vector<std::string> kAllOps = {"<", "<=", "=", "==", ">=", ">", "!="};

// Strings of the full language: what the string functions make of each
// other and of numbers ('ab' from cat('a','b'), 'AB' from upper, '2.5' and
// '-2' from to_string), so that built strings meet loaded ones; 'aZ' and '@`'
// for the ends of the letters, which lower and upper change and the bytes
// next to them, which they do not.
const std::vector<std::string> kFullStrings = {"",   "a",  "b",  "ab", "ba", "abc", "z", "zz",
                                               "AB", "Ab", "aZ", "@`", "1",  "2.5", "-2"};

// Constant patterns: valid, and read alike by RE2 and ECMAScript.
const std::vector<std::string> kPatterns = {
    "a.*", ".*b",   "[ab]+", "a|b|zz",   "(a|ab)(c|bc)?", "z*",      ".",    "",   "[a-c]*b?",
    "A.*", "[^a]*", "(ab)*", "-?[0-9]+", ".*[A-Z].*",     "[0-9.]+", "a+?b", "..?"};
// Pieces of computed patterns, joined with built or loaded strings (which
// hold no ")" or "]"): "(" and "[" make patterns that are not valid, and so
// does "+" where it stands first.
const std::vector<std::string> kPatternPieces = {".*", "[ab]", "(a|b)", "z*", "a", "", "(", "[", "+"};

// Numbers mostly small (so joins and comparisons hit), sometimes large enough
// to overflow when multiplied or added, or at the ends of the range.
Value fullValue(Gen& g, int kind) {
    if (kind == 2) kind = g.chance(0.7) ? 0 : 1;
    if (kind == 1) return Str(g.pick(kFullStrings));
    if (g.chance(0.1)) {
        return Num(g.pick(
            std::vector<long long>{INT64_MIN, INT64_MAX, INT64_MAX - 1, 4294967296, 3037000500, -3037000500, 100000}));
    }
    // Floats, some equal to integers of the column.
    if (g.chance(0.12)) return Flt(g.pick(std::vector<double>{0.5, 1.0, 2.0, 2.5, -1.5, 0.1, 1e10}));
    return Num(g.uni(-2, 5));
}

// Builds the body of one rule: tracks which variables are bound, and of what
// kind of column they came from (0 numbers, 1 strings, 2 either).
struct BodyGen {
    Gen& g;
    std::vector<Item> body;
    std::vector<std::string> bound;  // in the order they were bound
    std::map<std::string, int> kind;
    std::vector<std::string> results;  // bound by assignments and aggregates
    int fresh = 0;
    int locals = 0;

    std::string freshVar() {
        static const std::vector<std::string> names = {"X", "Y", "Z", "W", "U", "V", "A1", "Bq", "K", "M", "N", "T"};
        if (fresh < static_cast<int>(names.size())) return names[fresh++];
        return "Q" + std::to_string(fresh++);
    }
    std::string localVar() { return "L" + std::to_string(++locals); }

    void bind(const std::string& v, int k) {
        if (kind.try_emplace(v, k).second) bound.push_back(v);
    }

    // A bound variable, preferably of kind `k` (numbers for arithmetic).
    std::string boundVar(int k) {
        std::vector<std::string> match;
        for (const std::string& v : bound) {
            if (kind[v] == k || kind[v] == 2) match.push_back(v);
        }
        return !match.empty() && g.chance(0.85) ? g.pick(match) : g.pick(bound);
    }

    Term atomArg(int colKind, std::vector<std::string>& inAtom) {
        int x = g.uni(0, 99);
        if (x < 10) return W();
        if (x < 18) return C(fullValue(g, colKind));
        std::vector<std::string> earlier;
        for (const std::string& v : bound) {
            if (std::find(inAtom.begin(), inAtom.end(), v) == inAtom.end() &&
                (kind[v] == 2 || colKind == 2 || kind[v] == colKind || g.chance(0.1))) {
                earlier.push_back(v);
            }
        }
        std::string v = !earlier.empty() && g.chance(0.45) ? g.pick(earlier) : freshVar();
        inAtom.push_back(v);
        bind(v, colKind);
        return V(v);
    }

    void positive(const RelInfo& r) {
        std::vector<Term> args;
        std::vector<std::string> inAtom;
        for (int i = 0; i < r.arity; ++i) args.push_back(atomArg(r.kinds[i], inAtom));
        body.push_back(At(r.name, std::move(args)));
    }

    // An arithmetic term over bound variables and constants: zeros for
    // division by zero, large constants for overflow, now and then a variable
    // that may hold a string.
    Expr expr(int depth) {
        if (depth == 0 || g.chance(0.35)) {
            if (!bound.empty() && g.chance(0.6)) return EV(g.chance(0.85) ? boundVar(0) : g.pick(bound));
            if (g.chance(0.15))
                return EC(Num(g.pick(std::vector<long long>{4294967296, 100000, 3037000500, INT64_MAX, 0})));
            if (g.chance(0.08)) return EC(Flt(g.pick(std::vector<double>{0.5, 1.5, 2.0, 0.0})));
            return EC(Num(g.uni(-3, 9)));
        }
        if (g.chance(0.12)) return EMinus(expr(depth - 1));
        if (g.chance(0.1)) {
            const std::string f =
                g.pick(std::vector<std::string>{"abs", "min", "max", "band", "bor", "bxor", "strlen", "strlen"});
            if (f == "strlen") return ECall(f, {strExpr(depth - 1)});
            std::vector<Expr> args = {expr(depth - 1)};
            if (f != "abs") args.push_back(expr(depth - 1));
            if ((f == "min" || f == "max") && g.chance(0.3)) args.push_back(expr(depth - 1));
            return ECall(f, std::move(args));
        }
        Expr e =
            EB(expr(depth - 1), g.pick(std::vector<char>{'+', '+', '-', '-', '*', '*', '/', '%'}), expr(depth - 1));
        e.paren = g.chance(0.1);
        return e;
    }

    // A term that mostly gives a string: string variables and constants, the
    // string functions over them, to_string of a number; now and then a
    // number where a string belongs (the call fails), an index past the end,
    // negative or a float.
    Expr strExpr(int depth) {
        if (depth == 0 || g.chance(0.3)) {
            if (!bound.empty() && g.chance(0.6)) return EV(g.chance(0.85) ? boundVar(1) : g.pick(bound));
            return EC(Str(g.pick(kFullStrings)));
        }
        auto index = [&] {
            const int x = g.uni(0, 99);
            if (x < 70) return EC(Num(g.uni(-1, 3)));
            if (x < 80) return EC(Flt(1.0));
            if (x < 90) return EB(ECall("strlen", {strExpr(depth - 1)}), '-', EC(Num(1)));
            return expr(depth - 1);
        };
        switch (g.uni(0, 9)) {
            case 0:
            case 1:
            case 2: {
                std::vector<Expr> args = {strExpr(depth - 1), strExpr(depth - 1)};
                if (g.chance(0.25)) args.push_back(strExpr(depth - 1));
                return ECall("cat", std::move(args));
            }
            case 3:
            case 4: {
                Expr s = strExpr(depth - 1);
                Expr from = index();
                return ECall("substr", {std::move(s), std::move(from), index()});
            }
            case 5: return ECall("lower", {strExpr(depth - 1)});
            case 6: return ECall("upper", {strExpr(depth - 1)});
            case 7:
            case 8: {
                // Floats too, whole ones among them ('3.0').
                const int x = g.uni(0, 3);
                if (x == 0) return ECall("to_string", {strExpr(depth - 1)});
                if (x == 1 && !bound.empty()) {
                    Expr scaled = EB(EV(boundVar(0)), g.chance(0.5) ? '*' : '/', EC(Flt(g.chance(0.5) ? 1.0 : 2.0)));
                    return ECall("to_string", {std::move(scaled)});
                }
                return ECall("to_string", {expr(depth - 1)});
            }
            default: {
                const char* f = g.chance(0.5) ? "min" : "max";
                return ECall(f, {strExpr(depth - 1), strExpr(depth - 1)});
            }
        }
    }

    // The pattern of a match: mostly a constant one, else a string variable,
    // a string joined with a piece of pattern, or now and then a number.
    Expr pattern() {
        const int x = g.uni(0, 99);
        if (x < 55 || bound.empty()) return EC(Str(g.pick(kPatterns)));
        if (x < 65) return EV(boundVar(1));
        if (x < 95) {
            Expr piece = EC(Str(g.pick(kPatternPieces))), s = strExpr(g.uni(0, 2));
            return g.chance(0.5) ? ECall("cat", {std::move(piece), std::move(s)})
                                 : ECall("cat", {std::move(s), std::move(piece)});
        }
        return EC(Num(g.uni(0, 2)));
    }

    // contains(Sub,S) or match(Pattern,S), negated now and then, over a bound
    // variable or a term of strings.
    void predicate() {
        Expr subject = g.chance(0.6) ? EV(boundVar(1)) : strExpr(g.uni(1, 2));
        const bool match = g.chance(0.5);
        Expr first = match ? pattern() : g.chance(0.6) ? EC(Str(g.pick(kFullStrings))) : strExpr(g.uni(0, 2));
        const bool negate = g.chance(0.35);
        body.push_back(Pr(match ? "match" : "contains", std::move(first), std::move(subject), negate));
        body.back().spaced = g.chance(0.15);
    }

    // A variable or a constant, a minus before a constant included (read as
    // one negative number): no arithmetic that could fail.
    static bool plainTerm(const Expr& e) {
        if (e.kind == Expr::Minus) return e.kids[0].kind != Expr::Var && plainTerm(e.kids[0]);
        return e.kind == Expr::Var || e.kind == Expr::Const;
    }

    // `V=term` (or mirrored): a new variable bound by arithmetic, a copy of a
    // variable, or a constant.
    void assignment() {
        std::string v = freshVar();
        Expr e;
        int k = 0;
        int x = g.uni(0, 99);
        if (x < 10 && !bound.empty()) {
            std::string src = g.pick(bound);
            e = EV(src);
            k = kind[src];
        } else if (x < 16) {
            e = EC(fullValue(g, 2));
            k = e.val.isStr ? 1 : 0;
        } else if (x < 45) {
            e = strExpr(g.uni(1, 3));
            k = 1;
        } else {
            e = expr(g.uni(1, 3));
        }
        const bool plainValue = plainTerm(e);
        std::string op = g.chance(0.7) ? "=" : "==";
        body.push_back(g.chance(0.2) ? Cp(std::move(e), op, EV(v)) : Cp(EV(v), op, std::move(e)));
        bind(v, k);
        results.push_back(v);
        // A copy or a constant that nothing reads is refused (it sets a
        // variable for nothing): one comparison reads it.
        if (plainValue) body.push_back(Cp(EV(v), g.pick(kAllOps), EC(fullValue(g, 2))));
    }

    // A comparison between bound variables, expressions and constants.
    void comparison() {
        const std::string& op = g.pick(kAllOps);
        Expr l, r;
        switch (g.uni(0, 4)) {
            case 0: l = EV(g.pick(bound)), r = EV(g.pick(bound)); break;
            case 1: l = EV(boundVar(0)), r = expr(g.uni(1, 2)); break;
            case 2: l = expr(g.uni(1, 2)), r = expr(g.uni(1, 2)); break;
            case 3:
                l = strExpr(g.uni(1, 2));
                r = g.chance(0.5) ? EV(boundVar(1)) : g.chance(0.5) ? strExpr(g.uni(1, 2)) : EC(fullValue(g, 1));
                break;
            default: {
                std::string v = g.pick(bound);
                l = EV(v), r = EC(fullValue(g, kind[v]));
                break;
            }
        }
        if (g.chance(0.3)) std::swap(l, r);
        body.push_back(Cp(std::move(l), op, std::move(r)));
        body.back().spaced = g.chance(0.15);
    }

    // Mostly a bound variable in column `joined`, so that the atom does not
    // simply test for an empty relation.
    void negated(const RelInfo& r) {
        std::vector<Term> args;
        int joined = g.chance(0.9) ? g.uni(0, r.arity - 1) : -1;
        for (int i = 0; i < r.arity; ++i) {
            int x = i == joined ? 99 : g.uni(0, 99);
            if (x < 30 || bound.empty()) {
                args.push_back(W());
            } else if (x < 40) {
                args.push_back(C(fullValue(g, r.kinds[i])));
            } else {
                args.push_back(V(boundVar(r.kinds[i] == 1 ? 1 : 0)));
            }
        }
        body.push_back(Ng(r.name, std::move(args)));
    }

    // An aggregate over `r`, grouped by up to one bound variable, with now and
    // then a second item in its braces (a comparison, an assignment, a
    // negated atom over `neg` or a string predicate).
    void aggregate(const RelInfo& r, const std::vector<RelInfo>& neg) {
        std::vector<std::string> mine;
        std::vector<Term> args;
        std::map<std::string, int> localKind;
        int groupCol = !bound.empty() && g.chance(0.7) ? g.uni(0, r.arity - 1) : -1;
        for (int i = 0; i < r.arity; ++i) {
            if (i == groupCol) {
                args.push_back(V(boundVar(r.kinds[i] == 1 ? 1 : 0)));
            } else if (g.chance(0.2)) {
                args.push_back(g.chance(0.7) ? W() : C(fullValue(g, r.kinds[i])));
            } else {
                std::string v = localVar();
                mine.push_back(v);
                localKind[v] = r.kinds[i];
                args.push_back(V(v));
            }
        }
        // Now and then a short atom, which binds only the columns it names:
        // rows that differ in the others are one binding.
        if (r.arity > 1 && groupCol < r.arity - 1 && g.chance(0.4)) {
            const int keep = g.uni(std::max(groupCol + 1, 1), r.arity - 1);
            for (int i = keep; i < r.arity; ++i)
                if (args[i].kind == Term::Var) std::erase(mine, args[i].var);
            args.resize(keep);
        }
        std::vector<Item> inner = {At(r.name, std::move(args))};
        if (!mine.empty() && g.chance(0.35)) {
            int x = g.uni(0, 3);
            const std::string& v = g.pick(mine);
            if (x == 0) {
                inner.push_back(
                    Cp(EV(v), g.pick(kAllOps), g.chance(0.5) ? EC(fullValue(g, localKind[v])) : EV(g.pick(mine))));
            } else if (x == 1) {
                std::string w = localVar();
                inner.push_back(
                    Cp(EV(w), "=", EB(EV(v), g.pick(std::vector<char>{'+', '*', '-'}), EC(Num(g.uni(-2, 3))))));
                mine.push_back(w);
                localKind[w] = 0;
            } else if (x == 2) {
                const RelInfo& n = g.pick(neg);
                std::vector<Term> nargs;
                for (int i = 0; i < n.arity; ++i) nargs.push_back(g.chance(0.6) ? V(g.pick(mine)) : W());
                inner.push_back(Ng(n.name, std::move(nargs)));
            } else {
                const bool match = g.chance(0.5), negate = g.chance(0.3);
                Expr first = EC(Str(g.pick(match ? kPatterns : kFullStrings)));
                inner.push_back(Pr(match ? "match" : "contains", std::move(first), EV(v), negate));
            }
            if (g.chance(0.5)) std::swap(inner[0], inner[1]);
        }
        std::string fn = g.pick(std::vector<std::string>{"count", "count", "sum", "mean", "min", "max"});
        Expr term;
        if (fn != "count") {
            if (mine.empty()) {
                term = EC(Num(g.uni(1, 3)));
            } else {
                std::string v = g.pick(mine);
                const int x = g.uni(0, 9);
                if (x < 6) {
                    term = EV(v);
                } else if (x < 8) {
                    term = EB(EV(v), g.pick(std::vector<char>{'*', '+'}), EC(Num(g.uni(2, 3))));
                } else if (fn == "min" || fn == "max") {
                    // A string built from each binding.
                    const std::vector<Expr> built = {ECall("cat", {EV(v), EC(Str(g.pick(kFullStrings)))}),
                                                     ECall("upper", {EV(v)}), ECall("to_string", {EV(v)}),
                                                     ECall("substr", {EV(v), EC(Num(0)), EC(Num(1))})};
                    term = g.pick(built);
                } else {
                    term = ECall("strlen", {EV(v)});
                }
            }
        }
        std::string result = freshVar();
        body.push_back(Ag(result, fn, std::move(term), std::move(inner)));
        body.back().spaced = g.chance(0.15);
        bind(result, fn == "count" || fn == "sum" || fn == "mean" ? 0 : 2);
        results.push_back(result);
    }
};

struct FullShape {
    std::vector<RelInfo> loaded;
    std::vector<RelInfo> derived;
};

// A rule for derived relation number `d`. It reads loaded relations and the
// derived ones before `d` in any way, and `d` itself (when `recursive`) only
// positively, so every program is stratified. `chain` makes it negate or
// aggregate over relation `d - 1`, so that strata pile up.
Rule fullRule(Gen& g, const FullShape& s, size_t d, bool recursive, bool chain) {
    const RelInfo& head = s.derived[d];
    std::vector<RelInfo> lower = s.loaded;
    lower.insert(lower.end(), s.derived.begin(), s.derived.begin() + d);
    BodyGen b{g, {}, {}, {}, {}, 0, 0};
    int nAtoms = g.chance(0.06) ? 0 : g.pick(std::vector<int>{1, 1, 2, 2, 3});
    for (int a = 0; a < nAtoms; ++a) b.positive(recursive && a == 0 ? head : g.pick(lower));
    if (nAtoms > 0 && b.bound.empty()) b.assignment();
    if (nAtoms == 0) {
        if (g.chance(0.5)) {
            b.aggregate(g.pick(lower), lower);
        } else {
            b.assignment();
        }
    }
    // New values fed back into a recursive rule would never end.
    int nAssign = recursive ? 0 : g.pick(std::vector<int>{0, 0, 1, 1, 2});
    for (int i = 0; i < nAssign; ++i) b.assignment();
    int nNeg = g.pick(std::vector<int>{0, 0, 1, 1, 2});
    for (int i = 0; i < nNeg; ++i) b.negated(g.pick(lower));
    int nAgg = nAtoms > 0 && g.chance(0.35) ? 1 : 0;
    for (int i = 0; i < nAgg; ++i) b.aggregate(g.pick(lower), lower);
    if (chain && d > 0) {
        if (g.chance(0.5)) {
            b.negated(s.derived[d - 1]);
        } else {
            b.aggregate(s.derived[d - 1], lower);
        }
    }
    int nCmp = g.pick(std::vector<int>{0, 0, 1, 1, 2});
    for (int i = 0; i < nCmp; ++i) b.comparison();
    int nPredicates = g.pick(std::vector<int>{0, 0, 0, 1, 1, 2});
    for (int i = 0; i < nPredicates; ++i) b.predicate();
    // The head shows what assignments and aggregates bound, mostly.
    std::vector<Term> args;
    for (int i = 0; i < head.arity; ++i) {
        if (!b.results.empty() && g.chance(0.5)) {
            args.push_back(V(g.pick(b.results)));
        } else if (g.chance(0.9)) {
            args.push_back(V(g.pick(b.bound)));
        } else {
            args.push_back(C(fullValue(g, 2)));
        }
    }
    g.shuffle(b.body);
    return makeRule(Atom{head.name, std::move(args)}, std::move(b.body));
}

// Distances along `edge` from a few nodes, bounded by a comparison in the
// recursive rule; on top, the least distance per node (an aggregate) and the
// nodes never reached (a negation): three strata.
void boundedRecursion(Gen& g, Program& p) {
    Block edge{"e", {"src", "dst"}, {}, {}};
    int nodes = g.uni(4, 9);
    for (int i = g.uni(5, 14); i > 0; --i) addRow(g, edge, {Num(g.uni(0, nodes)), Num(g.uni(0, nodes))});
    finishBlock(g, edge);
    p.blocks.push_back(std::move(edge));
    auto shuffled = [&](std::vector<Item> body) {
        g.shuffle(body);
        return body;
    };
    int limit = g.uni(2, 12);
    int variant = g.uni(0, 2);
    Expr next = variant == 0   ? EB(EV("M"), '+', EC(Num(g.uni(1, 3))))
                : variant == 1 ? EB(EV("M"), '*', EC(Num(2)))
                               : EB(EV("M"), '-', EC(Num(1)));
    Value first = Num(variant == 1 ? 1 : 0);
    std::string bound = variant == 2 ? ">" : "<";
    Value limitValue = Num(variant == 2 ? -limit : limit * (variant == 1 ? 10 : 1));
    p.rules.push_back(makeRule(Atom{"dist", {V("X"), C(first)}},
                               shuffled({At("e", {V("X"), W()}), Cp(EV("X"), "<", EC(Num(g.uni(1, 3))))})));
    p.rules.push_back(
        makeRule(Atom{"dist", {V("Y"), V("N")}},
                 shuffled({At("dist", {V("X"), V("M")}), At("e", {V("X"), V("Y")}), Cp(EV("N"), "=", next),
                           Cp(EV("N"), g.chance(0.5) ? bound : bound + "=", EC(limitValue))})));
    std::string fn = g.chance(0.5) ? "min" : "max";
    p.rules.push_back(
        makeRule(Atom{"best", {V("X"), V("D")}},
                 shuffled({At("dist", {V("X"), W()}), Ag("D", fn, EV("N"), {At("dist", {V("X"), V("N")})})})));
    p.rules.push_back(makeRule(
        Atom{"unreached", {V("X"), V("C")}},
        shuffled({At("e", {V("X"), W()}), Ng("best", {V("X"), W()}), Ag("C", "count", {}, {At("e", {V("X"), W()})})})));
}

// Strings that rules build from a relation of words (loaded, some of them
// numbers): joined with the loaded strings (a built string equal to a loaded
// one is the same value), negated against them, compared and aggregated with
// them, tested by the predicates, and grown by a recursion that strlen
// bounds, so that new strings arrive in every round.
void builtStrings(Gen& g, Program& p) {
    Block words{"w", {"s"}, {}, {}};
    for (int i = g.uni(3, 8); i > 0; --i) addRow(g, words, {fullValue(g, g.chance(0.85) ? 1 : 0)});
    finishBlock(g, words);
    p.blocks.push_back(std::move(words));
    auto shuffled = [&](std::vector<Item> body) {
        g.shuffle(body);
        return body;
    };
    // A term of strings over the variables `from`, bound to words.
    auto built = [&](const std::vector<std::string>& from) {
        BodyGen b{g, {}, {}, {}, {}, 0, 0};
        for (const std::string& v : from) b.bind(v, 1);
        Expr e = b.strExpr(g.uni(1, 3));
        return BodyGen::plainTerm(e) ? ECall("upper", {std::move(e)}) : e;
    };
    std::vector<Rule>& rs = p.rules;
    rs.push_back(makeRule(Atom{"built", {V("Y")}}, shuffled({At("w", {V("X")}), Cp(EV("Y"), "=", built({"X"}))})));
    if (g.chance(0.5)) {
        rs.push_back(makeRule(Atom{"built", {V("Y")}},
                              shuffled({At("w", {V("X")}), At("w", {V("Z")}), Cp(EV("Y"), "=", built({"X", "Z"}))})));
    }
    rs.push_back(makeRule(Atom{"known", {V("Y")}}, shuffled({At("built", {V("Y")}), At("w", {V("Y")})})));
    rs.push_back(makeRule(Atom{"fresh", {V("Y")}}, shuffled({At("built", {V("Y")}), Ng("w", {V("Y")})})));
    rs.push_back(makeRule(Atom{"ends", {V("M"), V("N")}}, {Ag("M", "min", EV("Y"), {At("built", {V("Y")})}),
                                                           Ag("N", "max", EV("Z"), {At("built", {V("Z")})})}));
    if (g.chance(0.6)) {
        // A group that the braces read only in a predicate.
        rs.push_back(makeRule(
            Atom{"firsts", {V("C"), V("M")}},
            shuffled({At("built", {V("Y")}), Cp(EV("C"), "=", ECall("substr", {EV("Y"), EC(Num(0)), EC(Num(1))})),
                      Ag("M", g.chance(0.5) ? "max" : "count", EV("Z"),
                         {At("built", {V("Z")}), Pr("contains", EV("C"), EV("Z"))})})));
    }
    if (g.chance(0.6)) {
        std::vector<Item> body = {At("built", {V("X")}), At("w", {V("Y")}), Cp(EV("X"), g.pick(kOrderOps), EV("Y"))};
        if (g.chance(0.5)) body.push_back(Pr("contains", EV("Y"), EV("X"), g.chance(0.5)));
        rs.push_back(makeRule(Atom{"before", {V("X"), V("Y")}}, shuffled(std::move(body))));
    }
    if (g.chance(0.6)) {
        const bool negate = g.chance(0.4);
        rs.push_back(
            makeRule(Atom{"shaped", {V("Y")}},
                     shuffled({At("built", {V("Y")}), Pr("match", EC(Str(g.pick(kPatterns))), EV("Y"), negate)})));
    }
    if (g.chance(0.5)) {
        // A pattern built from a word.
        const std::string piece = g.pick(kPatternPieces);
        Expr pattern =
            g.chance(0.5) ? ECall("cat", {EV("X"), EC(Str(piece))}) : ECall("cat", {EC(Str(piece)), EV("X")});
        const bool negate = g.chance(0.3);
        rs.push_back(makeRule(
            Atom{"like", {V("X"), V("Y")}},
            shuffled({At("w", {V("X")}), At("built", {V("Y")}), Pr("match", std::move(pattern), EV("Y"), negate)})));
    }
    if (g.chance(0.6)) {
        rs.push_back(
            makeRule(Atom{"avg", {V("X"), V("A")}},
                     shuffled({At("w", {V("X")}), Ag("A", "mean", ECall("strlen", {EV("Y")}),
                                                     {At("built", {V("Y")}), Pr("contains", EV("X"), EV("Y"))})})));
    }
    if (g.chance(0.6)) {
        const int most = g.uni(2, 5);
        const std::string piece = g.pick(std::vector<std::string>{"a", "b", "ab", "Z"});
        Expr next = g.chance(0.2)   ? ECall("cat", {EV("X"), EV("X")})
                    : g.chance(0.5) ? ECall("cat", {EV("X"), EC(Str(piece))})
                                    : ECall("cat", {EC(Str(piece)), EV("X")});
        rs.push_back(makeRule(Atom{"grow", {V("X")}},
                              shuffled({At("w", {V("X")}), Cp(ECall("strlen", {EV("X")}), "<", EC(Num(2)))})));
        rs.push_back(makeRule(Atom{"grow", {V("Y")}}, shuffled({At("grow", {V("X")}), Cp(EV("Y"), "=", std::move(next)),
                                                                Cp(ECall("strlen", {EV("Y")}), "<=", EC(Num(most)))})));
        rs.push_back(makeRule(Atom{"grown", {V("Y"), V("N")}},
                              shuffled({At("grow", {V("Y")}), At("built", {V("Y")}),
                                        Ag("N", "count", {}, {At("grow", {V("Z")}), Cp(EV("Z"), "<", EV("Y"))})})));
    }
}

Program fullProgram(Gen& g) {
    Program p;
    p.fullLanguage = true;
    p.trailingBlankLine = g.chance(0.2);
    std::vector<std::string> names = {"p", "q", "r", "s"};
    std::vector<std::string> derivedNames = {"a", "b", "c", "t", "u", "v"};
    g.shuffle(names);
    g.shuffle(derivedNames);
    FullShape s;
    const std::vector<std::string> colNames = {"a", "b", "c", "src", "dst", "v", "w"};
    for (int i = g.uni(1, 3); i > 0; --i) {
        RelInfo r{names[s.loaded.size()], g.uni(1, 3), {}};
        for (int c = 0; c < r.arity; ++c) r.kinds.push_back(g.pick(std::vector<int>{0, 0, 0, 0, 1, 2}));
        Block b{r.name, {}, {}, {}};
        std::vector<std::string> cols = colNames;
        g.shuffle(cols);
        b.cols.assign(cols.begin(), cols.begin() + r.arity);
        for (int j = g.chance(0.05) ? 0 : g.uni(3, 10); j > 0; --j) {
            Row row;
            for (int c = 0; c < r.arity; ++c) row.push_back(fullValue(g, r.kinds[c]));
            addRow(g, b, std::move(row));
        }
        finishBlock(g, b);
        p.blocks.push_back(std::move(b));
        s.loaded.push_back(std::move(r));
    }
    int nDerived = g.uni(2, 5);
    for (int i = 0; i < nDerived; ++i) s.derived.push_back(RelInfo{derivedNames[i], g.uni(1, 3), {2, 2, 2}});
    bool chain = g.chance(0.5);
    std::vector<Rule> rules;
    for (size_t d = 0; d < s.derived.size(); ++d) {
        rules.push_back(fullRule(g, s, d, false, chain));
        if (g.chance(0.5)) rules.push_back(fullRule(g, s, d, g.chance(0.6), chain && g.chance(0.5)));
    }
    // Rules of later strata may come first in the file.
    if (g.chance(0.5)) g.shuffle(rules);
    p.rules = std::move(rules);
    if (g.chance(0.4)) boundedRecursion(g, p);
    if (g.chance(0.3)) builtStrings(g, p);
    // Comment lines, written back where they stand; some read like rules.
    for (int i = g.pick(std::vector<int>{0, 0, 0, 1, 2}); i > 0; --i) {
        std::string text = g.pick(std::vector<std::string>{"//", "// strata below", "//a(X)<-!p(X),N=count:{q(X,_)}",
                                                           "// h(Y) <- Y = 1 / 0"});
        p.rules.insert(p.rules.begin() + g.uni(0, static_cast<int>(p.rules.size())), commentLine(text));
    }
    return p;
}

// ---------------------------------------------------------------------------
// Running the binary
// ---------------------------------------------------------------------------

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/deduce-random-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs deduce on `input`; returns false (with a description in `out`) if it
// did not exit with status 0.
// Runs deduce on `input` with `options`; `out` receives the output file, or
// what went wrong, and `printed` (when given) its standard output.
bool runDeduce(const TempDir& dir, const std::string& input, std::string& out,
               const std::vector<std::string>& options = {}, std::string* printed = nullptr) {
    std::string in = dir.file("in.txt"), outPath = dir.file("out.txt"), err = dir.file("err.txt");
    std::string stdoutPath = dir.file("stdout.txt");
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f << input;
    }
    std::filesystem::remove(outPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string bin = deduceUnderTest();
    std::vector<std::string> words = options;
    std::vector<char*> argv = {bin.data(), in.data(), outPath.data()};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        out = "could not start " + bin + ": " + std::strerror(rc);
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out = (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                 : "killed by signal " + std::to_string(WTERMSIG(status))) +
              ", stderr:\n" + readFile(err);
        return false;
    }
    out = readFile(outPath);
    if (printed != nullptr) *printed = readFile(stdoutPath);
    return true;
}

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string clip(const std::string& s, size_t limit = 6000) {
    return s.size() <= limit ? s : s.substr(0, limit) + "\n... (" + std::to_string(s.size()) + " bytes)\n";
}

std::string seedText(unsigned seed) {
    return "seed " + std::to_string(seed) + " (rerun with DEDUCE_RANDOM_SEED=" + std::to_string(seed) + ")";
}

// The reference's output for `p`.
std::string referenceOutput(const Program& p) {
    return formatOutput(p, p.fullLanguage ? evaluateFull(p, INT64_MAX) : evaluate(p, true, INT64_MAX));
}

// Runs deduce on `p` with `jobs` threads and compares with the reference's
// output (`expected`, when the caller has it already).
testing::AssertionResult sameOutput(const std::string& what, const Program& p, const TempDir& dir, int jobs = 1,
                                    const std::string* reference = nullptr) {
    std::string input = inputText(p);
    std::string expected = reference != nullptr ? *reference : referenceOutput(p);
    std::string actual;
    bool ran = runDeduce(dir, input, actual, {"-j", std::to_string(jobs)});
    if (ran && actual == expected) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    failure << what << " with -j " << jobs << "\n---- input ----\n" << clip(input, 20000);
    if (!ran) return failure << "---- deduce failed: " << actual;
    std::vector<std::string> e = splitLines(expected), a = splitLines(actual);
    size_t i = 0;
    while (i < e.size() && i < a.size() && e[i] == a[i]) ++i;
    failure << "---- first difference at output line " << i + 1 << ": expected \"" << (i < e.size() ? e[i] : "<end>")
            << "\", got \"" << (i < a.size() ? a[i] : "<end>") << "\"\n";
    if (e == a) failure << "(lines agree; the difference is in line endings/final newline)\n";
    return failure << "---- expected ----\n" << clip(expected) << "---- actual ----\n" << clip(actual);
}

// The seeds of a test: `count` from `first`. DEDUCE_RANDOM_SEED=<seed> runs
// that one alone; for longer searches, DEDUCE_RANDOM_SCALE=<k> runs k times
// as many, and DEDUCE_RANDOM_FIRST=<n> starts n counts further on.
std::vector<unsigned> seeds(unsigned first, unsigned count) {
    if (const char* s = std::getenv("DEDUCE_RANDOM_SEED")) {
        return {static_cast<unsigned>(std::strtoul(s, nullptr, 10))};
    }
    if (const char* s = std::getenv("DEDUCE_RANDOM_FIRST")) first += count * std::strtoul(s, nullptr, 10);
    if (const char* s = std::getenv("DEDUCE_RANDOM_SCALE")) count *= std::max(1UL, std::strtoul(s, nullptr, 10));
    std::vector<unsigned> v;
    for (unsigned i = 0; i < count; ++i) v.push_back(first + i);
    return v;
}

// Several independent programs as one, their relations renamed apart.
Program combine(const std::vector<Program>& parts) {
    Program out;
    out.trailingBlankLine = parts.front().trailingBlankLine;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string suffix = "x" + std::string(1, static_cast<char>('a' + i));
        out.fullLanguage |= parts[i].fullLanguage;
        std::function<void(Item&)> rename = [&](Item& it) {
            if (it.isAtom || it.kind == Item::Negated) it.atom.rel += suffix;
            for (Item& in : it.inner) rename(in);
        };
        for (const Rule& r : parts[i].rules) {
            if (r.comment) {
                out.rules.push_back(r);
                continue;
            }
            Atom head = r.head;
            head.rel += suffix;
            std::vector<Item> body = r.body;
            for (Item& it : body) rename(it);
            out.rules.push_back(makeRule(std::move(head), std::move(body)));
        }
        for (Block b : parts[i].blocks) {
            b.name += suffix;
            out.blocks.push_back(std::move(b));
        }
    }
    return out;
}

// Runs `p` on `ranks` ranks that are threads of this process, each with
// `jobs` workers, and compares with the reference's output.
testing::AssertionResult sameOutputOnRanks(const std::string& what, const Program& p, const TempDir& dir, int ranks,
                                           unsigned jobs = 1, const std::string* reference = nullptr) {
    const std::string input = inputText(p);
    const std::string expected = reference != nullptr ? *reference : referenceOutput(p);
    const RankedRun run = runOnRanks(dir.path(), input, ranks, jobs);
    if (run.ok && run.output == expected) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    failure << what << " on " << ranks << " thread ranks with -j " << jobs << "\n---- input ----\n"
            << clip(input, 20000);
    if (!run.ok) return failure << "---- the run failed: " << run.error;
    return failure << "---- expected ----\n" << clip(expected) << "---- actual ----\n" << clip(run.output);
}

// Checks the programs of `batch` (their seeds) in one input, their relations
// renamed apart, to keep the runs few; when that fails, each one alone, so
// that the failure names a seed where it can.
testing::AssertionResult checkInBatch(
    const std::vector<unsigned>& batch, const std::vector<Program>& parts,
    const std::function<testing::AssertionResult(const std::string& what, const Program& p)>& check) {
    if (parts.size() == 1) return check(seedText(batch[0]), parts[0]);
    auto together =
        check("seeds " + std::to_string(batch.front()) + " to " + std::to_string(batch.back()) + " in one input",
              combine(parts));
    if (together) return together;
    for (size_t j = 0; j < parts.size(); ++j)
        if (auto alone = check(seedText(batch[j]), parts[j]); !alone) return alone;
    return testing::AssertionFailure() << "the programs only fail when run together\n" << together.message();
}

// The small program for `seed`: generated (deterministically) again until its
// result stays small.
Program smallProgramFor(unsigned seed) {
    Gen g(seed);
    for (;;) {
        Program p = smallProgram(g);
        try {
            Db naive = evaluate(p, false, 200000);
            // Both reference strategies must agree, or the reference itself is broken.
            EXPECT_EQ(formatOutput(p, naive), formatOutput(p, evaluate(p, true, INT64_MAX)))
                << "reference strategies disagree on " << seedText(seed);
            return p;
        } catch (const BudgetExceeded&) {
        }
    }
}

TEST(RandomPrograms, SmallPrograms) {
    // Twenty programs share one run of deduce, to keep the number of processes
    // down; the runs take turns at one, two and three threads.
    TempDir dir;
    std::vector<unsigned> all = seeds(1000, 300);
    const size_t perRun = 20;
    for (size_t i = 0; i < all.size(); i += perRun) {
        const int jobs = 1 + static_cast<int>(i / perRun % 3);
        std::vector<unsigned> batch(all.begin() + i, all.begin() + std::min(all.size(), i + perRun));
        std::vector<Program> parts;
        for (unsigned seed : batch) parts.push_back(smallProgramFor(seed));
        ASSERT_TRUE(checkInBatch(
            batch, parts, [&](const std::string& what, const Program& p) { return sameOutput(what, p, dir, jobs); }));
    }
}

// Every derived relation is asked for with wildcards: the trees must be
// derivations, and the count of matching rows that of the reference.
testing::AssertionResult validExplanations(const std::string& what, const Program& p, const TempDir& dir,
                                           std::vector<std::string> options = {}) {
    const Db expected = evaluate(p, true, INT64_MAX);
    options.push_back("--explain-format=json");
    std::vector<std::string> heads;
    for (const Rule& r : p.rules) {
        if (std::find(heads.begin(), heads.end(), r.head.rel) != heads.end()) continue;
        heads.push_back(r.head.rel);
        std::string query = r.head.rel + "(";
        for (size_t i = 0; i < r.head.args.size(); ++i) query += i ? ",_" : "_";
        options.insert(options.end(), {"--explain", query + ")"});
    }
    const std::string input = inputText(p);
    std::string out, printed;
    if (!runDeduce(dir, input, out, options, &printed))
        return testing::AssertionFailure() << what << ": deduce failed: " << out << "\n" << clip(input, 20000);
    if (const std::string problem = checkExplanations(input, printed); !problem.empty())
        return testing::AssertionFailure() << what << ": " << problem << "\n---- input ----\n"
                                           << clip(input, 20000) << "---- explanations ----\n"
                                           << clip(printed, 20000);
    const nlohmann::json doc = nlohmann::json::parse(printed);
    for (size_t i = 0; i < heads.size(); ++i) {
        const size_t matched = doc["explanations"][i]["matched"].get<size_t>();
        if (matched != expected.at(heads[i]).size())
            return testing::AssertionFailure() << what << ": " << heads[i] << " matched " << matched
                                               << " rows, expected " << expected.at(heads[i]).size();
    }
    return testing::AssertionSuccess();
}

TEST(RandomPrograms, Explanations) {
    TempDir dir;
    std::vector<unsigned> all = seeds(7000, 60);
    for (size_t i = 0; i < all.size(); i += 20) {
        std::vector<unsigned> batch(all.begin() + i, all.begin() + std::min(all.size(), i + 20));
        std::vector<Program> parts;
        for (unsigned seed : batch) parts.push_back(smallProgramFor(seed));
        ASSERT_TRUE(checkInBatch(
            batch, parts, [&](const std::string& what, const Program& p) { return validExplanations(what, p, dir); }));
    }
    for (unsigned seed : seeds(9000, 5)) {
        Gen g(seed);
        ASSERT_TRUE(validExplanations(seedText(seed), mediumProgram(g), dir, {"-j", "2"}));
    }
}

// Programs with rounds large enough to be shared out over threads.
TEST(RandomPrograms, DeepRecursion) {
    TempDir dir;
    for (unsigned seed : seeds(5000, 20)) {
        Gen g(seed);
        const Program p = mediumProgram(g);
        for (int jobs : {1, 3}) ASSERT_TRUE(sameOutput(seedText(seed), p, dir, jobs));
    }
}

// A points-to analysis whose relations grow by orders of magnitude over the
// rounds, so that join orders are chosen again as they grow (and indexes
// made on relations that already hold rows), with the body atoms of its
// rules in a random order.
TEST(RandomPrograms, PlansFollowGrowingRelations) {
    TempDir dir;
    for (unsigned seed : seeds(11000, 2)) {
        Gen g(seed);
        const int vars = g.uni(300, 400);
        Program p;
        auto rule = [&](Atom head, std::vector<Item> body) {
            g.shuffle(body);
            p.rules.push_back(makeRule(std::move(head), std::move(body)));
        };
        rule(Atom{"pt", {V("V"), V("O")}}, {At("new", {V("V"), V("O")})});
        rule(Atom{"pt", {V("V"), V("O")}}, {At("assign", {V("V"), V("W")}), At("pt", {V("W"), V("O")})});
        rule(Atom{"hpt", {V("P"), V("O")}},
             {At("store", {V("V"), V("W")}), At("pt", {V("V"), V("P")}), At("pt", {V("W"), V("O")})});
        rule(Atom{"pt", {V("V"), V("O")}},
             {At("load", {V("V"), V("W")}), At("pt", {V("W"), V("P")}), At("hpt", {V("P"), V("O")})});
        auto block = [&](const std::string& name, int rows, int objects) {
            Block b{name, {"a", "b"}, {}, {}};
            for (int i = 0; i < rows; ++i)
                addRow(g, b, {Num(g.uni(1, vars)), Num(objects == 0 ? g.uni(1, vars) : 100000 + g.uni(1, objects))});
            finishBlock(g, b);
            p.blocks.push_back(std::move(b));
        };
        // pt holds over a thousand rows after the first round, four times
        // what the first plans saw.
        block("new", vars * 4, vars / 8);
        block("assign", vars * 2 / 5, 0);
        block("load", vars / 10, 0);
        block("store", vars / 10, 0);
        for (int jobs : {1, 3}) ASSERT_TRUE(sameOutput(seedText(seed), p, dir, jobs));

        // The run must actually have planned some variant more than once.
        std::string out;
        const std::string stats = dir.file("stats.json");
        ASSERT_TRUE(runDeduce(dir, inputText(p), out, {"--stats=" + stats}));
        std::size_t replanned = 0;
        const nlohmann::json report = nlohmann::json::parse(readFile(stats));
        for (const auto& r : report["rules"])
            for (const auto& v : r["variants"]) replanned += v["plans"].get<std::size_t>() > 1;
        EXPECT_GT(replanned, 0u) << seedText(seed);
    }
}

// ---------------------------------------------------------------------------
// The full language
// ---------------------------------------------------------------------------

// Reads rule text back into items: the reference's own tests are written as
// text, and generated rules are read back to check that their text means what
// the generator built (parentheses, precedence, mirrored operands).

// Pieces of `s` between the `sep` characters that stand outside parentheses,
// braces and quotes.
std::vector<std::string> splitOutside(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    int depth = 0;
    bool quoted = false;
    for (char c : s) {
        if (c == '\'') quoted = !quoted;
        if (!quoted && (c == '(' || c == '{')) ++depth;
        if (!quoted && (c == ')' || c == '}')) --depth;
        if (c == sep && depth == 0 && !quoted) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::string withoutBlanks(const std::string& s) {
    std::string out;
    bool quoted = false;
    for (char c : s) {
        if (c == '\'') quoted = !quoted;
        if (c != ' ' || quoted) out += c;
    }
    return out;
}

Value parseValue(const std::string& t) {
    if (!t.empty() && t[0] == '\'') return Str(t.substr(1, t.size() - 2));
    if (t.find_first_of(".eE") != std::string::npos) return Flt(std::stod(t));
    return Num(std::stoll(t));
}

Atom parseAtom(const std::string& t) {
    size_t open = t.find('(');
    Atom a{t.substr(0, open), {}};
    for (const std::string& arg : splitOutside(t.substr(open + 1, t.size() - open - 2), ',')) {
        if (arg == "_") {
            a.args.push_back(W());
        } else if (arg[0] == '\'' || arg[0] == '-' || std::isdigit(static_cast<unsigned char>(arg[0]))) {
            a.args.push_back(C(parseValue(arg)));
        } else {
            a.args.push_back(V(arg));
        }
    }
    return a;
}

// Recursive descent over an expression without blanks.
struct ExprReader {
    const std::string& s;
    size_t i = 0;

    char peek() const { return i < s.size() ? s[i] : '\0'; }
    Expr sum() {
        Expr e = product();
        while (peek() == '+' || peek() == '-') {
            char op = s[i++];
            e = EB(std::move(e), op, product());
        }
        return e;
    }
    Expr product() {
        Expr e = unary();
        while (peek() == '*' || peek() == '/' || peek() == '%') {
            char op = s[i++];
            e = EB(std::move(e), op, unary());
        }
        return e;
    }
    Expr unary() {
        if (peek() == '-') {
            ++i;
            // A minus right before digits is part of the number, as deduce reads
            // it (the least integer is written only so).
            if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                size_t start = i;
                i = numberEnd(i);
                return EC(parseValue("-" + s.substr(start, i - start)));
            }
            return EMinus(unary());
        }
        if (peek() == '(') {
            ++i;
            Expr e = sum();
            if (peek() != ')') throw std::invalid_argument("missing ) in " + s);
            ++i;
            return e;
        }
        size_t start = i;
        if (peek() == '\'') {
            i = s.find('\'', i + 1) + 1;
            return EC(parseValue(s.substr(start, i - start)));
        }
        if (std::isdigit(static_cast<unsigned char>(peek()))) {
            i = numberEnd(i);
            return EC(parseValue(s.substr(start, i - start)));
        }
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') ++i;
        if (start == i) throw std::invalid_argument("no operand at " + std::to_string(i) + " in " + s);
        std::string word = s.substr(start, i - start);
        if (peek() != '(') return EV(word);
        std::vector<Expr> args;
        do {
            ++i;  // the "(" or ","
            args.push_back(sum());
        } while (peek() == ',');
        if (peek() != ')') throw std::invalid_argument("missing ) in " + s);
        ++i;
        return ECall(std::move(word), std::move(args));
    }
    size_t numberEnd(size_t at) const { return ::numberEnd(s, at); }
};

Expr parseExpr(const std::string& t) {
    ExprReader r{t};
    Expr e = r.sum();
    if (r.i != t.size()) throw std::invalid_argument("trailing text in " + t);
    return e;
}

Item parseItem(const std::string& text) {
    for (const std::string name : {"contains", "match"}) {
        const std::string t = withoutBlanks(text);
        const bool negate = t[0] == '!';
        if (!t.starts_with((negate ? "!" : "") + name + "(")) continue;
        const size_t open = t.find('(');
        const std::vector<std::string> args = splitOutside(t.substr(open + 1, t.size() - open - 2), ',');
        if (args.size() != 2) throw std::invalid_argument("not a predicate: " + text);
        return Pr(name, parseExpr(args[0]), parseExpr(args[1]), negate);
    }
    if (text[0] == '!') return Ng(parseAtom(text).rel.substr(1), parseAtom(text).args);
    // An atom ends at the ")" that closes its first "("; a comparison that
    // begins with a call (abs(X)==X) goes on after it.
    auto closesAtEnd = [&] {
        int depth = 0;
        for (size_t k = 0; k < text.size(); ++k) {
            if (text[k] == '(') ++depth;
            if (text[k] == ')' && --depth == 0) return k + 1 == text.size();
        }
        return false;
    };
    if (std::islower(static_cast<unsigned char>(text[0])) && closesAtEnd()) {
        Atom a = parseAtom(text);
        return At(a.rel, a.args);
    }
    std::string t = withoutBlanks(text);
    if (size_t colon = t.find(":{"); colon != std::string::npos) {
        size_t eq = t.find('=');
        std::string fn;
        for (const char* name : {"count", "sum", "mean", "min", "max"})
            if (t.compare(eq + 1, std::strlen(name), name) == 0) fn = name;
        Expr term = fn == "count" ? Expr{} : parseExpr(t.substr(eq + 1 + fn.size(), colon - eq - 1 - fn.size()));
        std::vector<Item> inner;
        for (const std::string& in : splitOutside(t.substr(colon + 2, t.size() - colon - 3), ',')) {
            inner.push_back(parseItem(in));
        }
        return Ag(t.substr(0, eq), fn, std::move(term), std::move(inner));
    }
    bool quoted = false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\'') quoted = !quoted;
        if (quoted || std::string("<>=!").find(t[i]) == std::string::npos) continue;
        std::string two = t.substr(i, 2);
        std::string op = two == "<=" || two == ">=" || two == "==" || two == "!=" ? two : t.substr(i, 1);
        return Cp(parseExpr(t.substr(0, i)), op, parseExpr(t.substr(i + op.size())));
    }
    throw std::invalid_argument("not an item: " + text);
}

// The rule of `line`, keeping the line as its text.
Rule parseRule(const std::string& line) {
    size_t arrow = line.find("<-");
    std::vector<Item> body;
    for (const std::string& it : splitOutside(line.substr(arrow + 2), ',')) body.push_back(parseItem(it));
    Rule r = makeRule(parseAtom(line.substr(0, arrow)), std::move(body));
    r.text = line;
    return r;
}

// A whole input: rule lines, an empty line, blocks (values without commas).
Program parseProgram(const std::string& text) {
    Program p;
    p.fullLanguage = true;
    std::vector<std::string> lines = splitLines(text);
    size_t i = 0;
    for (; i < lines.size() && !lines[i].empty(); ++i) p.rules.push_back(parseRule(lines[i]));
    while (++i < lines.size()) {
        Atom header = parseAtom(lines[i]);
        Block b{header.rel, {}, {}, {}};
        for (const Term& t : header.args) b.cols.push_back(t.var);
        for (++i; i < lines.size() && !lines[i].empty(); ++i) {
            Row row;
            for (const std::string& f : splitOutside(lines[i], ',')) row.push_back(parseValue(f));
            b.rows.push_back(row);
            b.lines.push_back(lines[i]);
        }
        p.blocks.push_back(std::move(b));
    }
    return p;
}

std::string rowsText(const Rel& rel) {
    std::string s;
    for (const Row& row : rel) {
        if (!s.empty()) s += " ";
        for (size_t i = 0; i < row.size(); ++i) s += (i ? "," : "") + valueText(row[i]);
    }
    return s;
}

// The reference itself, on small programs worked out by hand: the rows of the
// relation `rel` that the last rules derive.
TEST(RandomPrograms, ReferenceEvaluatesFullLanguage) {
    const std::string data =
        "\n"
        "p(a,b)\n1,2\n1,3\n2,2\n3,'x'\n4,-5\n\n"
        "big(v)\n9223372036854775807\n4294967296\n65536\n-9223372036854775808\n0\n-7\n\n"
        "s(v)\n'b'\n'ab'\n''\n3\n\n"
        "f(v)\n0.1\n0.2\n0.3\n1e16\n-1e16\n1\n";
    struct Case {
        std::string rules;
        std::string rel;
        std::string rows;
    } cases[] = {
        // Negation, with a wildcard, over a loaded and over a derived relation.
        {"n(X)<-p(X,_),!p(_,X)", "n", "1 4"},
        {"m(X)<-p(X,2)\nn(X)<-p(X,_),!m(X)", "n", "3 4"},
        {"n(X,Y)<-p(X,Y),!p(Y,_)", "n", "3,'x' 4,-5"},
        // Comparisons: numbers by value, strings by bytes, mixed only differ.
        {"c(X,Y)<-p(X,Y),X<Y", "c", "1,2 1,3"},
        {"c(X,Y)<-p(X,Y),X!=Y", "c", "1,2 1,3 3,'x' 4,-5"},
        {"c(X,Y)<-p(X,Y),Y>=X", "c", "1,2 1,3 2,2"},
        {"c(X)<-s(X),X<'b',X>''", "c", "'ab'"},
        {"c(X)<-s(X),X!='ab',X<=3", "c", "3"},
        {"c(X,Y)<-p(X,Y),Y=X+1", "c", "1,2"},
        {"c(X)<-p(X,Y),X*2==Y+Y", "c", "2"},
        // Arithmetic: precedence, unary minus, truncation, failures drop the row.
        {"c(Y)<-Y=2+3*4-10/3", "c", "11"},
        {"c(Y)<-Y=(2+3)*-(4-10)%4", "c", "2"},
        {"c(X,Y)<-big(X),Y=X/-2", "c",
         "-9223372036854775808,4611686018427387904 -7,3 0,0 65536,-32768 4294967296,-2147483648 "
         "9223372036854775807,-4611686018427387903"},
        {"c(X,Y)<-big(X),Y=X%-2", "c", "-9223372036854775808,0 -7,-1 0,0 65536,0 4294967296,0 9223372036854775807,1"},
        {"c(X,Y)<-big(X),Y=X/-1", "c",
         "-7,7 0,0 65536,-65536 4294967296,-4294967296 9223372036854775807,-9223372036854775807"},
        {"c(X,Y)<-big(X),Y=X%-1", "c", "-9223372036854775808,0 -7,0 0,0 65536,0 4294967296,0 9223372036854775807,0"},
        {"c(X,Y)<-big(X),Y=X*X", "c", "-7,49 0,0 65536,4294967296"},
        {"c(X,Y)<-big(X),Y=X-1", "c",
         "-7,-8 0,-1 65536,65535 4294967296,4294967295 9223372036854775807,9223372036854775806"},
        {"c(X,Y)<-big(X),Y=-X", "c",
         "-7,7 0,0 65536,-65536 4294967296,-4294967296 9223372036854775807,-9223372036854775807"},
        {"c(X,Y)<-p(X,_),big(Z),Y=X/Z,Z<1", "c", "1,0 2,0 3,0 4,0"},
        {"c(X,Y)<-p(X,Y),Z=Y+1,Y=Z-1", "c", "1,2 1,3 2,2 4,-5"},
        {"c(X,Y)<-s(X),Y=X", "c", "3,3 '','' 'ab','ab' 'b','b'"},
        {"c(X)<-s(X),X+0=X", "c", "3"},
        {"c(X)<-p(X,Y),Y - -1 > X * 3", "c", "1"},
        // Aggregates: groups, empty groups, wildcards as variables, failures.
        {"c(X,N)<-big(X),N=count:{p(X,_)}", "c",
         "-9223372036854775808,0 -7,0 0,0 65536,0 4294967296,0 9223372036854775807,0"},
        {"c(X,N)<-p(X,_),N=count:{p(X,_)}", "c", "1,2 2,1 3,1 4,1"},
        {"c(N)<-N=count:{p(_,_)}", "c", "5"},
        {"c(N,M)<-N=count:{p(1,2)},M=count:{p(1,5)}", "c", "1,0"},
        {"c(N)<-N=count:{p(X,_),p(_,X)}", "c", "3"},
        {"c(N)<-N=count:{p(X,Y),Y>X}", "c", "2"},
        {"c(S)<-S=sum Y:{p(_,Y),Y<5}", "c", "2"},
        {"c(S)<-S=sum Y:{p(X,Y),X<3}", "c", "7"},
        {"c(S)<-S=sum X:{big(X),X>0}", "c", ""},
        {"c(S)<-S=sum X:{big(X),X<0}", "c", ""},
        {"c(S)<-S=sum X:{big(X),X<0,X>-10}", "c", "-7"},
        {"c(S)<-S=sum X:{p(X,'none')}", "c", "0"},
        {"c(S)<-S=sum Y:{p(_,Y)}", "c", ""},
        {"c(X,M)<-p(X,_),M=min Y:{p(X,Y)}", "c", "1,2 2,2 3,'x' 4,-5"},
        {"c(M)<-M=max Y:{p(_,Y)}", "c", "'x'"},
        {"c(M)<-M=min X:{s(X)}", "c", "3"},
        {"c(M)<-M=max X*2:{big(X),X>-100,X<100000}", "c", "131072"},
        {"c(M)<-M=max X*2:{big(X)}", "c", ""},
        {"c(M)<-M=min X:{p(X,'none')}", "c", ""},
        {"c(X,N)<-p(X,N),N=count:{p(X,_)}", "c", "1,2"},
        // An aggregate whose result another item binds tests it by value;
        // the value kept is the binder's.
        {"c(N)<-N=count:{s(_)},N=4.0", "c", "4.0"},
        {"c(X,N)<-p(X,_),N=count:{s(_)},N=X*1.0", "c", "4,4.0"},
        {"c(X,N)<-p(X,_),N = count : { p(X,Y),!s(Y) }", "c", "1,1 2,1 3,1 4,1"},
        // Strata: a relation is complete before it is negated or counted.
        {"t(X,Y)<-p(X,Y)\nt(X,Z)<-t(X,Y),p(Y,Z)\nc(X,N)<-t(X,_),N=count:{t(X,_)}", "c", "1,3 2,1 3,1 4,1"},
        {"u(X)<-p(X,_),!v(X)\nv(X)<-w(X)\nw(X)<-p(_,X)", "u", "1 4"},
        {"d(X,0)<-p(X,_),X<2\nd(Y,N)<-d(X,M),p(X,Y),N=M+1,N<3", "d", "1,0 2,1 2,2 3,1 'x',2"},
        // String functions; a number where a string belongs, or an index
        // that is no integer, negative or past the end, drops the row.
        {"c(X,Y)<-s(X),Y=cat(X,'z',X)", "c", "'','z' 'ab','abzab' 'b','bzb'"},
        {"c(Y)<-p(X,_),Y=cat('n',X)", "c", ""},
        {"c(Y)<-p(X,_),Y=cat('n',to_string(X))", "c", "'n1' 'n2' 'n3' 'n4'"},
        {"c(X,Y)<-s(X),Y=strlen(X)", "c", "'',0 'ab',2 'b',1"},
        {"c(X,Y)<-s(X),Y=substr(X,1,5)", "c", "'ab','b' 'b',''"},
        {"c(A,B,C)<-A=substr('abcd',1,2),B=substr('abc',3,1),C=substr('abc',0,9)", "c", "'bc','','abc'"},
        {"c(Y)<-p(X,_),Y=substr('abc',X-2,1)", "c", "'a' 'b' 'c'"},
        {"c(Y)<-Y=substr('abc',1.0,1)", "c", ""},
        {"c(Y)<-Y=substr('abc',0,-1)", "c", ""},
        {"c(Y)<-Y=substr('abc',4,0)", "c", ""},
        {"c(A,B)<-A=upper('aB1-z'),B=lower('aB1-Z')", "c", "'AB1-Z','ab1-z'"},
        {"c(A,B,C,D,E)<-A=to_string(2.0),B=to_string(1e20),C=to_string(-7),D=to_string('x'),E=to_string(0.1+0.2)", "c",
         "'2.0','1e+20','-7','x','0.30000000000000004'"},
        // Built strings are the loaded ones of the same bytes.
        {"c(X)<-s(X),s(Y),X=cat(Y,'b')", "c", "'b'"},
        {"d(Y)<-s(X),Y=substr(X,1,1)\nc(X)<-d(X),s(X)", "c", "'' 'b'"},
        {"c(M)<-M=max cat(X,'a'):{s(X)}", "c", ""},
        {"c(M)<-M=max cat(X,'a'):{s(X),X!=3}", "c", "'ba'"},
        {"c(M)<-M=min upper(X):{s(X),X>''}", "c", "'AB'"},
        // The predicates: never of a number; a pattern that is not valid
        // drops the row, negated or not.
        {"c(X)<-s(X),contains('b',X)", "c", "'ab' 'b'"},
        {"c(X)<-s(X),!contains('b',X)", "c", "'' 3"},
        {"c(X)<-s(X),contains(X,'abc')", "c", "'' 'ab' 'b'"},
        {"c(X)<-p(X,Y),contains('x',Y)", "c", "3"},
        {"c(X)<-s(X),match('a.*|',X)", "c", "'' 'ab'"},
        {"c(X)<-s(X),!match('[ab]+',X)", "c", "'' 3"},
        {"c(X)<-s(X),match(X,'ab')", "c", "'ab'"},
        {"c(X)<-s(X),!match(cat('(',X),'ab')", "c", ""},
        {"c(X)<-s(X),!match(cat(X,'+'),'abb')", "c", "'b'"},
        {"c(X)<-s(X),match(cat(X,'*?'),'bbb')", "c", "'b'"},
        {"c(X)<-s(X),match(cat(X,'**'),'bbb')", "c", ""},
        {"c(X)<-s(X),match('(a|ab)(c|bc)?',cat(X,'c'))", "c", "'ab'"},
        // Means: exact, rounded once (ties to even), always floats.
        {"c(A)<-A=mean X:{p(X,_)}", "c", "2.2"},
        {"c(X,A)<-p(X,_),A=mean Y:{p(X,Y)}", "c", "1,2.5 2,2.0 4,-5.0"},
        {"c(A)<-A=mean X:{f(X),X>0,X<1}", "c", "0.2"},
        {"c(S)<-S=sum X:{f(X),X*X>0.5}", "c", "1.0"},
        {"c(A)<-A=mean X:{f(X),X>0.5}", "c", "5e+15"},
        {"c(A)<-A=mean X:{big(X),X>0}", "c", "3.0744573470499364e+18"},
        {"c(A)<-A=mean strlen(X):{s(X),X!=3}", "c", "1.0"},
        {"c(A)<-A=mean X:{p(X,'none')}", "c", ""},
        {"c(A)<-A=mean Y:{p(_,Y)}", "c", ""},
    };
    for (const Case& c : cases) {
        Program p = parseProgram(c.rules + "\n" + data);
        Db db = evaluateFull(p, 1000000);
        // The expected rows are written in any order; sort them as a relation.
        Rel want;
        if (!c.rows.empty()) {
            std::istringstream in(c.rows);
            for (std::string r; in >> r;) {
                Row row;
                for (const std::string& f : splitOutside(r, ',')) row.push_back(parseValue(f));
                want.insert(row);
            }
        }
        EXPECT_EQ(rowsText(db.at(c.rel)), rowsText(want)) << c.rules;
    }
}

// The reference's reading of patterns against RE2's (rules/Pattern.h), on
// joins of the pieces the generator makes patterns of, valid or not, and the
// strings it matches them with.
TEST(RandomPrograms, ReferenceReadsPatternsAsRE2Does) {
    std::vector<std::string> pieces = kPatterns, subjects = kFullStrings;
    pieces.insert(pieces.end(), kPatternPieces.begin(), kPatternPieces.end());
    pieces.insert(pieces.end(), kFullStrings.begin(), kFullStrings.end());
    pieces.insert(pieces.end(), {"*", "?", "|", ")", "*?", "+?", "1e+10", "-"});
    subjects.insert(subjects.end(), {"aab", "abab", "abcbc", "zzz", "1e+10", "0.5", "A1", "bb"});
    Gen g(31000);
    int valid = 0;
    for (int n = 0; n < 4000; ++n) {
        std::string pattern;
        for (int k = g.uni(1, 3); k > 0; --k) pattern += g.pick(pieces);
        if (pattern.find("(?") != std::string::npos) continue;  // RE2's flags, which no piece means
        std::string error;
        const std::unique_ptr<const Pattern> re2 = Pattern::compile(pattern, error);
        ASSERT_EQ(re2 != nullptr, matchesWhole(pattern, "").has_value()) << pattern << ": " << error;
        if (re2 == nullptr) continue;
        ++valid;
        for (const std::string& s : subjects)
            ASSERT_EQ(re2->matchesWhole(s), *matchesWhole(pattern, s)) << pattern << " on '" << s << "'";
    }
    EXPECT_GT(valid, 1000);
}

// `db` with every float that equals an integer as that integer. Where two
// equalities could bind one variable to equal numbers (U=2.0,U==2), deduce
// keeps the first one's: the order of the body decides between 2 and 2.0,
// and nothing else.
Db wholeFloatsAsIntegers(const Db& db) {
    Db out;
    for (const auto& [name, rel] : db) {
        Rel& to = out[name];
        for (Row row : rel) {
            for (Value& v : row)
                if (v.isFloat && v.dbl == std::trunc(v.dbl) && std::fabs(v.dbl) < 0x1p63)
                    v = Num(static_cast<long long>(v.dbl));
            to.insert(std::move(row));
        }
    }
    return out;
}

// The full-language program for `seed`, generated again until the reference
// finishes it quickly; its rules read back from their text, and its bodies in
// another order, must give the reference the same result.
Program fullProgramFor(unsigned seed) {
    Gen g(seed);
    for (;;) {
        Program p = fullProgram(g);
        try {
            Db db = evaluateFull(p, 300000);
            Program read = p, shuffled = p;
            for (Rule& r : read.rules) {
                if (!r.comment) r = parseRule(r.text);
            }
            for (Rule& r : shuffled.rules) {
                if (r.comment) continue;
                std::reverse(r.body.begin(), r.body.end());
                r = makeRule(r.head, r.body);
            }
            EXPECT_EQ(formatOutput(p, db), formatOutput(p, evaluateFull(read, INT64_MAX)))
                << "the text of the rules means something else than what was generated, " << seedText(seed);
            EXPECT_EQ(formatOutput(p, wholeFloatsAsIntegers(db)),
                      formatOutput(p, wholeFloatsAsIntegers(evaluateFull(shuffled, INT64_MAX))))
                << "the reference depends on the order of body items, " << seedText(seed);
            return p;
        } catch (const BudgetExceeded&) {
        }
    }
}

// On first-form programs the full-language reference agrees with the first one.
TEST(RandomPrograms, ReferencesAgreeOnFirstForm) {
    for (unsigned seed : seeds(1000, 300)) {
        const Program p = smallProgramFor(seed);
        EXPECT_EQ(formatOutput(p, evaluate(p, true, INT64_MAX)), formatOutput(p, evaluateFull(p, INT64_MAX)))
            << seedText(seed);
    }
}

// Negation, comparisons between terms, arithmetic (with overflow, division by
// zero and strings), aggregates and strata: ten programs (relations renamed
// apart) per run of deduce, at one and at three threads.
TEST(RandomPrograms, FullLanguage) {
    TempDir dir;
    std::vector<unsigned> all = seeds(20000, 200);
    // All programs first, so that the reference checks itself on each of them
    // whatever deduce does.
    std::vector<Program> programs;
    for (unsigned seed : all) programs.push_back(fullProgramFor(seed));
    const size_t perRun = 10;
    for (size_t i = 0; i < all.size(); i += perRun) {
        std::vector<unsigned> batch(all.begin() + i, all.begin() + std::min(all.size(), i + perRun));
        std::vector<Program> parts(programs.begin() + i, programs.begin() + i + batch.size());
        for (int jobs : {1, 3})
            ASSERT_TRUE(checkInBatch(batch, parts, [&](const std::string& what, const Program& p) {
                return sameOutput(what, p, dir, jobs);
            }));
    }
}

// Distances over a long graph, bounded by a comparison, with aggregates and
// negation on top: rounds large enough to be shared out over threads, and
// relations of later strata that read complete ones.
Program deepFullProgram(Gen& g) {
    Program p;
    p.fullLanguage = true;
    const int n = g.uni(150, 300);
    auto node = [](int i) { return Num(i * 3 - 400); };
    Block edge{"edge", {"src", "dst"}, {}, {}};
    for (int i = 0; i + 1 < n; ++i) addRow(g, edge, {node(i), node(i + 1)});
    for (int e = 0; e < n / 8; ++e) {
        int i = g.uni(0, n - 3);
        addRow(g, edge, {node(i), node(std::min(n - 1, i + g.uni(2, 9)))});
    }
    if (g.chance(0.5)) addRow(g, edge, {node(n - 1), node(0)});
    finishBlock(g, edge);
    Block start{"start", {"node"}, {}, {}};
    for (int e = g.uni(2, 6); e > 0; --e) addRow(g, start, {node(g.uni(0, n - 1))});
    finishBlock(g, start);
    p.blocks = {edge, start};
    g.shuffle(p.blocks);

    auto shuffled = [&](std::vector<Item> body) {
        g.shuffle(body);
        return body;
    };
    const int limit = g.uni(20, 60);
    std::vector<Rule>& rs = p.rules;
    rs.push_back(makeRule(Atom{"dist", {V("X"), C(Num(0))}}, {At("start", {V("X")})}));
    rs.push_back(
        makeRule(Atom{"dist", {V("Y"), V("N")}},
                 shuffled({At("dist", {V("X"), V("M")}), At("edge", {V("X"), V("Y")}),
                           Cp(EV("N"), "=", EB(EV("M"), '+', EC(Num(1)))), Cp(EV("N"), "<=", EC(Num(limit)))})));
    rs.push_back(
        makeRule(Atom{"best", {V("X"), V("D")}},
                 shuffled({At("dist", {V("X"), W()}), Ag("D", "min", EV("N"), {At("dist", {V("X"), V("N")})})})));
    rs.push_back(makeRule(Atom{"ways", {V("X"), V("C")}},
                          shuffled({At("best", {V("X"), W()}), Ag("C", "count", {}, {At("dist", {V("X"), W()})})})));
    rs.push_back(
        makeRule(Atom{"unreached", {V("X")}}, shuffled({At("edge", {V("X"), W()}), Ng("best", {V("X"), W()})})));
    rs.push_back(makeRule(Atom{"far", {V("X"), V("H")}},
                          shuffled({At("best", {V("X"), V("D")}), Cp(EB(EV("D"), '*', EC(Num(2))), ">", EC(Num(limit))),
                                    Cp(EV("H"), "=", EB(EV("D"), '%', EC(Num(g.uni(2, 7)))))})));
    rs.push_back(makeRule(Atom{"total", {V("S"), V("M")}}, {Ag("S", "sum", EV("D"), {At("best", {W(), V("D")})}),
                                                            Ag("M", "max", EV("X"), {At("unreached", {V("X")})})}));
    rs.push_back(makeRule(Atom{"hub", {V("X"), V("C")}},
                          shuffled({At("edge", {V("X"), W()}), Ag("C", "count", {}, {At("edge", {V("X"), W()})}),
                                    Cp(EV("C"), ">", EC(Num(1))), Ng("unreached", {V("X")})})));
    // Names built for the nodes reached, beside the distances (new strings in
    // rounds shared out over threads), joined with and negated against
    // loaded names, ordered, matched and averaged.
    Block tag{"tag", {"name"}, {}, {}};
    for (int e = g.uni(5, 20); e > 0; --e) addRow(g, tag, {Str("n" + std::to_string(node(g.uni(0, n - 1)).num))});
    finishBlock(g, tag);
    p.blocks.push_back(std::move(tag));
    rs.push_back(makeRule(Atom{"label", {V("X"), V("S")}},
                          shuffled({At("dist", {V("X"), W()}),
                                    Cp(EV("S"), "=", ECall("cat", {EC(Str("n")), ECall("to_string", {EV("X")})}))})));
    rs.push_back(
        makeRule(Atom{"tagged", {V("X"), V("S")}}, shuffled({At("label", {V("X"), V("S")}), At("tag", {V("S")})})));
    rs.push_back(makeRule(Atom{"untagged", {V("S")}}, shuffled({At("label", {W(), V("S")}), Ng("tag", {V("S")})})));
    rs.push_back(makeRule(Atom{"ahead", {V("S"), V("N")}},
                          shuffled({At("tagged", {W(), V("S")}),
                                    Ag("N", "count", {}, {At("untagged", {V("T")}), Cp(EV("T"), "<", EV("S"))})})));
    rs.push_back(makeRule(Atom{"names", {V("A"), V("B"), V("C")}},
                          {Ag("A", "min", EV("S"), {At("label", {W(), V("S")})}),
                           Ag("B", "max", ECall("upper", {EV("T")}), {At("label", {W(), V("T")})}),
                           Ag("C", "mean", ECall("strlen", {EV("U")}), {At("label", {W(), V("U")})})}));
    rs.push_back(makeRule(
        Atom{"shortname", {V("S")}},
        shuffled({At("label", {W(), V("S")}), Pr("match", EC(Str("n-?[0-9]?[0-9]")), EV("S"), g.chance(0.5))})));
    rs.push_back(makeRule(Atom{"spread", {V("A")}}, {Ag("A", "mean", EV("D"), {At("best", {W(), V("D")})})}));
    g.shuffle(rs);
    return p;
}

TEST(RandomPrograms, FullLanguageDeep) {
    TempDir dir;
    for (unsigned seed : seeds(24000, 6)) {
        Gen g(seed);
        const Program p = deepFullProgram(g);
        for (int jobs : {1, 3}) ASSERT_TRUE(sameOutput(seedText(seed), p, dir, jobs));
    }
}

// The generated programs, first form and full language, on two and three
// ranks that are threads of this process: the round exchange, the placement
// of rows and the ranked output against the reference.
TEST(RandomPrograms, OnThreadRanks) {
    TempDir dir;
    const std::vector<unsigned> small = seeds(1000, 60), full = seeds(20000, 60);
    for (int ranks : {2, 3}) {
        const unsigned jobs = ranks == 2 ? 1 : 2;
        for (size_t i = 0; i < small.size(); i += 20) {
            std::vector<unsigned> batch(small.begin() + i, small.begin() + std::min(small.size(), i + 20));
            std::vector<Program> parts;
            for (unsigned seed : batch) parts.push_back(smallProgramFor(seed));
            ASSERT_TRUE(checkInBatch(batch, parts, [&](const std::string& what, const Program& p) {
                return sameOutputOnRanks(what, p, dir, ranks, jobs);
            }));
        }
        for (size_t i = 0; i < full.size(); i += 10) {
            std::vector<unsigned> batch(full.begin() + i, full.begin() + std::min(full.size(), i + 10));
            std::vector<Program> parts;
            for (unsigned seed : batch) parts.push_back(fullProgramFor(seed));
            ASSERT_TRUE(checkInBatch(batch, parts, [&](const std::string& what, const Program& p) {
                return sameOutputOnRanks(what, p, dir, ranks, jobs);
            }));
        }
    }
}

// A recursive relation that grows past a few thousand rows, so that its
// stratum is planned again while it runs, in the stratum of negated atoms
// and aggregates that probe the same relations and columns as its joins.
Program replanningProgram(Gen& g) {
    Program p;
    p.fullLanguage = true;
    const int n = g.uni(1100, 1300), k = g.uni(3, 9);
    Block next{"n", {"a", "b"}, {}, {}};
    for (int i = 0; i < n; ++i) addRow(g, next, {Num(i), Num(i + 1)});
    for (int e = g.uni(0, n / 20); e > 0; --e) {
        const int i = g.uni(0, n - 2);
        addRow(g, next, {Num(i), Num(g.uni(i + 1, n))});
    }
    finishBlock(g, next);
    Block start{"s", {"a"}, {}, {}};
    addRow(g, start, {Num(0)});
    finishBlock(g, start);
    Block f{"f", {"a", "b"}, {}, {}}, t{"t", {"a", "b"}, {}, {}};
    const double fShare = g.pick(std::vector<double>{0.3, 0.5, 1.0}), tShare = g.pick(std::vector<double>{0.2, 0.34});
    for (int i = 0; i <= n; ++i) {
        if (g.chance(fShare)) addRow(g, f, {Num(i), Num(i % k)});
        if (g.chance(tShare)) addRow(g, t, {Num(i), Num(i % k)});
    }
    finishBlock(g, f);
    finishBlock(g, t);
    p.blocks = {next, start, f, t};
    g.shuffle(p.blocks);
    auto shuffled = [&](std::vector<Item> body) {
        g.shuffle(body);
        return body;
    };
    std::vector<Rule>& rs = p.rules;
    rs.push_back(makeRule(Atom{"d", {V("X")}}, {At("s", {V("X")})}));
    rs.push_back(makeRule(Atom{"d", {V("Y")}}, shuffled({At("d", {V("X")}), At("n", {V("X"), V("Y")})})));
    rs.push_back(makeRule(Atom{"x", {V("A")}}, shuffled({At("f", {V("A"), V("B")}), At("t", {V("A"), V("B")})})));
    rs.push_back(makeRule(Atom{"q", {V("X")}},
                          shuffled({At("d", {V("X")}), At("t", {V("X"), V("Y")}), Ng("f", {V("X"), V("Y")})})));
    rs.push_back(makeRule(Atom{"w", {V("X"), V("C")}}, shuffled({At("d", {V("X")}), At("f", {V("X"), W()}),
                                                                 Ag("C", "count", {}, {At("n", {V("X"), W()})})})));
    rs.push_back(makeRule(Atom{"e", {V("X"), V("Y")}},
                          shuffled({At("d", {V("X")}), At("n", {V("X"), V("Y")}), Ng("t", {V("Y"), W()})})));
    g.shuffle(rs);
    return p;
}

TEST(RandomPrograms, PlansChangeUnderNegationsAndAggregates) {
    TempDir dir;
    for (unsigned seed : seeds(26000, 3)) {
        Gen g(seed);
        const Program p = replanningProgram(g);
        const std::string expected = referenceOutput(p);
        for (int jobs : {1, 3}) ASSERT_TRUE(sameOutput(seedText(seed), p, dir, jobs, &expected));
        for (int ranks : {2, 3}) ASSERT_TRUE(sameOutputOnRanks(seedText(seed), p, dir, ranks, 1, &expected));
    }
}

// Terms nested hundreds of levels deep (minus signs, parentheses, operators
// on either side), below the limit on nesting.
Program nestedTermProgram(Gen& g) {
    Program p;
    p.fullLanguage = true;
    Block v{"v", {"a"}, {}, {}};
    for (int i = g.uni(3, 8); i > 0; --i) addRow(g, v, {Num(g.uni(-50, 50))});
    finishBlock(g, v);
    p.blocks = {v};
    for (int r = g.uni(1, 3); r > 0; --r) {
        Expr e = EV("X");
        for (int level = g.uni(100, 300); level > 0; --level) {
            switch (g.uni(0, 4)) {
                case 0: e = EMinus(std::move(e)); break;
                case 1: e.paren = true; break;
                case 2: e = EB(std::move(e), g.pick(std::vector<char>{'+', '-'}), EC(Num(g.uni(-3, 9)))); break;
                case 3: e = EB(EC(Num(g.uni(1, 2))), '*', std::move(e)); break;
                default: e = EB(std::move(e), '-', EV("X")); break;
            }
        }
        p.rules.push_back(makeRule(Atom{"r" + std::to_string(r), {V("X"), V("Y")}},
                                   {At("v", {V("X")}), Cp(EV("Y"), "=", std::move(e))}));
    }
    return p;
}

TEST(RandomPrograms, DeeplyNestedTerms) {
    TempDir dir;
    for (unsigned seed : seeds(28000, 10)) {
        Gen g(seed);
        const Program p = nestedTermProgram(g);
        const std::string expected = referenceOutput(p);
        for (int jobs : {1, 3}) ASSERT_TRUE(sameOutput(seedText(seed), p, dir, jobs, &expected));
        ASSERT_TRUE(sameOutputOnRanks(seedText(seed), p, dir, 2, 1, &expected));
    }
}

}  // namespace
