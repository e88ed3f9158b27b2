#include "rules/ProgramPlan.h"

#include <unordered_map>

std::vector<const Variant*> ProgramPlan::variants() const {
    std::vector<const Variant*> out;
    for (const Stratum& stratum : strata)
        for (const Variant& v : stratum.initial) out.push_back(&v);
    for (const Stratum& stratum : strata)
        for (const Variant& v : stratum.deltas) out.push_back(&v);
    return out;
}

ProgramPlan planProgram(const std::vector<Rule>& rules, const Catalog& catalog, const CellPool& cells, bool logAll) {
    ProgramPlan program;
    std::unordered_map<const Relation*, std::uint32_t> numbers;
    auto numberOf = [&](Relation* relation) {
        auto [it, added] = numbers.emplace(relation, static_cast<std::uint32_t>(program.relations.size()));
        if (added) {
            program.relations.push_back(relation);
            program.derived.push_back(false);
        }
        return it->second;
    };

    program.rules.reserve(rules.size());
    for (const Rule& rule : rules)
        program.rules.push_back(compileRule(rule, cells, [&](const std::string& name) { return catalog.find(name); }));
    for (RulePlan& plan : program.rules) {
        if (plan.head != nullptr) {
            plan.headNumber = numberOf(plan.head);
            program.derived[plan.headNumber] = true;
        }
        for (const AtomPlan& atom : plan.atoms)
            if (atom.relation != nullptr) numberOf(atom.relation);
    }

    // Every rule in one stratum (none without rules: nothing to evaluate).
    if (rules.empty()) return program;
    Stratum& stratum = program.strata.emplace_back();
    for (const RulePlan& plan : program.rules) {
        if (plan.never) continue;
        if (plan.atoms.empty()) {
            stratum.atomless.push_back(&plan);
            continue;
        }
        // The first round reads relations as they stand; a rule with an atom
        // over a relation that only rules fill, and that starts empty, can
        // derive nothing in it.
        bool empty = false;
        for (const AtomPlan& atom : plan.atoms)
            if (program.derived[numbers.at(atom.relation)] && atom.relation->storedRows() == 0) empty = true;
        if (!empty) stratum.initial.push_back(planVariant(plan, -1));
        for (std::size_t i = 0; i < plan.atoms.size(); ++i)
            if (program.derived[numbers.at(plan.atoms[i].relation)])
                stratum.deltas.push_back(planVariant(plan, static_cast<int>(i)));
    }
    stratum.deltasOf.resize(program.relations.size());
    for (Variant& v : stratum.initial)
        for (Step& step : v.steps) step.relation = numbers.at(v.plan->atoms[step.atom].relation);
    for (std::size_t d = 0; d < stratum.deltas.size(); ++d) {
        Variant& v = stratum.deltas[d];
        for (Step& step : v.steps) step.relation = numbers.at(v.plan->atoms[step.atom].relation);
        stratum.deltasOf[v.steps.front().relation].push_back(static_cast<std::uint32_t>(d));
    }

    // A relation that grows keeps a log when a later round scans it in full
    // (or in its older rows) while it grows, or when it holds rows already.
    program.keepsLog.assign(program.relations.size(), false);
    for (const Stratum& s : program.strata)
        for (const std::vector<Variant>* variants : {&s.initial, &s.deltas})
            for (const Variant& v : *variants)
                for (const Step& step : v.steps)
                    if (program.derived[step.relation] && step.keyColumns.empty() && v.deltaAtom >= 0 &&
                        step.source != Source::Delta)
                        program.keepsLog[step.relation] = true;
    for (std::size_t r = 0; r < program.relations.size(); ++r)
        if (program.derived[r] && (logAll || program.relations[r]->storedRows() != 0)) program.keepsLog[r] = true;
    return program;
}
