#include "rules/Evaluator.h"

#include <algorithm>

Evaluator::Evaluator(const std::vector<RulePlan>& plans, CellId idLimit, bool logAll) : plans_(plans) {
    for (const RulePlan& plan : plans_) {
        if (plan.head != nullptr) grows_[relationNumber(plan.head)] = true;
        for (const AtomPlan& atom : plan.atoms)
            if (atom.relation != nullptr) relationNumber(atom.relation);
    }
    headNo_.reserve(plans_.size());
    for (const RulePlan& plan : plans_) headNo_.push_back(plan.head != nullptr ? relationNumber(plan.head) : 0);

    // Plan every variant first: which relations must keep a log (be scanned
    // in full by a later round while they grow) follows from the plans.
    std::vector<Variant> initial, deltas;
    for (const RulePlan& plan : plans_) {
        if (plan.never) continue;
        if (plan.atoms.empty()) {
            atomless_.push_back(&plan);
            continue;
        }
        // The first round reads relations as they stand; a rule with an atom
        // over a relation that only rules fill, and that starts empty, can
        // derive nothing in it.
        bool empty = false;
        for (const AtomPlan& atom : plan.atoms)
            if (grows_[relationNumber(atom.relation)] && atom.relation->storedRows() == 0) empty = true;
        if (!empty) initial.push_back(planVariant(plan, -1));
        for (std::size_t i = 0; i < plan.atoms.size(); ++i)
            if (grows_[relationNumber(plan.atoms[i].relation)]) deltas.push_back(planVariant(plan, static_cast<int>(i)));
    }
    std::vector<bool> needsLog(relations_.size(), false);
    auto note = [&](const Variant& v) {
        for (const Step& step : v.steps) {
            const std::uint32_t no = relationNumber(v.plan->atoms[step.atom].relation);
            if (!grows_[no]) continue;
            if (step.keyColumns.empty() && v.deltaAtom >= 0 && step.source != Source::Delta) needsLog[no] = true;
        }
    };
    for (const Variant& v : initial) note(v);
    for (const Variant& v : deltas) note(v);
    for (std::uint32_t i = 0; i < relations_.size(); ++i)
        if (grows_[i]) relations_[i]->startDeriving(logAll || needsLog[i] || relations_[i]->storedRows() != 0, idLimit);

    for (Variant& v : initial) initial_.push_back(bind(std::move(v)));
    deltasOf_.resize(relations_.size());
    for (Variant& v : deltas) {
        deltas_.push_back(bind(std::move(v)));
        deltasOf_[deltas_.back().deltaRelation].push_back(static_cast<std::uint32_t>(deltas_.size() - 1));
    }
}

std::uint32_t Evaluator::relationNumber(Relation* relation) {
    auto [it, added] = numbers_.emplace(relation, static_cast<std::uint32_t>(relations_.size()));
    if (added) {
        relations_.push_back(relation);
        grows_.push_back(false);
    }
    return it->second;
}

Evaluator::Runner Evaluator::bind(Variant variant) {
    Runner runner;
    runner.variant = std::move(variant);
    for (const Step& step : runner.variant.steps) {
        BoundStep bound;
        bound.relation = runner.variant.plan->atoms[step.atom].relation;
        bound.relationNo = relationNumber(bound.relation);
        bound.ops = step.ops;
        if (!step.keyColumns.empty()) {
            bound.index = &bound.relation->index(step.keyColumns);
            bound.keyBuffer.resize(step.keyColumns.size());
            // Rows copied into the index come out as payloads: the other columns only.
            if (bound.index->copiesRows())
                for (Op& op : bound.ops) op.column = bound.index->payloadPosition(op.column);
        }
        runner.steps.push_back(std::move(bound));
    }
    runner.deltaRelation = runner.variant.deltaAtom >= 0 ? runner.steps.front().relationNo : 0;
    return runner;
}

