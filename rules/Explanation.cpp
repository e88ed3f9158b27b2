/*
 * Rebuilds, after evaluation, how a stored row came to be. explain() drives an explicit stack of
 * open nodes; add() appends one node and, for a derived row met for the first time, tries the
 * rules in turn through derive(). derive() unifies the head with the row, then join() backtracks
 * over the body atoms while itemsHold() decides the remaining items. These steps communicate
 * through shared members (limitRound_, slots_, bound_, chosen_, decided_) that derive() resets, so
 * add() has to copy or move the results out before the next search starts.
 */
#include "rules/Explanation.h"

#include <algorithm>

#include "rules/ItemRuntime.h"

Explainer::Explainer(const ProgramPlan& program, const RoundEnds& ends, CellPool& cells, Evaluator& evaluator)
    : plans_(program.rules), ends_(ends), cells_(cells), evaluator_(evaluator), orders_(program.rules.size()) {}

// Counts the round ends at or below the row number. With ends {5, 8, 8, 10}, row 4 gives 0
// (loaded), row 5 gives 1, and row 8 gives 3, because round 2 added nothing and its equal end is
// passed over too.
std::size_t Explainer::roundOf(const Relation& relation, std::uint32_t row) const {
    auto it = ends_.find(&relation);
    if (it == ends_.end()) return 0;
    const std::vector<std::size_t>& ends = it->second;
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), std::size_t{row}) - ends.begin());
}

// The inverse bound of roundOf: with ends {5, 8, 8, 10}, round 3 may read ends[2] = 8 rows,
// numbers 0 to 7. `round` must be at least 1, since round - 1 is unsigned; add() returns before
// searching for a row of round 0. A relation without an entry is readable in full.
std::size_t Explainer::rowsBefore(const Relation& relation, std::size_t round) const {
    auto it = ends_.find(&relation);
    if (it == ends_.end()) return relation.storedRows();
    const std::vector<std::size_t>& ends = it->second;
    return ends[std::min(round - 1, ends.size() - 1)];
}

// Cached under plan.number, which must therefore be below the number of rules. orders_ is sized
// once in the constructor, so the returned reference stays valid while join() recurses with it.
const Variant& Explainer::orderOf(const RulePlan& plan) {
    std::optional<Variant>& order = orders_[plan.number];
    if (!order) {
        // The head row gives the head's variables; equalities give theirs.
        std::vector<bool> bound(plan.slotCount, false);
        for (const ArgPlan& a : plan.headArgs)
            if (a.kind == ArgPlan::Kind::Variable) bound[a.value] = true;
        for (const auto& [slot, cell] : plan.preset) bound[slot] = true;
        order = planLookups(plan, std::move(bound));
    }
    return *order;
}

std::vector<DerivationNode> Explainer::explain(const Relation& relation, std::uint32_t row) {
    nodes_.clear();
    seen_.clear();
    std::vector<Open> open;
    add(relation, row, 0, open);
    while (!open.empty()) {
        Open& top = open.back();
        const RulePlan& plan = *nodes_[top.node].plan;
        if (top.next == plan.atoms.size()) {
            open.pop_back();
            continue;
        }
        const std::size_t atom = top.next++;
        const std::size_t parent = top.node;
        // The next node's index is noted before add() runs, because add() always appends exactly
        // one node and gives it this index, even when the row is only a reference to an earlier
        // node.
        nodes_[parent].uses.push_back(nodes_.size());
        // May open a node, which moves `top`.
        add(*plan.atoms[atom].relation, top.chosen[atom], nodes_[parent].depth + 1, open);
    }
    return std::move(nodes_);
}

