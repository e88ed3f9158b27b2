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
        initial_.push_back(bind(planVariant(plan, -1)));
        for (std::size_t i = 0; i < plan.atoms.size(); ++i)
            if (grows_[relationNumber(plan.atoms[i].relation)]) deltas_.push_back(bind(planVariant(plan, static_cast<int>(i))));
    }
}

std::uint32_t Evaluator::relationNumber(Relation* relation) {
    for (std::uint32_t i = 0; i < relations_.size(); ++i)
        if (relations_[i] == relation) return i;
    relations_.push_back(relation);
    grows_.push_back(false);
    return static_cast<std::uint32_t>(relations_.size() - 1);
}

Evaluator::Runner Evaluator::bind(Variant variant) {
    Runner runner;
    runner.variant = std::move(variant);
    for (const Step& step : runner.variant.steps) {
        BoundStep bound;
        bound.relation = runner.variant.plan->atoms[step.atom].relation;
        bound.relationNo = relationNumber(bound.relation);
        if (!step.keyColumns.empty()) {
            bound.index = &bound.relation->index(step.keyColumns);
            bound.keyBuffer.resize(step.keyColumns.size());
        }
        runner.steps.push_back(std::move(bound));
    }
    runner.deltaRelation = runner.variant.deltaAtom >= 0 ? runner.steps.front().relationNo : 0;
    return runner;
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

void Evaluator::execute(Runner& runner, std::size_t stepNo) {
    if (stepNo == runner.steps.size()) {
        emit(*runner.variant.plan);
        return;
    }
    BoundStep& bound = runner.steps[stepNo];
    const Step& step = runner.variant.steps[stepNo];
    const Relation& relation = *bound.relation;
    std::size_t lo = 0, hi = end_[bound.relationNo];
    if (step.source == Source::Old) hi = oldEnd_[bound.relationNo];
    if (step.source == Source::Delta) lo = oldEnd_[bound.relationNo];
    if (bound.index == nullptr) {
        for (std::size_t r = lo; r < hi; ++r)
            if (apply(step, relation.rowData(r))) execute(runner, stepNo + 1);
        return;
    }
    for (std::size_t k = 0; k < step.key.size(); ++k) {
        const ArgPlan& a = step.key[k];
        bound.keyBuffer[k] = a.kind == ArgPlan::Kind::Constant ? a.value : slots_[a.value];
    }
    // Blocks come newest first, rows ascending within a block; the rows of a
    // block are fetched together, and the next block while this one is handled.
    for (std::uint32_t b = bound.index->find(relation, bound.keyBuffer.data()); b != HashIndex::kNone;) {
        const HashIndex::Block& block = bound.index->block(b);
        if (block.next != HashIndex::kNone) bound.index->prefetch(block.next);
        if (block.rows[0] < hi) {
            for (std::uint32_t i = 0; i < block.count; ++i) __builtin_prefetch(relation.rowData(block.rows[i]));
            for (std::uint32_t i = block.count; i-- > 0;) {
                const std::uint32_t r = block.rows[i];
                if (r >= hi) continue;
                if (r < lo) return;
                if (apply(step, relation.rowData(r))) execute(runner, stepNo + 1);
            }
        }
        b = block.next;
    }
}

void Evaluator::runVariant(Runner& runner) {
    // Indexes are brought up to date only when a variant about to run uses
    // them, so an index that only the first round needs stays small.
    for (BoundStep& step : runner.steps)
        if (step.index != nullptr) step.index->catchUp(*step.relation);
    begin(*runner.variant.plan);
    execute(runner, 0);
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
    for (Runner& r : initial_) runVariant(r);

    // Later rounds: only combinations with a row new in the round before.
    for (;;) {
        bool any = false;
        for (std::size_t i = 0; i < relations_.size(); ++i) {
            oldEnd_[i] = end_[i];
            end_[i] = relations_[i]->size();
            if (end_[i] > oldEnd_[i]) any = true;
        }
        if (!any) break;
        for (Runner& r : deltas_)
            if (end_[r.deltaRelation] > oldEnd_[r.deltaRelation]) runVariant(r);
    }
}