bool Evaluator::apply(const std::vector<Op>& ops, const CellId* row) {
    for (const Op& op : ops) {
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
    const std::size_t rows = pending_.size() / current_->headArgs.size();
    const std::size_t added = current_->head->insertMany(pending_.data(), rows);
    pending_.clear();
    derived_ += rows;
    added_ += added;
    if (watch_ != nullptr) watch_->inserted(derived_, added_);
    if (added != 0) touch(headNo_[static_cast<std::size_t>(current_ - plans_.data())]);
}

void Evaluator::touch(std::uint32_t relationNo) {
    if (touchedMark_[relationNo]) return;
    touchedMark_[relationNo] = true;
    touched_.push_back(relationNo);
}

void Evaluator::execute(Runner& runner, std::size_t stepNo) {
    if (stepNo == runner.steps.size()) {
        emit(*runner.variant.plan);
        return;
    }
    BoundStep& bound = runner.steps[stepNo];
    const Step& step = runner.variant.steps[stepNo];
    const Relation& relation = *bound.relation;
    if (step.source == Source::Delta && !relation.hasStore()) {
        // The delta rows of a relation without a log stay put during a round.
        const std::uint32_t width = relation.arity();
        const CellId* rows = relation.deltaData();
        for (std::size_t r = 0, n = relation.deltaRows(); r < n; ++r)
            if (apply(bound.ops, rows + r * width)) execute(runner, stepNo + 1);
        return;
    }
    std::size_t lo = 0, hi = end_[bound.relationNo];
    if (step.source == Source::Old) hi = oldEnd_[bound.relationNo];
    if (step.source == Source::Delta) lo = oldEnd_[bound.relationNo];
    if (bound.index == nullptr) {
        for (std::size_t r = lo; r < hi; ++r)
            if (apply(bound.ops, relation.rowData(r))) execute(runner, stepNo + 1);
        return;
    }
    for (std::size_t k = 0; k < step.key.size(); ++k) {
        const ArgPlan& a = step.key[k];
        bound.keyBuffer[k] = a.kind == ArgPlan::Kind::Constant ? a.value : slots_[a.value];
    }
    bound.index->forEach(bound.keyBuffer.data(), lo, hi, &relation.store(), [&](const CellId* row) {
        if (apply(bound.ops, row)) execute(runner, stepNo + 1);
    });
}

std::vector<const Variant*> Evaluator::variants() const {
    std::vector<const Variant*> out;
    for (const Runner& r : initial_) out.push_back(&r.variant);
    for (const Runner& r : deltas_) out.push_back(&r.variant);
    return out;
}

void Evaluator::runVariant(Runner& runner) {
    const std::size_t derivedBefore = derived_, addedBefore = added_;
    if (watch_ != nullptr) watch_->applying(*runner.variant.plan);
    begin(*runner.variant.plan);
    execute(runner, 0);
    flush();
    if (watch_ != nullptr) watch_->applied(*runner.variant.plan, derived_ - derivedBefore, added_ - addedBefore);
}

void Evaluator::begin(const RulePlan& plan) {
    current_ = &plan;
    slots_.assign(plan.slotCount, 0);
    for (const auto& [slot, cell] : plan.preset) slots_[slot] = cell;
}

void Evaluator::run() {
    const std::size_t count = relations_.size();
    oldEnd_.assign(count, 0);
    end_.assign(count, 0);
    touchedMark_.assign(count, false);
    // The first round reads every relation in full; a relation that no round
    // changes has no new rows, so its older rows are all of them.
    for (std::size_t i = 0; i < count; ++i) oldEnd_[i] = end_[i] = relations_[i]->size();

    // First round: every rule on the relations as they stand.
    std::size_t round = 1;
    if (watch_ != nullptr) watch_->roundStarting(round);
    for (const RulePlan* plan : atomless_) {
        const std::size_t derivedBefore = derived_, addedBefore = added_;
        if (watch_ != nullptr) watch_->applying(*plan);
        begin(*plan);
        emit(*plan);
        flush();
        if (watch_ != nullptr) watch_->applied(*plan, derived_ - derivedBefore, added_ - addedBefore);
    }
    for (Runner& r : initial_) runVariant(r);
    if (watch_ != nullptr) watch_->roundDone(round);

    // Later rounds: only combinations with a row new in the round before, so
    // only the variants of relations that grew; a round costs nothing for the
    // rules and relations it does not touch.
    std::vector<std::uint32_t> grew, runners;
    std::vector<bool> mark(count, false);
    for (;;) {
        // Relations that grew in the round just run, and those whose new rows
        // it read, which now have none.
        std::vector<std::uint32_t> moved = grew;
        moved.insert(moved.end(), touched_.begin(), touched_.end());
        for (const std::uint32_t r : moved) {
            if (mark[r]) continue;
            mark[r] = true;
            oldEnd_[r] = end_[r];
            end_[r] = relations_[r]->size();
            relations_[r]->nextRound();
        }
        for (const std::uint32_t r : moved) mark[r] = false;
        grew.swap(touched_);
        touched_.clear();
        for (const std::uint32_t r : grew) touchedMark_[r] = false;
        if (grew.empty()) break;

        ++round;
        if (watch_ != nullptr) watch_->roundStarting(round);
        runners.clear();
        for (const std::uint32_t r : grew) runners.insert(runners.end(), deltasOf_[r].begin(), deltasOf_[r].end());
        std::sort(runners.begin(), runners.end());
        for (const std::uint32_t i : runners) runVariant(deltas_[i]);
        if (watch_ != nullptr) watch_->roundDone(round);
    }
}
