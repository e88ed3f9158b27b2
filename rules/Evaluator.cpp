#include "rules/Evaluator.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "relational/RowTable.h"
#include "rules/ItemRuntime.h"

Evaluator::Evaluator(const ProgramPlan& plan, CellPool& cells, WorkerPool& pool, RoundExchange* exchange)
    : pool_(pool), cells_(cells), relations_(plan.relations), exchange_(exchange != nullptr ? *exchange : local_) {
    // Derived relations become tables before any index is made on them.
    const CellId idLimit = static_cast<CellId>(cells.size());
    for (std::uint32_t i = 0; i < relations_.size(); ++i)
        if (plan.derived[i]) relations_[i]->startDeriving(plan.keepsLog[i], idLimit, pool_.size());
    for (const Stratum& stratum : plan.strata) strata_.emplace_back().stratum = &stratum;
    // Room for any order's keys: at most every argument of a rule's body.
    std::size_t slotCells = 0;
    auto room = [&](const RulePlan& rule) {
        slotCells = std::max<std::size_t>(slotCells, rule.slotCount);
        std::size_t args = 0;
        for (const AtomPlan& atom : rule.atoms) args += atom.args.size();
        keyCells_ = std::max(keyCells_, args);
        maxSteps_ = std::max(maxSteps_, rule.atoms.size());
        for (const ItemPlan& item : rule.items)
            if (item.kind == ItemPlan::Kind::Negation) probeCells_ = std::max(probeCells_, item.atom.args.size());
        for (const AggregatePlan& aggregate : rule.aggregates)
            probeCells_ = std::max(probeCells_, aggregate.group.size());
        keyCells_ = std::max(keyCells_, rule.headArgs.size());
    };
    for (const RulePlan& rule : plan.rules) {
        room(rule);
        for (const AggregatePlan& aggregate : rule.aggregates) room(*aggregate.inner);
    }
    probes_.resize(plan.negationCount);
    tables_.resize(plan.aggregateCount);
    correlated_.resize(plan.aggregateCount);
    dropped_.resize(plan.rules.size());
    ruleTried_.assign(plan.rules.size(), 0);
    ruleAdded_.assign(plan.rules.size(), 0);
    for (const RulePlan& rule : plan.rules) headOf_.push_back(rule.headNumber);
    arrivals_ = [this](std::uint32_t rule, const CellId* rows, std::size_t count) {
        const std::size_t added = relations_[headOf_[rule]]->insertMany(rows, count, 0);
        added_ += added;
        ruleAdded_[rule] += added;
        if (added != 0) touch(headOf_[rule]);
    };
    slotCells_ = slotCells;
    workers_.resize(pool_.size());
    for (unsigned w = 0; w < workers_.size(); ++w) {
        Worker& worker = workers_[w];
        worker.number = w;
        worker.cells = ownLines<CellId>(slotCells + keyCells_);
        worker.slots = worker.cells.get();
        worker.keys = worker.slots + slotCells;
        worker.stepRows = ownLines<std::uint64_t>(maxSteps_);
        worker.probe = ownLines<CellId>(probeCells_);
    }
}

void Evaluator::bind(Runner& runner, Variant variant) {
    runner.variant = std::make_unique<Variant>(std::move(variant));
    runner.steps.clear();
    runner.rowsOutOfAtom.resize(runner.variant->plan->atoms.size(), 0);
    ++runner.plans;
    std::size_t keyCells = 0;
    for (const Step& step : runner.variant->steps) {
        BoundStep bound;
        bound.relationNo = step.relation;
        bound.relation = relations_[step.relation];
        bound.ops = step.ops;
        bound.items = step.items.empty() ? nullptr : &step.items;
        const std::vector<std::uint32_t>& key = step.keyColumns;
        // On one rank, a sorted store is looked up where it lies (ranks
        // look their first steps up through indexes).
        if (!key.empty() && key.back() + 1 == key.size() && exchange_.alone())
            bound.search = bound.relation->prefixSearch(static_cast<std::uint32_t>(key.size()));
        if (bound.search != nullptr) {
            bound.keyAt = keyCells;
            keyCells += key.size();
        } else if (!step.keyColumns.empty()) {
            bound.index = &bound.relation->index(step.keyColumns);
            bound.keyAt = keyCells;
            keyCells += step.keyColumns.size();
            // Rows copied into the index come out as payloads: the other columns only.
            if (bound.index->copiesRows())
                for (Op& op : bound.ops) op.column = bound.index->payloadPosition(op.column);
        }
        runner.steps.push_back(std::move(bound));
    }
}

namespace {

// A variant of `plan` planned from the data, its steps' relations numbered.
Variant planFromData(const RulePlan& plan, int deltaAtom, JoinEstimates& estimates, int firstAtom = -1) {
    Variant variant = planVariant(plan, deltaAtom, estimates, firstAtom);
    for (Step& step : variant.steps) step.relation = plan.atoms[step.atom].number;
    return variant;
}

Variant planFromData(const Variant& planned, JoinEstimates& estimates) {
    return planFromData(*planned.plan, planned.deltaAtom, estimates);
}

}  // namespace

