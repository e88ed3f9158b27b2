/*
 * Turns the checked rules into the structure that evaluation reads. Each rule is compiled, its
 * relations get dense numbers, and its variants, negations and aggregates are filed under the
 * stratum of its head. The passes depend on their order: numbering, projections included, ends
 * before the strata are filled, because the arrays made there are sized by the relation count.
 * From then on the strata hold pointers into the compiled rules, so the vectors pointed into must
 * keep their elements in place. Step numbers and log flags come last, since they read the finished
 * variants.
 */
#include "rules/ProgramPlan.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/Overloaded.h"
#include "rules/Strata.h"

std::vector<const Variant*> ProgramPlan::variants() const {
    // The pointers lead into the strata's own vectors, so adding to `initial` or `deltas`
    // afterwards can leave them dangling.
    std::vector<const Variant*> out;
    for (const Stratum& stratum : strata)
        for (const Variant& v : stratum.initial) out.push_back(&v);
    for (const Stratum& stratum : strata)
        for (const Variant& v : stratum.deltas) out.push_back(&v);
    return out;
}

namespace {

// Whether evaluating the rule may create numbers no input holds: an
// assignment or an aggregate does.
bool createsNumbers(const Rule& rule) {
    // Errs towards yes: any equality that binds counts, even a plain copy such as X=Y. N=M+1 with
    // M bound has a nonzero `binds` and counts, while N>M binds nothing and does not. Braces need
    // no visit, because an aggregate already answers yes.
    return std::any_of(rule.body.begin(), rule.body.end(), [](const BodyItem& item) {
        return std::visit(Overloaded{
                              [](const BodyAtom&) { return false; },
                              [](const Condition&) { return false; },
                              [](const Comparison& c) { return c.binds != 0; },
                              [](const NegatedAtom&) { return false; },
                              [](const Aggregate&) { return true; },
                          },
                          item);
    });
}

}  // namespace

