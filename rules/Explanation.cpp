#include "rules/Explanation.h"

#include <algorithm>

std::uint64_t Explainer::packKey(const CellId* cells, const std::vector<std::uint32_t>& columns) {
    std::uint64_t key = 0;
    for (const std::uint32_t c : columns) key = (key << 32) | cells[c];
    return key;
}

const Explainer::Lookup& Explainer::lookup(const Relation& relation, const std::vector<std::uint32_t>& columns) {
    auto [it, fresh] = lookups_.try_emplace(std::make_pair(&relation, columns));
    if (fresh) {
        Lookup& entries = it->second;
        entries.resize(relation.storedRows());
        for (std::size_t r = 0; r < entries.size(); ++r)
            entries[r] = Entry{packKey(relation.rowData(r), columns), static_cast<std::uint32_t>(r)};
        std::sort(entries.begin(), entries.end());
    }
    return it->second;
}

std::size_t Explainer::roundOf(const Relation& relation, std::uint32_t row) const {
    auto it = ends_.find(&relation);
    if (it == ends_.end()) return 0;
    const std::vector<std::size_t>& ends = it->second;
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), std::size_t{row}) - ends.begin());
}

std::size_t Explainer::rowsBefore(const Relation& relation, std::size_t round) const {
    auto it = ends_.find(&relation);
    if (it == ends_.end()) return relation.storedRows();
    const std::vector<std::size_t>& ends = it->second;
    return ends[std::min(round - 1, ends.size() - 1)];
}

std::vector<DerivationNode> Explainer::explain(const Relation& relation, std::uint32_t row) {
    nodes_.clear();
    seen_.clear();
    build(relation, row);
    return std::move(nodes_);
}

std::size_t Explainer::build(const Relation& relation, std::uint32_t row) {
    const std::size_t at = nodes_.size();
    DerivationNode node;
    node.relation = &relation;
    node.row = row;
    node.round = roundOf(relation, row);
    auto [it, fresh] = seen_.emplace(std::make_pair(&relation, row), at);
    if (!fresh) node.seeAbove = static_cast<long>(it->second);
    nodes_.push_back(std::move(node));
    if (!fresh || nodes_[at].round == 0) return at;

    for (const RulePlan& plan : plans_) {
        if (plan.head != &relation || plan.never) continue;
        if (!derive(plan, relation.rowData(row), nodes_[at].round)) continue;
        nodes_[at].plan = &plan;
        nodes_[at].slots = slots_;
        const std::vector<std::uint32_t> chosen = chosen_;  // the next build() searches again
        for (std::size_t a = 0; a < plan.atoms.size(); ++a) {
            const std::size_t use = build(*plan.atoms[a].relation, chosen[a]);
            nodes_[at].uses.push_back(use);
        }
        break;
    }
    return at;
}

bool Explainer::derive(const RulePlan& plan, const CellId* row, std::size_t round) {
    limitRound_ = round;
    slots_.assign(plan.slotCount, 0);
    bound_.assign(plan.slotCount, false);
    placed_.assign(plan.atoms.size(), false);
    chosen_.assign(plan.atoms.size(), 0);
    auto bind = [&](std::uint32_t slot, CellId cell) {
        if (bound_[slot]) return slots_[slot] == cell;
        if (plan.limited[slot] && (cell < plan.low[slot] || cell > plan.high[slot])) return false;
        bound_[slot] = true;
        slots_[slot] = cell;
        return true;
    };
    for (std::size_t i = 0; i < plan.headArgs.size(); ++i) {
        const ArgPlan& a = plan.headArgs[i];
        if (a.kind == ArgPlan::Kind::Constant && row[i] != a.value) return false;
        if (a.kind == ArgPlan::Kind::Variable && !bind(a.value, row[i])) return false;
    }
    for (const auto& [slot, cell] : plan.preset)
        if (!bind(slot, cell)) return false;
    return join(plan, 0);
}

bool Explainer::join(const RulePlan& plan, std::size_t placedCount) {
    if (placedCount == plan.atoms.size()) return true;
    // The unplaced atom with the most known columns goes next; of equals, the
    // one over fewer rows.
    std::size_t best = plan.atoms.size();
    int bestKnown = -1;
    for (std::size_t i = 0; i < plan.atoms.size(); ++i) {
        if (placed_[i]) continue;
        int known = 0;
        for (const ArgPlan& a : plan.atoms[i].args)
            if (a.kind == ArgPlan::Kind::Constant || (a.kind == ArgPlan::Kind::Variable && bound_[a.value])) ++known;
        if (known > bestKnown ||
            (known == bestKnown && plan.atoms[i].relation->storedRows() < plan.atoms[best].relation->storedRows()))
            best = i, bestKnown = known;
    }
    const AtomPlan& atom = plan.atoms[best];
    const Relation& relation = *atom.relation;
    const std::size_t limit = rowsBefore(relation, limitRound_);

    // Up to two known columns are looked up (more would not pack into one
    // key); the others are checked row by row.
    std::vector<std::uint32_t> keyColumns;
    std::vector<CellId> key;
    for (std::uint32_t c = 0; c < atom.args.size() && keyColumns.size() < 2; ++c) {
        const ArgPlan& a = atom.args[c];
        if (a.kind == ArgPlan::Kind::Constant || (a.kind == ArgPlan::Kind::Variable && bound_[a.value])) {
            keyColumns.push_back(c);
            key.push_back(a.kind == ArgPlan::Kind::Constant ? a.value : slots_[a.value]);
        }
    }

    placed_[best] = true;
    std::vector<std::uint32_t> newlyBound;
    auto tryRow = [&](std::uint32_t r) {
        const CellId* cells = relation.rowData(r);
        newlyBound.clear();
        bool ok = true;
        for (std::uint32_t c = 0; c < atom.args.size() && ok; ++c) {
            const ArgPlan& a = atom.args[c];
            if (a.kind == ArgPlan::Kind::Constant) {
                ok = cells[c] == a.value;
            } else if (a.kind == ArgPlan::Kind::Variable) {
                if (bound_[a.value]) {
                    ok = slots_[a.value] == cells[c];
                } else if (plan.limited[a.value] && (cells[c] < plan.low[a.value] || cells[c] > plan.high[a.value])) {
                    ok = false;
                } else {
                    bound_[a.value] = true;
                    slots_[a.value] = cells[c];
                    newlyBound.push_back(a.value);
                }
            }
        }
        if (ok) {
            chosen_[best] = r;
            if (join(plan, placedCount + 1)) return true;
        }
        for (const std::uint32_t slot : newlyBound) bound_[slot] = false;
        return false;
    };

    // Oldest rows first, so that the tree stays shallow.
    bool found = false;
    if (keyColumns.empty()) {
        for (std::size_t r = 0; r < limit && !found; ++r) found = tryRow(static_cast<std::uint32_t>(r));
    } else {
        const Lookup& entries = lookup(relation, keyColumns);
        std::uint64_t packed = 0;
        for (const CellId k : key) packed = (packed << 32) | k;
        for (auto at = std::lower_bound(entries.begin(), entries.end(), Entry{packed, 0});
             at != entries.end() && at->key == packed && at->row < limit && !found; ++at)
            found = tryRow(at->row);
    }
    if (!found) placed_[best] = false;
    return found;
}
