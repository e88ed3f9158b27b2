#include "rules/Evaluator.h"

#include <algorithm>

Evaluator::Evaluator(const std::vector<RulePlan>& plans) : plans_(plans) {
    for (const RulePlan& plan : plans_) {
        if (plan.head != nullptr) {
            const std::uint32_t no = relationNumber(plan.head);
            grows_[no] = true;
        }
        for (const AtomPlan& atom : plan.atoms)
            if (atom.relation != nullptr) relationNumber(atom.relation);
    }
    for (const RulePlan& plan : plans_) {
        if (plan.never) continue;
        if (plan.atoms.empty()) {
            atomless_.push_back(&plan);
            continue;
        }
        initial_.push_back(buildVariant(plan, -1));
        for (std::size_t i = 0; i < plan.atoms.size(); ++i)
            if (grows_[relationNumber(plan.atoms[i].relation)]) deltas_.push_back(buildVariant(plan, static_cast<int>(i)));
    }
}

std::uint32_t Evaluator::relationNumber(Relation* relation) {
    for (std::uint32_t i = 0; i < relations_.size(); ++i)
        if (relations_[i] == relation) return i;
    relations_.push_back(relation);
    grows_.push_back(false);
    return static_cast<std::uint32_t>(relations_.size() - 1);
}

Evaluator::Variant Evaluator::buildVariant(const RulePlan& plan, int deltaAtom) {
    Variant variant;
    variant.plan = &plan;
    variant.initial = deltaAtom < 0;
    std::vector<bool> bound(plan.slotCount, false);
    for (const auto& [slot, cell] : plan.preset) bound[slot] = true;

    auto boundCount = [&](const AtomPlan& atom) {
        int n = 0;
        for (const ArgPlan& a : atom.args)
            if (a.kind == ArgPlan::Kind::Constant || (a.kind == ArgPlan::Kind::Variable && bound[a.value])) ++n;
        return n;
    };

    std::vector<bool> placed(plan.atoms.size(), false);
    std::vector<std::size_t> order;
    if (deltaAtom >= 0) {
        order.push_back(static_cast<std::size_t>(deltaAtom));
    } else {
        std::size_t best = 0;
        for (std::size_t i = 1; i < plan.atoms.size(); ++i)
            if (boundCount(plan.atoms[i]) > boundCount(plan.atoms[best])) best = i;
        order.push_back(best);
    }
    for (;;) {
        const std::size_t at = order.back();
        placed[at] = true;
        const AtomPlan& atom = plan.atoms[at];
        const bool first = order.size() == 1;

        Step step;
        step.relation = atom.relation;
        step.relationNo = relationNumber(atom.relation);
        if (deltaAtom < 0)
            step.source = Source::Full;
        else if (static_cast<int>(at) == deltaAtom)
            step.source = Source::Delta;
        else
            step.source = static_cast<int>(at) < deltaAtom ? Source::Old : Source::Full;

        // Columns whose value is known before this step: looked up through an
        // index, except in the first step, which scans.
        std::vector<std::uint32_t> keyColumns;
        std::vector<Op> checks, binds;
        std::vector<bool> boundHere(plan.slotCount, false);
        for (std::uint32_t col = 0; col < atom.args.size(); ++col) {
            const ArgPlan& a = atom.args[col];
            if (a.kind == ArgPlan::Kind::Wildcard) continue;
            const bool known = a.kind == ArgPlan::Kind::Constant || bound[a.value];
            if (known && !first) {
                keyColumns.push_back(col);
                step.key.push_back(a);
            } else if (a.kind == ArgPlan::Kind::Constant) {
                checks.push_back(Op{Op::Kind::CheckConstant, col, a.value});
            } else if (bound[a.value] || boundHere[a.value]) {
                (boundHere[a.value] ? binds : checks).push_back(Op{Op::Kind::CheckSlot, col, a.value});
            } else {
                boundHere[a.value] = true;
                binds.push_back(Op{Op::Kind::Bind, col, a.value, plan.limited[a.value]});
            }
        }
        if (!keyColumns.empty()) {
            step.index = &atom.relation->index(keyColumns);
            step.keyBuffer.resize(keyColumns.size());
        }
        step.ops = std::move(checks);
        step.ops.insert(step.ops.end(), binds.begin(), binds.end());
        for (std::uint32_t s = 0; s < plan.slotCount; ++s)
            if (boundHere[s]) bound[s] = true;
        variant.steps.push_back(std::move(step));

        // Next: the unplaced atom with the most known columns.
        int bestCount = -1;
        std::size_t best = 0;
        for (std::size_t i = 0; i < plan.atoms.size(); ++i) {
            if (placed[i]) continue;
            const int n = boundCount(plan.atoms[i]);
            if (n > bestCount) bestCount = n, best = i;
        }
        if (bestCount < 0) break;
        order.push_back(best);
    }
    variant.deltaRelation = deltaAtom >= 0 ? variant.steps.front().relationNo : 0;
    return variant;
}