bool Evaluator::chooseOrder(Runner& runner) {
    const Variant& now = *runner.variant;
    if (now.deltaAtom < 0 || now.steps.size() < 2) return false;
    // On several ranks a split relation's lookups see this rank's rows only:
    // its new rows must come first.
    for (const Step& step : now.steps)
        if (exchange_.splits(step.relation)) return false;
    const RulePlan& plan = *now.plan;
    const std::uint32_t deltaRelation = plan.atoms[static_cast<std::size_t>(now.deltaAtom)].number;
    const double rows = static_cast<double>(end_[deltaRelation] - oldEnd_[deltaRelation]);
    if (!runner.otherPlanned) {
        runner.otherPlanned = true;
        Variant other = now.steps[0].atom == static_cast<std::uint32_t>(now.deltaAtom)
                            ? planDeltaLater(plan, now.deltaAtom, estimates_, rows)
                            : planVariant(plan, now.deltaAtom, estimates_);
        for (Step& step : other.steps) step.relation = plan.atoms[step.atom].number;
        runner.other = other.steps.empty() ? nullptr : std::make_unique<Variant>(std::move(other));
    }
    if (runner.other == nullptr) return false;
    // Only an order whose indexes are there already is taken: an index made
    // for it would be fed every later row and held to the end, which one
    // round's figures cannot weigh (measured: a new index made sg at size l
    // half as slow again and 1.7 times the memory).
    for (const Step& step : runner.other->steps) {
        const std::vector<std::uint32_t>& key = step.keyColumns;
        Relation& relation = *relations_[step.relation];
        if (key.empty() || relation.findIndex(key) != nullptr) continue;
        if (key.back() + 1 != key.size() || relation.prefixSearch(static_cast<std::uint32_t>(key.size())) == nullptr)
            return false;
    }
    auto cost = [&](const Variant& v) { return v.fixedCost + v.rowCost * rows; };
    if (cost(*runner.other) * kSwitchFactor >= cost(now)) return false;
    Variant chosen = std::move(*runner.other);
    runner.other = std::move(runner.variant);
    const std::size_t plans = runner.plans;
    bind(runner, std::move(chosen));
    runner.plans = plans;
    ++runner.orderChanges;
    return true;
}

void Evaluator::planStratum(StratumRunners& stratum) {
    const Stratum& plan = *stratum.stratum;
    stratum.initial.resize(plan.initial.size());
    for (std::size_t i = 0; i < plan.initial.size(); ++i)
        bind(stratum.initial[i],
             planFromData(*plan.initial[i].plan, -1, estimates_, exchange_.firstAtom(*plan.initial[i].plan)));
    stratum.deltas.resize(plan.deltas.size());
    for (std::size_t i = 0; i < plan.deltas.size(); ++i) {
        bind(stratum.deltas[i], planFromData(plan.deltas[i], estimates_));
        stratum.deltas[i].other = nullptr;
        stratum.deltas[i].otherPlanned = false;
    }
    stratum.plannedRows.clear();
    for (const Variant& delta : plan.deltas)
        for (const Step& step : delta.steps)
            stratum.plannedRows.emplace(step.relation, relations_[step.relation]->size());
    stratum.atomlessBefore.clear();
    for (const RulePlan* rule : plan.atomless) stratum.atomlessBefore.push_back(planVariant(*rule, -1).before);
}

void Evaluator::prepareStratum(StratumRunners& stratum) {
    estimates_.clear();
    const Stratum& plan = *stratum.stratum;
    // A relation whose new rows no variant of the stratum reads keeps none
    // (on one rank: the exchange between ranks may move new rows).
    if (exchange_.alone())
        for (const std::uint32_t r : plan.derives) relations_[r]->keepDelta(plan.deltasOf.count(r) != 0);
    // Projections for short atoms in braces: the distinct leading columns of
    // their complete sources.
    for (const auto& [number, source] : plan.projections) {
        Relation& projection = *relations_[number];
        const Relation& from = *relations_[source];
        assert(from.hasStore() && from.storedRows() == from.size());
        projection.reserveRows(from.size());
        for (std::size_t i = 0; i < from.storedRows(); ++i) projection.append(from.rowData(i));
        projection.sortUnique(pool_);
        oldEnd_[number] = end_[number] = projection.size();
    }
    // Negated atoms: an index on the bound columns of each complete relation.
    for (const ItemPlan* item : plan.negations) {
        Probe& probe = probes_[item->id];
        probe.relation = item->atom.relation;
        std::vector<std::uint32_t> columns;
        for (std::uint32_t c = 0; c < item->atom.args.size(); ++c)
            if (item->atom.args[c].kind != ArgPlan::Kind::Wildcard) {
                columns.push_back(c);
                probe.key.push_back(item->atom.args[c]);
            }
        Relation& relation = *relations_[item->atom.number];
        probe.index = nullptr;
        probe.search = nullptr;
        const bool leading = !columns.empty() && columns.back() + 1 == columns.size();
        if (leading) probe.search = relation.prefixSearch(static_cast<std::uint32_t>(columns.size()));
        if (probe.search == nullptr && !columns.empty()) probe.index = &relation.index(columns);
    }
    // Aggregates: one pass over the matches of the braces each, on the
    // calling thread; a correlated one gets its join, run per group later.
    for (std::size_t k = 0; k < plan.aggregates.size(); ++k) {
        const AggregatePlan& aggregate = *plan.aggregates[k];
        const RulePlan& inner = *aggregate.inner;
        if (aggregate.correlated) {
            auto runner = std::make_unique<Runner>();
            std::vector<bool> bound(inner.slotCount, false);
            for (const ArgPlan& a : inner.headArgs) bound[a.value] = true;
            for (const auto& [slot, cell] : inner.preset) bound[slot] = true;
            if (!inner.never) {
                Variant variant = planLookups(inner, std::move(bound));
                for (Step& step : variant.steps) step.relation = inner.atoms[step.atom].number;
                bind(*runner, std::move(variant));
            }
            correlated_[plan.aggregateIds[k]] = std::move(runner);
            continue;
        }
        auto table =
            std::make_unique<AggregateTable>(aggregate.kind, static_cast<std::uint32_t>(inner.headArgs.size()));
        if (!inner.never) {
            Runner runner;
            bind(runner, planFromData(inner, -1, estimates_));
            Worker& worker = workers_[0];
            worker.shared = false;
            begin(worker, inner);
            worker.sink = table.get();
            worker.aggregate = &aggregate;
            if (runItems(worker, runner.variant->before, kBeforeSteps)) execute<true>(runner, worker, 0);
            worker.failedAt = kNoFailure;
            worker.sink = nullptr;
            // Every rank computes the whole table; the bindings dropped count once.
            if (!exchange_.leads()) {
                worker.dropped = 0;
                worker.example = Failure{};
            }
            collectDropped(worker, inner.number);
            for (std::size_t i = 0; i < runner.steps.size(); ++i) {
                tried_ += worker.stepRows[i];
                worker.stepRows[i] = 0;
            }
            worker.plan = nullptr;
        }
        table->close(cells_);
        tables_[plan.aggregateIds[k]] = std::move(table);
    }
}