void Explainer::add(const Relation& relation, std::uint32_t row, std::size_t depth, std::vector<Open>& open) {
    const std::size_t at = nodes_.size();
    DerivationNode node;
    node.relation = &relation;
    node.row = row;
    node.depth = depth;
    node.round = roundOf(relation, row);
    // emplace leaves an existing entry alone, so each repeat points at the first node of the row,
    // the one that may carry the derivation.
    auto [it, fresh] = seen_.emplace(std::make_pair(&relation, row), at);
    if (!fresh) node.seeAbove = static_cast<long>(it->second);
    nodes_.push_back(std::move(node));
    if (!fresh || nodes_[at].round == 0) return;

    for (const RulePlan& plan : plans_) {
        if (plan.head != &relation || plan.never) continue;
        // The first rule in program order that succeeds is the one shown. Since its body rows come
        // from strictly earlier rounds, rounds fall along every path and the walk ends.
        if (!derive(plan, relation.rowData(row), nodes_[at].round)) continue;
        nodes_[at].plan = &plan;
        nodes_[at].slots = slots_;
        // What the negated atoms and aggregates saw when they held for this binding.
        for (std::size_t i = 0; i < plan.items.size(); ++i)
            if (plan.items[i].kind == ItemPlan::Kind::Negation || plan.items[i].kind == ItemPlan::Kind::Aggregate)
                nodes_[at].facts.push_back(std::move(decided_[i]));
        open.push_back(Open{at, chosen_});
        return;
    }
}

bool Explainer::derive(const RulePlan& plan, const CellId* row, std::size_t round) {
    limitRound_ = round;
    slots_.assign(plan.slotCount, 0);
    chosen_.assign(plan.atoms.size(), 0);
    bound_.assign(plan.slotCount, false);
    decided_.assign(plan.items.size(), DerivationFact{});
    auto bind = [&](std::uint32_t slot, CellId cell) { return bindSlot(plan, slot, cell); };
    for (std::size_t i = 0; i < plan.headArgs.size(); ++i) {
        const ArgPlan& a = plan.headArgs[i];
        if (a.kind == ArgPlan::Kind::Constant && row[i] != a.value) return false;
        // A variable repeated in the head must meet equal cells: for a head p(X,X) and row (3,4),
        // the first argument binds X to 3 and the second then fails the comparison.
        if (a.kind == ArgPlan::Kind::Variable && !bind(a.value, row[i])) return false;
    }
    for (const auto& [slot, cell] : plan.preset)
        if (!bind(slot, cell)) return false;
    const Variant& order = orderOf(plan);
    // Items that need no body atom are decided first, so a rule they rule out costs no join.
    if (!itemsHold(plan, order.before)) return false;
    return join(order, 0);
}

// A slot already bound only accepts the same cell; an unbound one is set only if admits() agrees,
// and stays unbound otherwise.
bool Explainer::bindSlot(const RulePlan& plan, std::uint32_t slot, CellId cell) {
    if (bound_[slot]) return slots_[slot] == cell;
    if (!admits(plan, slot, cell)) return false;
    bound_[slot] = true;
    slots_[slot] = cell;
    return true;
}

// Explanation's side of the item runtime (ItemRuntime.h): the head row's
// variables and those the search bound are bound; a negated atom is looked up
// over its whole relation, and an aggregate's value comes from the evaluator.
// Each negated atom and aggregate leaves what it saw in decided_, so that the
// facts of a derivation are those of the decisions that let it through.
struct Explainer::ItemContext {
    Explainer& explainer;
    const RulePlan& plan;

    CellPool& pool() const { return explainer.cells_; }
    bool bound(std::uint32_t slot) const { return explainer.bound_[slot]; }
    DerivationFact& factOf(const ItemPlan& item) const {
        // The item's index comes from pointer arithmetic, so `item` must be a reference into
        // plan.items, never a copy.
        DerivationFact& fact = explainer.decided_[static_cast<std::size_t>(&item - plan.items.data())];
        fact.item = &item;
        return fact;
    }
    bool anyRowMatches(const ItemPlan& item, const CellId* slots) const {
        DerivationFact& fact = factOf(item);
        // The same item may be decided for many candidate rows; clearing keeps only what the
        // latest decision saw, which on success is the one that let the binding through.
        fact.values.clear();
        std::vector<std::uint32_t> columns;
        std::vector<CellId> key;
        for (std::uint32_t c = 0; c < item.atom.args.size(); ++c) {
            const ArgPlan& a = item.atom.args[c];
            fact.values.push_back(a.kind == ArgPlan::Kind::Constant   ? a.value
                                  : a.kind == ArgPlan::Kind::Variable ? slots[a.value]
                                                                      : CellPool::kNone);
            if (a.kind == ArgPlan::Kind::Wildcard) continue;
            columns.push_back(c);
            key.push_back(fact.values.back());
        }
        Relation& relation = *item.atom.relation;
        // With wildcards alone there is no key to look up, so one stored row is enough to match.
        if (columns.empty()) return relation.storedRows() != 0;
        return explainer.lookup(relation, columns, relation.storedRows()).hasKey(key.data(), &relation.store());
    }
    CellId* groupRoom(std::size_t cells) const {
        explainer.group_.resize(cells);
        return explainer.group_.data();
    }
    CellId aggregateValue(const ItemPlan& item, const AggregatePlan& aggregate, const CellId* group) const {
        DerivationFact& fact = factOf(item);
        // The group is copied because it may lie in group_, which the next aggregate overwrites.
        fact.values.assign(group, group + aggregate.group.size());
        fact.bindings = 0;
        fact.result = explainer.evaluator_.aggregateResult(item.id, aggregate, group, &fact.bindings);
        return fact.result;
    }
    // A row is never derived through a result that could not be had.
    static ArithmeticFailure aggregateFailure(const ItemPlan&, const AggregatePlan&, const CellId*) {
        return ArithmeticFailure::None;
    }
};