ProgramPlan planProgram(const std::vector<Rule>& rules, const Catalog& catalog, const CellPool& cells, bool logAll) {
    ProgramPlan program;
    std::unordered_map<const Relation*, std::uint32_t> numbers;
    // Offers the next free number and keeps the old one if the relation is already known: the
    // third distinct relation gets 2, and meeting it again returns 2. `relations` and `derived`
    // grow together so that one number indexes both.
    auto numberOf = [&](Relation* relation) {
        auto [it, added] = numbers.emplace(relation, static_cast<std::uint32_t>(program.relations.size()));
        if (added) {
            program.relations.push_back(relation);
            program.derived.push_back(false);
        }
        return it->second;
    };
    auto numberAtoms = [&](RulePlan& plan) {
        for (AtomPlan& atom : plan.atoms)
            if (atom.relation != nullptr) atom.number = numberOf(atom.relation);
        for (ItemPlan& item : plan.items)
            if (item.kind == ItemPlan::Kind::Negation) item.atom.number = numberOf(item.atom.relation);
    };
    // An atom in braces that names fewer columns than its relation has reads
    // the projection on them, one per relation and width.
    std::map<std::pair<std::uint32_t, std::size_t>, std::size_t> projectionOf;
    // Must run after numberAtoms on the same plan, because the key uses the source's number, which
    // is then overwritten with the projection's. Over a relation e of three columns, every e(X,Y)
    // in braces shares one projection of width 2, while e(X) gets another of width 1. Negated
    // atoms are not touched: they sit in `items`.
    auto projectShortAtoms = [&](RulePlan& inner) {
        for (AtomPlan& atom : inner.atoms) {
            if (atom.relation == nullptr || atom.args.size() >= atom.relation->arity()) continue;
            const auto key = std::make_pair(atom.number, atom.args.size());
            auto [it, added] = projectionOf.emplace(key, program.projections.size());
            if (added) {
                const std::vector<std::string>& columns = atom.relation->columns();
                Projection projection;
                // Held by pointer so that its address survives growth of `projections`; the atoms
                // and the list of relations keep raw pointers to it.
                projection.relation = std::make_unique<Relation>(
                    atom.relation->name(),
                    std::vector<std::string>(columns.begin(), columns.begin() + atom.args.size()));
                projection.source = atom.number;
                projection.number = numberOf(projection.relation.get());
                program.projections.push_back(std::move(projection));
            }
            const Projection& projection = program.projections[it->second];
            atom.relation = projection.relation.get();
            atom.number = projection.number;
        }
    };

    // One answer for the whole program: a number created by one rule can reach another through the
    // relation it derives, so every rule is compiled with the same flag.
    bool newNumbers = false;
    for (const Rule& rule : rules) newNumbers = newNumbers || createsNumbers(rule);
    program.rules.reserve(rules.size());
    for (const Rule& rule : rules)
        program.rules.push_back(compileRule(
            rule, cells, [&](const std::string& name) { return catalog.find(name); }, newNumbers));
    // Heads are numbered before any body, in rule order: heads p, q, p get 0, 1, 0, and relations
    // that are only read follow. Projections are numbered later and never marked derived.
    for (RulePlan& plan : program.rules) {
        if (plan.head != nullptr) {
            plan.headNumber = numberOf(plan.head);
            program.derived[plan.headNumber] = true;
        }
    }
    for (RulePlan& plan : program.rules) {
        numberAtoms(plan);
        for (AggregatePlan& aggregate : plan.aggregates) {
            numberAtoms(*aggregate.inner);
            projectShortAtoms(*aggregate.inner);
        }
        // Negations and aggregates count separately, across all rules. A rule's own negations come
        // before those in its braces: with one of each in the first rule, they get 0 and 1, and
        // the next rule starts at 2.
        for (ItemPlan& item : plan.items) {
            if (item.kind == ItemPlan::Kind::Negation) item.id = program.negationCount++;
            if (item.kind == ItemPlan::Kind::Aggregate) item.id = program.aggregateCount++;
        }
        for (AggregatePlan& aggregate : plan.aggregates)
            for (ItemPlan& item : aggregate.inner->items)
                if (item.kind == ItemPlan::Kind::Negation) item.id = program.negationCount++;
    }
    // Without rules the plan has no strata, and `keepsLog` stays empty rather than sized.
    if (rules.empty()) return program;

    // The stratum of each rule is its head's.
    const Strata strata = computeStrata(rules);
    // At least one stratum exists, so the fallback to stratum 0 below has a valid index.
    program.strata.resize(std::max<std::size_t>(strata.count, 1));
    // Means something only where `derived` is set; other relations also hold 0, so readers must
    // test `derived` first.
    std::vector<std::size_t> derivedIn(program.relations.size(), 0);
    for (const Rule& rule : rules) {
        const auto it = strata.stratumOf.find(rule.headName);
        program.stratumOfRule.push_back(it == strata.stratumOf.end() ? 0 : it->second);
    }
    for (const RulePlan& plan : program.rules)
        if (plan.head != nullptr) derivedIn[plan.headNumber] = program.stratumOfRule[plan.number];
    for (std::uint32_t r = 0; r < program.relations.size(); ++r)
        if (program.derived[r]) program.strata[derivedIn[r]].derives.push_back(r);
    // Relations that a later stratum reads are frozen when theirs ends.
    std::vector<bool> frozen(program.relations.size(), false);
    // Does nothing for a read within the relation's own stratum, where it still grows. The
    // `frozen` flag keeps the list free of duplicates when several later rules read the same
    // relation.
    auto readLater = [&](std::uint32_t r, std::size_t stratum) {
        if (program.derived[r] && derivedIn[r] < stratum && !frozen[r]) {
            frozen[r] = true;
            program.strata[derivedIn[r]].freeze.push_back(r);
        }
    };

    // A projection is filled by the first stratum that reads it, from its
    // source, which is complete by then.
    std::vector<std::size_t> firstReader(program.projections.size(), program.strata.size());
    std::unordered_map<std::uint32_t, std::size_t> projectionAt;
    for (std::size_t p = 0; p < program.projections.size(); ++p) projectionAt.emplace(program.projections[p].number, p);
    // The freeze goes to the source, because the projection itself is not derived. The minimum is
    // needed since rules are visited in file order, which need not be stratum order.
    auto readProjected = [&](std::uint32_t r, std::size_t stratum) {
        const auto it = projectionAt.find(r);
        if (it == projectionAt.end()) {
            readLater(r, stratum);
            return;
        }
        readLater(program.projections[it->second].source, stratum);
        firstReader[it->second] = std::min(firstReader[it->second], stratum);
    };

    for (const RulePlan& plan : program.rules) {
        const std::size_t s = program.stratumOfRule[plan.number];
        Stratum& stratum = program.strata[s];
        // Relations of this stratum grow in it; all others are complete.
        auto growsHere = [&](std::uint32_t r) { return program.derived[r] && derivedIn[r] == s; };
        for (const AtomPlan& atom : plan.atoms)
            if (atom.relation != nullptr) readLater(atom.number, s);
        // A rule that can match nothing is never applied: its negated atoms
        // get no index and its aggregates are not computed (whose dropped
        // arithmetic would be reported for a rule that never ran).
        if (plan.never) continue;
        // `aggregates` and `aggregateIds` are appended together, so equal positions belong to the
        // same aggregate.
        for (const ItemPlan& item : plan.items) {
            if (item.kind == ItemPlan::Kind::Negation) {
                readLater(item.atom.number, s);
                stratum.negations.push_back(&item);
            }
            if (item.kind == ItemPlan::Kind::Aggregate) {
                const AggregatePlan& aggregate = plan.aggregates[item.aggregate];
                for (const AtomPlan& atom : aggregate.inner->atoms)
                    if (atom.relation != nullptr) readProjected(atom.number, s);
                for (const ItemPlan& inner : aggregate.inner->items)
                    if (inner.kind == ItemPlan::Kind::Negation) {
                        readLater(inner.atom.number, s);
                        stratum.negations.push_back(&inner);
                    }
                stratum.aggregates.push_back(&aggregate);
                stratum.aggregateIds.push_back(item.id);
            }
        }
        // Comes after the items, so that the negations and aggregates of a rule without atoms are
        // still prepared.
        if (plan.atoms.empty()) {
            stratum.atomless.push_back(&plan);
            continue;
        }
        // The first round reads relations as they stand; a rule with an atom
        // over a relation that this stratum fills, and that starts empty, can
        // derive nothing in it.
        bool empty = false;
        for (const AtomPlan& atom : plan.atoms)
            if (growsHere(atom.number) && atom.relation->storedRows() == 0) empty = true;
        if (!empty) stratum.initial.push_back(planVariant(plan, -1));
        // One variant for each atom that grows here: path(X,Z)<-path(X,Y),path(Y,Z) gives two,
        // while with edge(Y,Z) as the second atom, and edge only loaded, it gives one.
        for (std::size_t i = 0; i < plan.atoms.size(); ++i)
            if (growsHere(plan.atoms[i].number)) stratum.deltas.push_back(planVariant(plan, static_cast<int>(i)));
    }
    for (std::size_t p = 0; p < program.projections.size(); ++p)
        if (firstReader[p] < program.strata.size())
            program.strata[firstReader[p]].projections.emplace_back(program.projections[p].number,
                                                                    program.projections[p].source);
    for (Stratum& stratum : program.strata) {
        for (Variant& v : stratum.initial)
            for (Step& step : v.steps) step.relation = v.plan->atoms[step.atom].number;
        // Steps know only their atom's position, so the number is looked up in the rule's plan.
        // Deltas are filed under the relation of their first step, which makes that step the one
        // whose new rows wake the variant.
        for (std::size_t d = 0; d < stratum.deltas.size(); ++d) {
            Variant& v = stratum.deltas[d];
            for (Step& step : v.steps) step.relation = v.plan->atoms[step.atom].number;
            stratum.deltasOf[v.steps.front().relation].push_back(static_cast<std::uint32_t>(d));
        }
    }

    // A relation that grows keeps a log when a later round scans it in full
    // (or in its older rows) while it grows, or when it holds rows already.
    program.keepsLog.assign(program.relations.size(), false);
    // For p(X),p(Y) the delta of one atom scans the other without a key, so p needs a log; a step
    // with key columns does not ask for one.
    for (std::size_t s = 0; s < program.strata.size(); ++s)
        for (const Variant& v : program.strata[s].deltas)
            for (const Step& step : v.steps)
                if (program.derived[step.relation] && derivedIn[step.relation] == s && step.keyColumns.empty() &&
                    step.source != Source::Delta)
                    program.keepsLog[step.relation] = true;
    for (std::size_t r = 0; r < program.relations.size(); ++r)
        if (program.derived[r] && (logAll || program.relations[r]->storedRows() != 0)) program.keepsLog[r] = true;
    return program;
}