void Evaluator::keysOf(const std::vector<Runner>& runners, IndexKeys& keys) {
    for (const Runner& runner : runners)
        for (const Step& step : runner.variant->steps)
            if (!step.keyColumns.empty()) keys.emplace_back(step.relation, step.keyColumns);
}

void Evaluator::replanChanged(StratumRunners& stratum, const std::vector<std::uint32_t>& grew) {
    // Only relations that grew can have changed size, and only those the
    // stratum's deltas read matter: a round costs nothing here for the
    // relations and rules it does not touch.
    std::vector<std::uint32_t> changed;
    for (const std::uint32_t r : grew) {
        const auto planned = stratum.plannedRows.find(r);
        if (planned == stratum.plannedRows.end()) continue;
        const double then = static_cast<double>(std::max(planned->second, kReplanRows));
        const double now = static_cast<double>(std::max(relations_[r]->size(), kReplanRows));
        if (now < then * kReplanFactor && then < now * kReplanFactor) continue;
        changed.push_back(r);
        planned->second = relations_[r]->size();
        estimates_.forget(*relations_[r]);
    }
    if (changed.empty()) return;
    // The indexes of the plans so far, then those of the new plans: the ones
    // that no variant of the rounds to come looks up through are freed.
    IndexKeys made;
    keysOf(stratum.initial, made);
    keysOf(stratum.deltas, made);
    const Stratum& plan = *stratum.stratum;
    auto isChanged = [&](std::uint32_t r) { return std::find(changed.begin(), changed.end(), r) != changed.end(); };
    for (std::size_t i = 0; i < plan.deltas.size(); ++i) {
        bool reads = false;
        for (const Step& step : plan.deltas[i].steps) reads = reads || isChanged(step.relation);
        // With two atoms or fewer, the atom of the new rows first leaves no choice.
        if (reads && plan.deltas[i].steps.size() > 2) {
            bind(stratum.deltas[i], planFromData(plan.deltas[i], estimates_));
            stratum.deltas[i].other = nullptr;
            stratum.deltas[i].otherPlanned = false;
        }
    }
    dropUnused(stratum, made);
}

void Evaluator::dropUnused(const StratumRunners& stratum, const IndexKeys& made) {
    IndexKeys used;
    keysOf(stratum.deltas, used);
    // Negated atoms and the joins of correlated aggregates probe indexes of
    // their own for the whole stratum; one of them may share its columns with
    // a step the old plans looked up through.
    const Stratum& plan = *stratum.stratum;
    for (const ItemPlan* item : plan.negations)
        if (const HashIndex* index = probes_[item->id].index) used.emplace_back(item->atom.number, index->columns());
    for (std::uint32_t id : plan.aggregateIds)
        if (correlated_[id] && correlated_[id]->variant)
            for (const Step& step : correlated_[id]->variant->steps)
                if (!step.keyColumns.empty()) used.emplace_back(step.relation, step.keyColumns);
    for (const auto& key : made)
        if (std::find(used.begin(), used.end(), key) == used.end()) relations_[key.first]->dropIndex(key.second);
}

std::vector<Evaluator::PlannedVariant> Evaluator::plannedVariants() const {
    std::vector<PlannedVariant> out;
    for (const StratumRunners& stratum : strata_)
        for (const std::vector<Runner>* runners : {&stratum.initial, &stratum.deltas})
            for (const Runner& runner : *runners)
                out.push_back(
                    PlannedVariant{runner.variant.get(), &runner.rowsOutOfAtom, runner.plans, runner.orderChanges});
    return out;
}

// Inlined into the joins' loops, as it was when it only ran the ops (measured:
// out of line, andersen at size l took 24% longer); the items run out of line.
template <bool Items>
[[gnu::always_inline]] inline bool Evaluator::apply(Worker& worker, const BoundStep& step, const CellId* row,
                                                    std::size_t stepNo) {
    if (!applyOps(step.ops, row, *worker.plan, worker.slots)) return false;
    if (Items && step.items != nullptr) {
        // A failure marked at this step or after it belongs to a binding
        // joined before: this row starts a new one from here on.
        const std::uint32_t mark = static_cast<std::uint32_t>(stepNo) + 1;
        if (worker.failedAt != kNoFailure && worker.failedAt >= mark) worker.failedAt = kNoFailure;
        if (!runItems(worker, *step.items, mark)) return false;
    }
    ++worker.stepRows[stepNo];
    return true;
}

