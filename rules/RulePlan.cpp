/*
 * Turns a parsed rule into a RulePlan and holds the tests applied to its comparison items. The
 * Compiler gives each variable a slot on first mention, puts the positive atoms into the plan's
 * atoms, and makes of the other items either a narrowed id interval on a slot or an ItemPlan
 * listing the slots it needs. An aggregate gets a nested plan from a second Compiler with slots of
 * its own. compileRule() compiles the body before the head, so that head arguments find the slots
 * the body gave out. testPredicate() decides contains and match, and holds() the six ordering and
 * equality operators.
 */
#include "rules/RulePlan.h"

#include "rules/AggregateTable.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/Overloaded.h"

namespace {

// Compiles the items of a rule's body, or of an aggregate's braces, into a
// plan: kind by kind, so that slots are numbered and items listed first for
// the atoms, then the comparisons with constants, the other comparisons,
// the negated atoms and the aggregates.
class Compiler {
public:
    // The plan, the pool and `find` are kept by reference and must outlive the compiler.
    // `newNumbers` decides whether a comparison with a constant becomes an id interval (false) or
    // an item tested by value (true); the braces of aggregates get the same setting.
    Compiler(RulePlan& plan, const CellPool& pool, const std::function<Relation*(const std::string&)>& find,
             bool newNumbers)
        : plan_(plan), pool_(pool), find_(find), newNumbers_(newNumbers) {}

    // Slots are numbered by first mention: asking for X, Y, X gives 0, 1, 0. The per-slot vectors
    // of the plan grow together here, so a slot number is a valid index into each of them.
    std::uint32_t slotOf(const std::string& name) {
        auto [it, added] = slots_.emplace(name, plan_.slotCount);
        if (added) {
            ++plan_.slotCount;
            plan_.slotNames.push_back(name);
            plan_.low.push_back(0);
            // A new slot starts with the inclusive interval of all ids, which comparisons then
            // only narrow. The test for an empty pool keeps size() - 1 from wrapping around.
            plan_.high.push_back(pool_.size() == 0 ? 0 : static_cast<CellId>(pool_.size() - 1));
            plan_.limited.push_back(false);
        }
        return it->second;
    }

    // A wildcard keeps the default ArgPlan and takes no slot, so two wildcards in one atom are not
    // forced to be equal.
    ArgPlan argOf(const Term& term) {
        ArgPlan arg;
        if (term.kind == Term::Kind::Constant) {
            arg.kind = ArgPlan::Kind::Constant;
            arg.value = term.cell;
        } else if (term.kind == Term::Kind::Variable) {
            arg.kind = ArgPlan::Kind::Variable;
            arg.value = slotOf(term.text);
        }
        return arg;
    }

    // The relation is null when `find` knows no such name. The callers handle that differently: a
    // positive atom makes the plan never hold, a negated one is dropped.
    AtomPlan atomOf(const BodyAtom& atom) {
        AtomPlan a;
        a.relation = find_(atom.name);
        for (const Term& t : atom.args) a.args.push_back(argOf(t));
        return a;
    }

    // Going kind by kind matters for correctness, not only for numbering: in X=5,p(X) the atom is
    // compiled first although written last, so the equality already sees X as bound by an atom.
    void body(const std::vector<BodyItem>& items) {
        visitByKind(items, Overloaded{
                               [&](const BodyAtom& atom) { compile(atom); },
                               [&](const Condition& c) { compile(c); },
                               [&](const Comparison& c) { compile(c); },
                               [&](const NegatedAtom& n) { compile(n); },
                               [&](const Aggregate& a) { compile(a); },
                           });
        // A slot set to a constant that its other comparisons exclude
        // (X=5,X>7): the constant is an ordered id, so its interval tells.
        for (const auto& [slot, cell] : plan_.preset)
            if (cell < plan_.low[slot] || cell > plan_.high[slot]) plan_.never = true;
    }

private:
    RulePlan& plan_;
    const CellPool& pool_;
    const std::function<Relation*(const std::string&)>& find_;
    bool newNumbers_;
    // Each Compiler has its own names, so an X inside braces and an X outside have separate slots
    // in separate plans; only the aggregate's group links the two.
    std::map<std::string, std::uint32_t> slots_;
    // The variables the items compiled so far bind; an aggregate's result
    // binds its slot unless an earlier item bound it.
    std::set<std::string> bound_;

    void compile(const BodyAtom& atom) {
        plan_.atoms.push_back(atomOf(atom));
        if (plan_.atoms.back().relation == nullptr) plan_.never = true;
        for (const Term& t : atom.args)
            if (t.kind == Term::Kind::Variable) bound_.insert(t.text);
    }