bool Evaluator::apply(const Step& step, const CellId* row) {
    for (const Op& op : step.ops) {
        const CellId cell = row[op.column];
        switch (op.kind) {
            case Op::Kind::CheckConstant:
                if (cell != op.value) return false;
                break;
            case Op::Kind::CheckSlot:
                if (cell != slots_[op.value]) return false;
                break;
            case Op::Kind::Bind:
                if (op.limited && (cell < current_->low[op.value] || cell > current_->high[op.value])) return false;
                slots_[op.value] = cell;
                break;
        }
    }
    return true;
}

void Evaluator::emit(const RulePlan& plan) {
    for (const ArgPlan& a : plan.headArgs) pending_.push_back(a.kind == ArgPlan::Kind::Constant ? a.value : slots_[a.value]);
    if (pending_.size() >= 256 * plan.headArgs.size()) flush();
}

// Derived rows go into the head in batches; no variant reads rows added in
// the current round, so holding them back changes nothing.
void Evaluator::flush() {
    if (current_ == nullptr || pending_.empty()) return;
    current_->head->insertMany(pending_.data(), pending_.size() / current_->headArgs.size());
    pending_.clear();
}

void Evaluator::execute(Variant& variant, std::size_t stepNo) {
    if (stepNo == variant.steps.size()) {
        emit(*variant.plan);
        return;
    }
    Step& step = variant.steps[stepNo];
    const Relation& relation = *step.relation;
    std::size_t lo = 0, hi = end_[step.relationNo];
    if (step.source == Source::Old) hi = oldEnd_[step.relationNo];
    if (step.source == Source::Delta) lo = oldEnd_[step.relationNo];
    if (step.index == nullptr) {
        for (std::size_t r = lo; r < hi; ++r)
            if (apply(step, relation.rowData(r))) execute(variant, stepNo + 1);
        return;
    }
    for (std::size_t k = 0; k < step.key.size(); ++k) {
        const ArgPlan& a = step.key[k];
        step.keyBuffer[k] = a.kind == ArgPlan::Kind::Constant ? a.value : slots_[a.value];
    }
    // Blocks come newest first, rows ascending within a block; the rows of a
    // block are fetched together, and the next block while this one is handled.
    for (std::uint32_t b = step.index->find(relation, step.keyBuffer.data()); b != HashIndex::kNone;) {
        const HashIndex::Block& block = step.index->block(b);
        if (block.next != HashIndex::kNone) step.index->prefetch(block.next);
        if (block.rows[0] < hi) {
            for (std::uint32_t i = 0; i < block.count; ++i) __builtin_prefetch(relation.rowData(block.rows[i]));
            for (std::uint32_t i = block.count; i-- > 0;) {
                const std::uint32_t r = block.rows[i];
                if (r >= hi) continue;
                if (r < lo) return;
                if (apply(step, relation.rowData(r))) execute(variant, stepNo + 1);
            }
        }
        b = block.next;
    }
}

void Evaluator::runVariant(Variant& variant) {
    // Indexes are brought up to date only when a variant about to run uses
    // them, so an index that only the first round needs stays small.
    for (Step& step : variant.steps)
        if (step.index != nullptr) step.index->catchUp(*step.relation);
    begin(*variant.plan);
    execute(variant, 0);
    flush();
}

void Evaluator::begin(const RulePlan& plan) {
    current_ = &plan;
    slots_.assign(plan.slotCount, 0);
    for (const auto& [slot, cell] : plan.preset) slots_[slot] = cell;
}

void Evaluator::run() {
    for (const RulePlan& plan : plans_)
        if (plan.head != nullptr) plan.head->trackRows();
    oldEnd_.assign(relations_.size(), 0);
    end_.assign(relations_.size(), 0);
    for (std::size_t i = 0; i < relations_.size(); ++i) end_[i] = relations_[i]->size();

    // First round: every rule on the relations as they stand.
    for (const RulePlan* plan : atomless_) {
        begin(*plan);
        emit(*plan);
        flush();
    }
    for (Variant& v : initial_) runVariant(v);

    // Later rounds: only combinations with a row new in the round before.
    for (;;) {
        bool any = false;
        for (std::size_t i = 0; i < relations_.size(); ++i) {
            oldEnd_[i] = end_[i];
            end_[i] = relations_[i]->size();
            if (end_[i] > oldEnd_[i]) any = true;
        }
        if (!any) break;
        for (Variant& v : deltas_)
            if (end_[v.deltaRelation] > oldEnd_[v.deltaRelation]) runVariant(v);
    }
}