void Evaluator::noteFailure(Worker& worker, const ExprCode& code, ArithmeticFailure failure, std::uint32_t node,
                            std::uint32_t mark) {
    if (worker.failedAt != kNoFailure) return;
    worker.failedAt = mark;
    Failure& f = worker.failure;
    f.code = &code;
    f.node = node;
    f.kind = failure;
    f.values.clear();
    for (const std::uint32_t slot : code.nodes[node].slots) f.values.push_back(worker.slots[slot]);
}

// Evaluation's side of the item runtime (ItemRuntime.h): a slot an item
// binds is never bound before it, a negated atom probes the index the
// stratum made over its complete relation, and an aggregate's value comes
// from its table, or from its braces joined for the group when correlated.
struct Evaluator::ItemContext {
    Evaluator& evaluator;
    Worker& worker;

    CellPool& pool() const { return evaluator.cells_; }
    static constexpr bool bound(std::uint32_t) { return false; }
    bool anyRowMatches(const ItemPlan& item, const CellId* slots) const {
        const Probe& probe = evaluator.probes_[item.id];
        if (probe.key.empty()) return probe.relation->size() != 0;
        CellId* key = worker.probe.get();
        for (std::size_t k = 0; k < probe.key.size(); ++k)
            key[k] = probe.key[k].kind == ArgPlan::Kind::Constant ? probe.key[k].value : slots[probe.key[k].value];
        if (probe.search != nullptr) return probe.search->hasPrefix(key);
        return probe.index->hasKey(key, &probe.relation->store());
    }
    CellId* groupRoom(std::size_t) const { return worker.probe.get(); }
    CellId aggregateValue(const ItemPlan& item, const AggregatePlan& aggregate, const CellId* group) const {
        return aggregate.correlated ? evaluator.correlatedResult(worker, aggregate, item.id, group)
                                    : evaluator.tables_[item.id]->find(group);
    }
    ArithmeticFailure aggregateFailure(const ItemPlan& item, const AggregatePlan& aggregate,
                                       const CellId* group) const {
        return aggregate.correlated ? worker.correlatedFailure : evaluator.tables_[item.id]->failureOf(group);
    }
};

[[gnu::noinline]] bool Evaluator::runItems(Worker& worker, const std::vector<std::uint32_t>& items,
                                           std::uint32_t mark) {
    const RulePlan& plan = *worker.plan;
    CellId* slots = worker.slots;
    ItemContext context{*this, worker};
    for (const std::uint32_t i : items) {
        const ItemPlan& item = plan.items[i];
        // An item that reads a slot whose assignment failed cannot be told
        // true or false: it is passed over, and what it binds fails too.
        if (worker.failedAt != kNoFailure) {
            bool poisoned = false;
            for (const std::uint32_t slot : item.needs) poisoned = poisoned || slots[slot] == kPoison;
            if (poisoned) {
                if (item.binds != kNoSlot) slots[item.binds] = kPoison;
                continue;
            }
        }
        const ItemOutcome outcome = decideItem(plan, item, slots, context);
        if (outcome.kind == ItemOutcome::Kind::False) return false;
        if (outcome.kind == ItemOutcome::Kind::Unknown) {
            noteFailure(worker, *outcome.code, outcome.failure, outcome.node, mark);
            if (item.binds != kNoSlot) slots[item.binds] = kPoison;
        }
    }
    return true;
}

// The joins' last step: kept small, so that the loops it is inlined into
// keep their registers; bindings dropped or aggregated are rare or cheap
// beside their joins, and run out of line.
template <bool Items>
inline void Evaluator::complete(Worker& worker) {
    if (!Items)
        emit(worker);
    else if (worker.failedAt != kNoFailure)
        dropBinding(worker);
    else if (worker.sink != nullptr)
        aggregateBinding(worker);
    else
        emit(worker);
}

[[gnu::noinline]] void Evaluator::dropBinding(Worker& worker) {
    // Every other item held: the binding is dropped for its arithmetic. The
    // example kept is the least, so that it is the same whatever the order
    // of the bindings.
    ++worker.dropped;
    if (lessExample(worker.failure, worker.example, cells_)) worker.example = worker.failure;
}

[[gnu::noinline]] void Evaluator::aggregateBinding(Worker& worker) {
    // A binding of an aggregate's braces: its group and its term.
    const RulePlan& inner = *worker.plan;
    CellId* group = worker.keys;
    for (std::size_t k = 0; k < inner.headArgs.size(); ++k) group[k] = worker.slots[inner.headArgs[k].value];
    TermValue term;
    bool failed = false;
    if (worker.aggregate->kind != Aggregate::Kind::Count) {
        ArithmeticFailure failure = ArithmeticFailure::None;
        std::uint32_t node = 0;
        if (!evaluate(worker.aggregate->term, worker.slots, cells_, term, failure, node)) {
            failed = true;
            noteFailure(worker, worker.aggregate->term, failure, node, kBeforeSteps);
            dropBinding(worker);
            worker.failedAt = kNoFailure;
        } else if (term.isText) {
            // A built string is kept by its id: the table may hold it longer.
            term = TermValue::ofId(cells_.stringId(term.text));
        }
    }
    worker.sink->add(group, term, failed, cells_);
}