    // A negated atom over a relation that does not exist always holds.
    void compile(const NegatedAtom& negated) {
        ItemPlan item;
        item.kind = ItemPlan::Kind::Negation;
        item.atom = atomOf(negated.atom);
        item.text = negated.atom.text;
        item.offset = negated.atom.offset;
        if (item.atom.relation == nullptr) return;
        // Only variables are needs; constants and wildcards wait for nothing, and !p(X,X) needs
        // X's slot once.
        for (const ArgPlan& a : item.atom.args)
            if (a.kind == ArgPlan::Kind::Variable) addNeed(item, a.value);
        plan_.items.push_back(std::move(item));
    }

    // Each comparison with a constant narrows its variable to an interval of
    // ids of the constant's own kind: numbers and strings never compare.
    void compile(const Condition& c) {
        const std::uint32_t slot = slotOf(c.variable);
        // Must be read before the next line inserts the variable, or every equality would find
        // itself already bound. It is also true when an earlier equality bound the variable.
        const bool atomBound = bound_.count(c.variable) != 0;
        if (c.code == 0) bound_.insert(c.variable);
        if (newNumbers_) {
            // Computed numbers lie outside every interval of ordered
            // ids: the comparison is checked by value, as an item.
            ItemPlan item;
            item.kind = ItemPlan::Kind::Compare;
            item.text = c.text;
            item.offset = c.offset;
            item.op = c.code == -2   ? CompareOp::Less
                      : c.code == -1 ? CompareOp::LessEqual
                      : c.code == 0  ? CompareOp::Equal
                      : c.code == 1  ? CompareOp::GreaterEqual
                                     : CompareOp::Greater;
            item.left.code.push_back({ExprCode::Instr::Op::Slot, 0, slot});
            item.right.code.push_back({ExprCode::Instr::Op::Cell, 0, c.constant});
            item.needs.push_back(slot);
            plan_.items.push_back(std::move(item));
            // With floats about, another value may equal the constant (1 and
            // 1.0): an atom's value is tested, not set.
            if (c.code == 0 && !(atomBound && pool_.hasFloats())) preset(slot, c.constant);
            // The slot's interval stays as it was in this mode; the item alone makes the test.
            return;
        }
        // Numbers take the ids below numberEnd() and strings those from there on. With numberEnd()
        // 10 and 25 ids, a number's range is 0 to 9 and a string's 10 to 24. The signed 64-bit
        // arithmetic lets a bound become -1 without wrapping.
        const bool number = c.constant < pool_.numberEnd();
        const std::int64_t typeLow = number ? 0 : pool_.numberEnd();
        const std::int64_t typeHigh =
            number ? static_cast<std::int64_t>(pool_.numberEnd()) - 1 : static_cast<std::int64_t>(pool_.size()) - 1;
        // A number's neighbours of equal value (1 and 1.0) compare equal to it.
        std::int64_t first = c.constant, last = c.constant;
        // Widens the constant to the run of ids with its value. If ids 3 and 4 hold 1 and 1.0,
        // either constant gives first 3 and last 4, so X<1 ends at 2, X>1 starts at 5 and X=1
        // accepts 3 to 4.
        Number value, other;
        if (number && pool_.numberAt(c.constant, value)) {
            while (first > 0 && pool_.numberAt(static_cast<CellId>(first - 1), other) &&
                   compareValues(other, value) == 0)
                --first;
            while (last + 1 < typeHigh + 1 && pool_.numberAt(static_cast<CellId>(last + 1), other) &&
                   compareValues(other, value) == 0)
                ++last;
        }
        std::int64_t lo = typeLow, hi = typeHigh;
        switch (c.code) {
            case -2: hi = first - 1; break;
            case -1: hi = last; break;
            case 0: lo = first, hi = last; break;
            case 1: lo = first; break;
            case 2: lo = last + 1; break;
            default: lo = 1, hi = 0; break;
        }
        // Intersects with what earlier comparisons left, so X>3,X<=7 ends as one interval whatever
        // the order of the two.
        lo = std::max<std::int64_t>(lo, plan_.low[slot]);
        hi = std::min<std::int64_t>(hi, plan_.high[slot]);
        if (lo > hi) {
            plan_.never = true;
            // A bound may be -1 here (X below the smallest number), which is no id, so an empty
            // interval is stored as 1 to 0. It stays empty under each later intersection.
            lo = 1, hi = 0;
        }
        plan_.low[slot] = static_cast<CellId>(lo);
        plan_.high[slot] = static_cast<CellId>(hi);
        plan_.limited[slot] = true;
        // An equality sets its variable, unless an atom binds it and another
        // value equals the constant too: then the interval is the test.
        if (c.code == 0 && (first == last || !atomBound)) preset(slot, c.constant);
    }