bool Explainer::itemsHold(const RulePlan& plan, const std::vector<std::uint32_t>& items) {
    ItemContext context{*this, plan};
    for (const std::uint32_t i : items) {
        const ItemPlan& item = plan.items[i];
        // A binding whose arithmetic fails derives nothing.
        if (decideItem(plan, item, slots_.data(), context).kind != ItemOutcome::Kind::Holds) return false;
        // Marked at once, so that later items in the list see the slot as bound. After a failure
        // some marks may remain; join() restores bound_, and derive() starts afresh.
        if (item.binds != kNoSlot) bound_[item.binds] = true;
    }
    return true;
}

// Depth-first search with one level of recursion per body atom. It returns true at the first
// complete binding, leaving slots_ and chosen_ as they are for add() to take.
bool Explainer::join(const Variant& order, std::size_t stepNo) {
    if (stepNo == order.steps.size()) return true;
    const RulePlan& plan = *order.plan;
    const Step& step = order.steps[stepNo];
    Relation& relation = *plan.atoms[step.atom].relation;
    const std::size_t limit = rowsBefore(relation, limitRound_);

    auto tryRow = [&](std::uint32_t r) {
        if (!applyOps(step.ops, relation.rowData(r), plan, slots_.data())) return false;
        // Only items consult bound_ during the join, so a rule without them skips copying and
        // restoring it for every row.
        if (plan.items.empty()) {
            chosen_[step.atom] = r;
            return join(order, stepNo + 1);
        }
        // What the items bind is bound for this row only.
        const std::vector<bool> before = bound_;
        for (const Op& op : step.ops)
            if (op.kind == Op::Kind::Bind) bound_[op.value] = true;
        if (!itemsHold(plan, step.items)) {
            bound_ = before;
            return false;
        }
        chosen_[step.atom] = r;
        if (join(order, stepNo + 1)) return true;
        bound_ = before;
        return false;
    };

    if (step.keyColumns.empty()) {
        for (std::size_t r = 0; r < limit; ++r)
            if (tryRow(static_cast<std::uint32_t>(r))) return true;
        return false;
    }
    std::vector<CellId> key(step.key.size());
    for (std::size_t k = 0; k < key.size(); ++k)
        key[k] = step.key[k].kind == ArgPlan::Kind::Constant ? step.key[k].value : slots_[step.key[k].value];
    // The limit is passed again because the index may cover later rows: a relation's own index is
    // not cut at the round, and a prefix index can have grown past it.
    return lookup(relation, step.keyColumns, limit).findOldest(key.data(), limit, &relation.store(), tryRow);
}

const HashIndex& Explainer::lookup(Relation& relation, const std::vector<std::uint32_t>& columns, std::size_t limit) {
    if (const HashIndex* own = relation.findIndex(columns)) return *own;
    PrefixIndex& prefix = prefixIndexes_[{&relation, columns}];
    if (!prefix.index) prefix.index = std::make_unique<HashIndex>(columns, relation.arity(), false);
    if (prefix.rows < limit) {
        // At least doubled, so that searches asking for a little more each
        // time do not rebuild the index's table again and again.
        const std::size_t rows = std::min(relation.storedRows(), std::max(limit, 2 * prefix.rows));
        prefix.index->add(relation.rowData(prefix.rows), rows - prefix.rows, &relation.store());
        prefix.rows = rows;
    }
    return *prefix.index;
}