CellId Evaluator::correlatedResult(Worker& worker, const AggregatePlan& aggregate, std::uint32_t id,
                                   const CellId* group, std::uint64_t* bindings) {
    const RulePlan& inner = *aggregate.inner;
    AggregateTable table(aggregate.kind, static_cast<std::uint32_t>(inner.headArgs.size()));
    const Runner& runner = *correlated_[id];
    if (runner.variant != nullptr) {
        if (!worker.nested) {
            worker.nested = std::make_unique<Worker>();
            Worker& nested = *worker.nested;
            nested.number = worker.number;
            nested.cells = ownLines<CellId>(slotCells_ + keyCells_);
            nested.slots = nested.cells.get();
            nested.keys = nested.slots + slotCells_;
            nested.stepRows = ownLines<std::uint64_t>(maxSteps_);
            nested.probe = ownLines<CellId>(probeCells_);
        }
        Worker& nested = *worker.nested;
        begin(nested, inner);
        for (std::size_t k = 0; k < inner.headArgs.size(); ++k) nested.slots[inner.headArgs[k].value] = group[k];
        nested.sink = &table;
        nested.aggregate = &aggregate;
        if (runItems(nested, runner.variant->before, kBeforeSteps)) execute<true>(runner, nested, 0);
        nested.failedAt = kNoFailure;
        nested.sink = nullptr;
        nested.plan = nullptr;
        // The rows the braces' join yielded are tried for the rule too.
        for (std::size_t k = 0; k < runner.steps.size(); ++k) worker.innerRows += nested.stepRows[k];
        worker.innerRows += std::exchange(nested.innerRows, 0);
        std::fill(nested.stepRows.get(), nested.stepRows.get() + maxSteps_, 0);
        // Bindings of the braces dropped for their arithmetic count for the rule.
        worker.dropped += std::exchange(nested.dropped, 0);
        if (worker.example.code == nullptr) worker.example = nested.example;
        nested.example = Failure{};
    }
    table.close(cells_);
    if (bindings != nullptr) *bindings = table.bindingsOf(group);
    worker.correlatedFailure = table.failureOf(group);
    return table.find(group);
}

CellId Evaluator::aggregateResult(std::uint32_t id, const AggregatePlan& aggregate, const CellId* group,
                                  std::uint64_t* bindings) {
    if (aggregate.correlated) return correlatedResult(workers_[0], aggregate, id, group, bindings);
    if (tables_[id] == nullptr) return CellPool::kNone;
    if (bindings != nullptr) *bindings = tables_[id]->bindingsOf(group);
    return tables_[id]->find(group);
}

void Evaluator::collectDropped(Worker& worker, std::uint32_t rule) {
    if (worker.dropped == 0) return;
    RoundExchange::Dropped& dropped = dropped_[rule];
    dropped.count += worker.dropped;
    worker.dropped = 0;
    if (lessExample(worker.example, dropped.example, cells_)) dropped.example = worker.example;
    worker.example = Failure{};
}

std::vector<Evaluator::ArithmeticReport> Evaluator::arithmeticReports() const {
    std::vector<ArithmeticReport> out;
    for (std::uint32_t r = 0; r < dropped_.size(); ++r) {
        const auto& [count, example] = dropped_[r];
        if (count == 0 || example.code == nullptr) continue;
        const ExprCode::Node& node = example.code->nodes[example.node];
        std::string text = failureText(example.kind, node.text);
        if (!node.names.empty()) {
            text += " (";
            for (std::size_t k = 0; k < node.names.size(); ++k) {
                if (k != 0) text += ", ";
                text += node.names[k] + "=" + cells_.cell(example.values[k]).printed();
            }
            text += ")";
        }
        out.push_back(ArithmeticReport{r, count, node.offset, node.text.size(), std::move(text)});
    }
    return out;
}

void Evaluator::emit(Worker& worker) {
    const RulePlan& plan = *worker.plan;
    for (const ArgPlan& a : plan.headArgs)
        worker.pending.push_back(a.kind == ArgPlan::Kind::Constant ? a.value : worker.slots[a.value]);
    // Shared inserts take a lock per shard of a batch: larger batches, fewer locks.
    if (worker.pending.size() >= (worker.shared ? 1024 : 256) * plan.headArgs.size()) flush(worker);
}

// Derived rows go into the head in batches; no variant reads rows added in
// the current round, so holding them back changes nothing.
void Evaluator::flush(Worker& worker) {
    if (worker.plan == nullptr || worker.pending.empty()) return;
    const std::size_t width = worker.plan->headArgs.size();
    const std::size_t derived = worker.pending.size() / width;
    const std::size_t rows = exchange_.route(worker.number, *worker.plan, worker.pending.data(), derived);
    const std::size_t added = worker.shared
                                  ? worker.plan->head->insertManyShared(worker.pending.data(), rows, worker.number)
                                  : worker.plan->head->insertMany(worker.pending.data(), rows, worker.number);
    if (added != 0) exchange_.inserted(worker.number, *worker.plan, worker.pending.data(), rows);
    worker.pending.clear();
    worker.derived += derived;
    worker.added += added;
    // Progress is told from the calling thread only, with the totals it knows.
    if (watch_ != nullptr && worker.number == 0) {
        std::size_t tried = tried_ + worker.innerRows;
        for (std::size_t k = 0; k < maxSteps_; ++k) tried += worker.stepRows[k];
        watch_->inserted(tried, added_ + worker.added);
    }
}