    void compile(const Comparison& c) {
        ItemPlan item;
        item.text = c.text;
        item.offset = c.offset;
        item.op = c.op;
        auto slot = [&](const std::string& name) { return slotOf(name); };
        if (isPredicate(c.op)) {
            item.kind = ItemPlan::Kind::Predicate;
            item.negated = c.negated;
            item.left = compileExpression(c.left, slot);
            item.right = compileExpression(c.right, slot);
            needsOf(item, c.left);
            needsOf(item, c.right);
            // A pattern written as a constant is compiled once here; any other left side is looked
            // up by its text at each test in testPredicate().
            if (c.op == CompareOp::Match && c.left.kind == Expr::Kind::String) {
                std::string why;  // checked when the rule was read
                item.pattern = Pattern::compile(pool_.stringAt(c.left.cell), why);
            }
            // Built after needsOf() has filled the item's needs, since the node takes its slots,
            // and their names in the same order, from there.
            ExprCode::Node node;
            node.text = c.text;
            node.offset = c.offset;
            for (const std::uint32_t need : item.needs) {
                node.slots.push_back(need);
                node.names.push_back(plan_.slotNames[need]);
            }
            item.whole.nodes.push_back(std::move(node));
            plan_.items.push_back(std::move(item));
            return;
        }
        // The source always goes to the right side, whichever side the target was written on:
        // Y=X+1 and X+1=Y both bind Y and need only X. The target is left out of the needs, as the
        // item itself supplies it.
        if (c.binds != 0) {
            const Expr& target = c.binds == 1 ? c.left : c.right;
            item.kind = ItemPlan::Kind::Assign;
            item.binds = slotOf(target.text);
            item.right = compileExpression(c.binds == 1 ? c.right : c.left, slot);
            needsOf(item, c.binds == 1 ? c.right : c.left);
            bound_.insert(target.text);
        } else {
            item.kind = ItemPlan::Kind::Compare;
            item.left = compileExpression(c.left, slot);
            item.right = compileExpression(c.right, slot);
            needsOf(item, c.left);
            needsOf(item, c.right);
        }
        plan_.items.push_back(std::move(item));
    }

    // An aggregate: its braces as a rule of their own whose head is the
    // group; the result binds its slot, or tests it when something bound it
    // before.
    void compile(const Aggregate& a) {
        // Entry k of the inner head and entry k of the group are the same variable in two
        // numberings. For p(X,Y),N=count:{q(Z,X)} the group is X: slot 1 inside, after Z, and slot
        // 0 outside.
        AggregatePlan aggregate;
        aggregate.kind = a.kind;
        aggregate.correlated = a.correlated;
        aggregate.inner = std::make_unique<RulePlan>();
        RulePlan& inner = *aggregate.inner;
        inner.number = plan_.number;
        inner.line = plan_.line;
        Compiler innerCompiler(inner, pool_, find_, newNumbers_);
        innerCompiler.body(a.body);
        for (const std::string& g : a.group) {
            inner.headArgs.push_back(ArgPlan{ArgPlan::Kind::Variable, innerCompiler.slotOf(g)});
            aggregate.group.push_back(slotOf(g));
        }
        // The term is evaluated over the rows of the braces, so its names resolve to inner slots;
        // a count has no term.
        if (a.kind != Aggregate::Kind::Count)
            aggregate.term =
                compileExpression(a.term, [&](const std::string& name) { return innerCompiler.slotOf(name); });
        {
            ExprCode::Node node;
            // Keeps the text after the first "=" and moves the offset along with it: in "V = sum
            // T:{...}" the node starts 4 bytes into the item, at "sum".
            std::size_t at = a.text.find('=');
            at = at == std::string::npos ? 0 : at + 1;
            while (at < a.text.size() && a.text[at] == ' ') ++at;
            node.text = a.text.substr(at);
            node.offset = a.offset + at;
            for (std::size_t k = 0; k < a.group.size(); ++k) {
                node.slots.push_back(aggregate.group[k]);
                node.names.push_back(a.group[k]);
            }
            aggregate.result.nodes.push_back(std::move(node));
        }

        ItemPlan item;
        item.kind = ItemPlan::Kind::Aggregate;
        // The index of the entry pushed below, so it has to be taken before that push.
        item.aggregate = static_cast<std::uint32_t>(plan_.aggregates.size());
        item.text = a.text;
        item.offset = a.offset;
        item.needs = aggregate.group;
        const std::uint32_t result = slotOf(a.variable);
        // insert() reports whether the name is new. Of two aggregates with the same otherwise
        // unbound result V, the first binds V and the second needs it and tests against it.
        if (bound_.insert(a.variable).second)
            item.binds = result;
        else
            item.needs.push_back(result);
        plan_.aggregates.push_back(std::move(aggregate));
        plan_.items.push_back(std::move(item));
    }