void Evaluator::touch(std::uint32_t relationNo) {
    if (touchedMark_[relationNo]) return;
    touchedMark_[relationNo] = true;
    touched_.push_back(relationNo);
}

std::size_t Evaluator::scannedRows(const Runner& runner, std::size_t stepNo) const {
    const BoundStep& bound = runner.steps[stepNo];
    const Step& step = runner.variant->steps[stepNo];
    if (bound.index != nullptr || bound.search != nullptr) return 0;
    if (step.source == Source::Delta && !bound.relation->hasStore()) return bound.relation->deltaRows();
    const std::size_t lo = step.source == Source::Delta ? oldEnd_[bound.relationNo] : 0;
    const std::size_t hi = step.source == Source::Old ? oldEnd_[bound.relationNo] : end_[bound.relationNo];
    return hi > lo ? hi - lo : 0;
}

template <bool Items>
void Evaluator::scan(const Runner& runner, Worker& worker, std::size_t stepNo, std::size_t from, std::size_t to) {
    const BoundStep& bound = runner.steps[stepNo];
    const Step& step = runner.variant->steps[stepNo];
    const Relation& relation = *bound.relation;
    const std::uint32_t width = relation.arity();
    const bool owned = stepNo == 0 && worker.ownedOnly;
    if (step.source == Source::Delta && !relation.hasStore()) {
        // The delta rows of a relation without a log stay put during a round.
        const CellId* rows = relation.deltaData();
        for (std::size_t r = from; r < to; ++r) {
            if (owned && !exchange_.takes(rows + r * width, width)) continue;
            if (apply<Items>(worker, bound, rows + r * width, stepNo)) execute<Items>(runner, worker, stepNo + 1);
        }
        return;
    }
    // Each row is looked up afresh: rows a single thread derives into this
    // relation while it is scanned go straight into its store, which may move.
    const std::size_t lo = step.source == Source::Delta ? oldEnd_[bound.relationNo] : 0;
    for (std::size_t r = from; r < to; ++r) {
        if (owned && !exchange_.takes(relation.rowData(lo + r), width)) continue;
        if (apply<Items>(worker, bound, relation.rowData(lo + r), stepNo)) execute<Items>(runner, worker, stepNo + 1);
    }
}

template <bool Items>
void Evaluator::execute(const Runner& runner, Worker& worker, std::size_t stepNo) {
    if (stepNo == runner.steps.size()) {
        complete<Items>(worker);
        return;
    }
    const BoundStep& bound = runner.steps[stepNo];
    const Step& step = runner.variant->steps[stepNo];
    const Relation& relation = *bound.relation;
    std::size_t lo = 0, hi = 0;
    if (bound.search != nullptr) {
        // A complete relation: every row is an old one.
        const CellId* key = lookupKey(bound, step, worker, lo, hi);
        bound.search->forEach(key, [&](const CellId* row) {
            if (apply<Items>(worker, bound, row, stepNo)) execute<Items>(runner, worker, stepNo + 1);
        });
        return;
    }
    if (bound.index == nullptr) {
        scan<Items>(runner, worker, stepNo, 0, scannedRows(runner, stepNo));
        return;
    }
    const CellId* key = lookupKey(bound, step, worker, lo, hi);
    bound.index->forEach(key, lo, hi, &relation.store(), [&](const CellId* row) {
        if (apply<Items>(worker, bound, row, stepNo)) execute<Items>(runner, worker, stepNo + 1);
    });
}

inline const CellId* Evaluator::lookupKey(const BoundStep& bound, const Step& step, Worker& worker, std::size_t& lo,
                                          std::size_t& hi) const {
    lo = 0;
    hi = end_[bound.relationNo];
    if (step.source == Source::Old) hi = oldEnd_[bound.relationNo];
    if (step.source == Source::Delta) lo = oldEnd_[bound.relationNo];
    CellId* key = worker.keys + bound.keyAt;
    for (std::size_t k = 0; k < step.key.size(); ++k) {
        const ArgPlan& a = step.key[k];
        key[k] = a.kind == ArgPlan::Kind::Constant ? a.value : worker.slots[a.value];
    }
    return key;
}

template <bool Items>
void Evaluator::lookUpOwned(const Runner& runner, Worker& worker) {
    const BoundStep& bound = runner.steps[0];
    const Step& step = runner.variant->steps[0];
    const Relation& relation = *bound.relation;
    std::size_t lo = 0, hi = 0;
    const CellId* key = lookupKey(bound, step, worker, lo, hi);
    // Rows copied into the index come out as payloads, without the key: the
    // owner is told by the key and the payload together (every rank reads
    // the row the same way, so any function of what it reads will do).
    const std::uint32_t width = relation.arity();
    const bool copies = bound.index->copiesRows();
    const std::uint32_t keyWidth = static_cast<std::uint32_t>(step.key.size());
    bound.index->forEach(key, lo, hi, &relation.store(), [&](const CellId* row) {
        const bool mine = copies ? exchange_.takes(key, keyWidth, row, width - keyWidth) : exchange_.takes(row, width);
        if (mine && apply<Items>(worker, bound, row, 0)) execute<Items>(runner, worker, 1);
    });
}

namespace {

// A range of chunks that its owner takes from the front and other workers,
// once out of chunks of their own, from the back: the front (low half) and
// the back (high half, one past the last) packed in one word.
struct alignas(64) ChunkRange {
    std::atomic<std::uint64_t> ends{0};

    void assign(std::uint64_t front, std::uint64_t back) { ends.store(back << 32 | front, std::memory_order_relaxed); }
    // Takes a chunk from the front (or the back); false when none is left.
    bool take(bool fromBack, std::size_t& chunk) {
        std::uint64_t now = ends.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint64_t front = now & 0xffffffffu, back = now >> 32;
            if (front >= back) return false;
            const std::uint64_t next = fromBack ? (back - 1) << 32 | front : back << 32 | (front + 1);
            if (ends.compare_exchange_weak(now, next, std::memory_order_relaxed)) {
                chunk = static_cast<std::size_t>(fromBack ? back - 1 : front);
                return true;
            }
        }
    }
};

}  // namespace

void Evaluator::runRows(Runner& runner, std::size_t from, std::size_t to, bool lookups) {
    const RulePlan& plan = *runner.variant->plan;
    // A chunk is large enough to be worth a claim and small enough that a
    // few rows with many matches (a popular key) do not leave workers idle.
    const std::size_t rows = to - from;
    const std::size_t workers = pool_.size();
    const std::size_t chunk = std::clamp<std::size_t>(rows / (workers * 16), 16, 4096);
    const bool share = workers > 1 && rows >= 2 * chunk;
    // A rule with no items runs the joins of the first form, which check nothing more per row.
    const bool plain = plan.items.empty();
    if (share) plan.head->settle(rows >= 1024);
    // Each worker starts on a stretch of its own: neighbouring rows tend to
    // derive rows that land in the same shard of the head, so workers far
    // apart seldom wait for each other's locks. A worker out of chunks takes
    // the others' last ones.
    const std::size_t chunks = (rows + chunk - 1) / chunk;
    std::vector<ChunkRange> ranges(share ? workers : 0);
    for (std::size_t w = 0; w < ranges.size(); ++w) ranges[w].assign(w * chunks / workers, (w + 1) * chunks / workers);
    const bool scans = runner.steps[0].index == nullptr && runner.steps[0].search == nullptr;
    auto work = [&](unsigned w) {
        Worker& worker = workers_[w];
        worker.shared = share;
        worker.ownedOnly = exchange_.sharesRows(runner.steps[0].relationNo);
        begin(worker, plan);
        if (!runItems(worker, runner.variant->before, kBeforeSteps)) {
            // Nothing the steps bind could make the body true.
        } else if (!share) {
            if (scans && plain)
                scan<false>(runner, worker, 0, from, to);
            else if (scans)
                scan<true>(runner, worker, 0, from, to);
            else if (lookups && worker.ownedOnly && plain)
                lookUpOwned<false>(runner, worker);
            else if (lookups && worker.ownedOnly)
                lookUpOwned<true>(runner, worker);
            else if (lookups && plain)
                execute<false>(runner, worker, 0);
            else if (lookups)
                execute<true>(runner, worker, 0);
        } else {
            for (std::size_t k = 0; k < workers; ++k) {
                ChunkRange& range = ranges[(w + k) % workers];
                std::size_t c;
                while (range.take(k != 0, c)) {
                    if (plain)
                        scan<false>(runner, worker, 0, from + c * chunk, from + std::min(rows, (c + 1) * chunk));
                    else
                        scan<true>(runner, worker, 0, from + c * chunk, from + std::min(rows, (c + 1) * chunk));
                }
            }
        }
        worker.failedAt = kNoFailure;
        flush(worker);
        worker.ownedOnly = false;
    };
    if (share)
        pool_.run(work);
    else
        work(0);
    if (share) plan.head->settle();
}

Status Evaluator::runVariant(Runner& runner) {
    const RulePlan& plan = *runner.variant->plan;
    if (watch_ != nullptr) watch_->applying(plan);
    const std::size_t rows = scannedRows(runner, 0);
    // On several ranks the first step's rows go in slices, as many on every
    // rank, each followed by the exchange of what it derived, so that rows
    // waiting for other ranks stay few; on one, in one slice.
    std::size_t slices = 1;
    if (Status status = exchange_.slices(runner.variant->steps[0], rows, slices); !status.ok()) return status;
    for (std::size_t s = 0; s < slices; ++s) {
        runRows(runner, s * rows / slices, (s + 1) * rows / slices, s == 0);
        if (Status status = exchange_.endSlice(arrivals_); !status.ok()) return status;
    }
    std::size_t derived = 0, added = 0, tried = 0;
    const std::vector<Step>& steps = runner.variant->steps;
    for (Worker& worker : workers_) {
        derived += worker.derived;
        added += worker.added;
        worker.derived = worker.added = 0;
        collectDropped(worker, plan.number);
        worker.plan = nullptr;
        for (std::size_t k = 0; k < steps.size(); ++k) {
            runner.rowsOutOfAtom[steps[k].atom] += worker.stepRows[k];
            tried += worker.stepRows[k];
            worker.stepRows[k] = 0;
        }
        tried += std::exchange(worker.innerRows, 0);
    }
    tried_ += tried;
    added_ += added;
    ruleTried_[plan.number] += tried;
    ruleAdded_[plan.number] += added;
    if (added != 0) touch(plan.headNumber);
    if (watch_ != nullptr) {
        watch_->inserted(tried_, added_);
        watch_->applied(plan, tried, derived, added);
    }
    return Status::success();
}