    // The first equality with a constant on a slot presets it.
    void preset(std::uint32_t slot, CellId cell) {
        // Later equalities on the slot do not replace the first; they still count through their
        // interval or their item.
        for (const auto& p : plan_.preset)
            if (p.first == slot) return;
        plan_.preset.emplace_back(slot, cell);
    }
    void addNeed(ItemPlan& item, std::uint32_t slot) {
        if (std::find(item.needs.begin(), item.needs.end(), slot) == item.needs.end()) item.needs.push_back(slot);
    }
    void needsOf(ItemPlan& item, const Expr& e) {
        std::vector<std::string> names;
        collectVariables(e, names);
        for (const std::string& n : names) addNeed(item, slotOf(n));
    }
};

}  // namespace

// The right value is the text searched or matched, the left one the substring or pattern. If
// either is a number the predicate is false, so its negated form holds.
PredicateTest testPredicate(const ItemPlan& item, const TermValue& left, const TermValue& right, const CellPool& pool) {
    Number number;
    bool result = false;
    if (!termNumber(left, pool, number) && !termNumber(right, pool, number)) {
        const std::string_view text = termText(right, pool);
        if (item.op == CompareOp::Contains) {
            result = text.find(termText(left, pool)) != std::string_view::npos;
        } else {
            const Pattern* pattern = item.pattern != nullptr ? item.pattern.get() : patternOf(termText(left, pool));
            // Returned before the negation is applied, so that !match with an unusable pattern
            // does not pass as true.
            if (pattern == nullptr) return PredicateTest::BadPattern;
            result = pattern->matchesWhole(text);
        }
    }
    return result != item.negated ? PredicateTest::Holds : PredicateTest::False;
}

bool holds(const TermValue& left, CompareOp op, const TermValue& right, const CellPool& pool) {
    int order = 0;
    const CellId ordered = pool.orderedEnd();
    // Without floats, ordered ids sort as their values do, so comparing ids is enough. With
    // floats, 1 and 1.0 may have different ids and still be equal, and a computed value may have
    // no id; both go by value below.
    if (left.isId && right.isId && left.id < ordered && right.id < ordered && !pool.hasFloats()) {
        const bool leftNumber = left.id < pool.numberEnd(), rightNumber = right.id < pool.numberEnd();
        // A number and a string are unequal and have no order: of the six operators only != holds
        // between them.
        if (leftNumber != rightNumber) return op == CompareOp::NotEqual;
        order = left.id < right.id ? -1 : left.id > right.id ? 1 : 0;
    } else {
        Number x, y;
        const bool leftNumber = termNumber(left, pool, x);
        const bool rightNumber = termNumber(right, pool, y);
        if (leftNumber != rightNumber) return op == CompareOp::NotEqual;
        if (leftNumber) {
            // Numbers compare by value, whatever their kinds.
            const std::strong_ordering c = compareValues(x, y);
            order = c < 0 ? -1 : c > 0 ? 1 : 0;
        } else {
            order = compareTermValues(left, right, pool);
        }
    }
    switch (op) {
        case CompareOp::Less: return order < 0;
        case CompareOp::LessEqual: return order <= 0;
        case CompareOp::Equal: return order == 0;
        case CompareOp::GreaterEqual: return order >= 0;
        case CompareOp::Greater: return order > 0;
        // Stands for !=. The two predicates must not be passed in, as they would be read as !=
        // here; testPredicate() decides those.
        default: return order != 0;
    }
}

// `find` maps a name to its relation, or to null when there is none, and is used for the head as
// well as for the atoms. Pass newNumbers as true when values computed during evaluation can reach
// the comparisons, since such numbers lie outside the id intervals.
RulePlan compileRule(const Rule& rule, const CellPool& pool, const std::function<Relation*(const std::string&)>& find,
                     bool newNumbers) {
    RulePlan plan;
    plan.number = rule.number;
    plan.line = rule.line;
    Compiler compiler(plan, pool, find, newNumbers);
    compiler.body(rule.body);
    plan.head = find(rule.headName);
    // Runs after the body, so a head variable gets the slot that the body's items filled in rather
    // than claiming a number first.
    for (const Term& t : rule.head) plan.headArgs.push_back(compiler.argOf(t));
    return plan;
}