void Evaluator::begin(Worker& worker, const RulePlan& plan) {
    worker.plan = &plan;
    std::fill(worker.slots, worker.slots + plan.slotCount, 0);
    for (const auto& [slot, cell] : plan.preset) worker.slots[slot] = cell;
}

Status Evaluator::run() {
    const std::size_t count = relations_.size();
    oldEnd_.assign(count, 0);
    end_.assign(count, 0);
    touchedMark_.assign(count, false);
    moveMark_.assign(count, false);
    // The first round reads every relation in full; a relation that no round
    // changes has no new rows, so its older rows are all of them.
    for (std::size_t i = 0; i < count; ++i) oldEnd_[i] = end_[i] = relations_[i]->size();
    std::size_t round = 0;
    for (StratumRunners& stratum : strata_) {
        const std::size_t first = round;
        if (Status status = runStratum(stratum, round); !status.ok()) return status;
        stratumRounds_.push_back(round - first);
        // What later strata read of this one is complete: it becomes a store.
        for (const std::uint32_t r : stratum.stratum->freeze) {
            relations_[r]->freeze(pool_);
            oldEnd_[r] = end_[r] = relations_[r]->size();
        }
    }
    return exchange_.mergeDropped(dropped_);
}

void Evaluator::runAtomless(const RulePlan& plan, const std::vector<std::uint32_t>& before) {
    // Its one row, or its dropped derivation, comes from one rank.
    if (!exchange_.leads()) return;
    if (watch_ != nullptr) watch_->applying(plan);
    Worker& worker = workers_[0];
    worker.shared = false;
    begin(worker, plan);
    const bool holds = runItems(worker, before, kBeforeSteps);
    if (holds && worker.failedAt != kNoFailure) {
        ++worker.dropped;
        worker.example = worker.failure;
    } else if (holds) {
        emit(worker);
    }
    worker.failedAt = kNoFailure;
    collectDropped(worker, plan.number);
    flush(worker);
    const std::uint64_t tried = worker.derived + std::exchange(worker.innerRows, 0);
    tried_ += tried;
    added_ += worker.added;
    ruleTried_[plan.number] += tried;
    ruleAdded_[plan.number] += worker.added;
    if (worker.added != 0) touch(plan.headNumber);
    if (watch_ != nullptr) watch_->applied(plan, tried, worker.derived, worker.added);
    worker.derived = worker.added = 0;
    worker.plan = nullptr;
}

Status Evaluator::runStratum(StratumRunners& stratum, std::size_t& round) {
    prepareStratum(stratum);
    planStratum(stratum);
    // First round: every rule on the relations as they stand.
    ++round;
    if (watch_ != nullptr) watch_->roundStarting(round);
    for (std::size_t i = 0; i < stratum.stratum->atomless.size(); ++i)
        runAtomless(*stratum.stratum->atomless[i], stratum.atomlessBefore[i]);
    if (Status status = exchange_.endSlice(arrivals_); !status.ok()) return status;  // the atomless rules' rows
    for (Runner& r : stratum.initial)
        if (Status status = runVariant(r); !status.ok()) return status;
    if (watch_ != nullptr) watch_->roundDone(round);

    // Later rounds: only combinations with a row new in the round before, so
    // only the variants of relations that grew; a round costs nothing for the
    // rules and relations it does not touch.
    const std::map<std::uint32_t, std::vector<std::uint32_t>>& deltasOf = stratum.stratum->deltasOf;
    std::vector<std::uint32_t> grew, runners;
    std::vector<bool>& mark = moveMark_;
    const RoundExchange::RoundState roundState{oldEnd_, end_, ruleAdded_};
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
        // On several ranks, every rank runs the variants of the relations
        // that grew on any rank, until none did.
        std::vector<std::uint32_t> reads;
        if (Status status = exchange_.grewAnywhere(grew, roundState, reads); !status.ok()) return status;
        if (reads.empty()) break;
        // Rows moved between ranks are read as this round's delta where
        // they land, so the round's end must move past them there too.
        std::vector<std::uint32_t> rebalanced;
        if (Status status = exchange_.rebalance(reads, rebalanced); !status.ok()) return status;
        for (const std::uint32_t r : rebalanced)
            if (std::find(grew.begin(), grew.end(), r) == grew.end()) grew.push_back(r);

        replanChanged(stratum, grew);
        ++round;
        if (watch_ != nullptr) watch_->roundStarting(round);
        runners.clear();
        for (const std::uint32_t r : reads)
            if (const auto it = deltasOf.find(r); it != deltasOf.end())
                runners.insert(runners.end(), it->second.begin(), it->second.end());
        std::sort(runners.begin(), runners.end());
        // Orders are chosen, and their indexes made, before any rule of the
        // round adds a row.
        // The indexes only the orders left look up through are freed.
        IndexKeys left;
        for (const std::uint32_t i : runners)
            if (chooseOrder(stratum.deltas[i])) {
                const Variant& other = *stratum.deltas[i].other;
                for (const Step& step : other.steps)
                    if (!step.keyColumns.empty()) left.emplace_back(step.relation, step.keyColumns);
            }
        if (!left.empty()) dropUnused(stratum, left);
        for (const std::uint32_t i : runners)
            if (Status status = runVariant(stratum.deltas[i]); !status.ok()) return status;
        if (watch_ != nullptr) watch_->roundDone(round);
    }
    return Status::success();
}
