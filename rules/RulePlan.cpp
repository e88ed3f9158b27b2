#include "rules/RulePlan.h"

#include <algorithm>
#include <map>

RulePlan compileRule(const Rule& rule, const CellPool& pool, const std::function<Relation*(const std::string&)>& find) {
    RulePlan plan;
    plan.number = rule.number;
    plan.line = rule.line;
    std::map<std::string, std::uint32_t> slots;
    auto slotOf = [&](const std::string& name) {
        auto [it, added] = slots.emplace(name, plan.slotCount);
        if (added) {
            ++plan.slotCount;
            plan.slotNames.push_back(name);
            plan.low.push_back(0);
            plan.high.push_back(pool.size() == 0 ? 0 : static_cast<CellId>(pool.size() - 1));
            plan.limited.push_back(false);
        }
        return it->second;
    };
    auto argOf = [&](const Term& term) {
        ArgPlan arg;
        if (term.kind == Term::Kind::Constant) {
            arg.kind = ArgPlan::Kind::Constant;
            arg.value = term.cell;
        } else if (term.kind == Term::Kind::Variable) {
            arg.kind = ArgPlan::Kind::Variable;
            arg.value = slotOf(term.text);
        }
        return arg;
    };

    for (const BodyAtom& atom : rule.atoms) {
        AtomPlan a;
        a.relation = find(atom.name);
        if (a.relation == nullptr) plan.never = true;
        for (const Term& t : atom.args) a.args.push_back(argOf(t));
        plan.atoms.push_back(std::move(a));
    }

    // Each comparison narrows its variable to an interval of ids of the
    // constant's own kind: numbers and strings never compare.
    for (const Condition& c : rule.conditions) {
        const std::uint32_t slot = slotOf(c.variable);
        const bool number = c.constant < pool.numberEnd();
        const std::int64_t typeLow = number ? 0 : pool.numberEnd();
        const std::int64_t typeHigh =
            number ? static_cast<std::int64_t>(pool.numberEnd()) - 1 : static_cast<std::int64_t>(pool.size()) - 1;
        const std::int64_t k = c.constant;
        std::int64_t lo = typeLow, hi = typeHigh;
        switch (c.code) {
            case -2: hi = k - 1; break;
            case -1: hi = k; break;
            case 0: lo = hi = k; break;
            case 1: lo = k; break;
            case 2: lo = k + 1; break;
            default: lo = 1, hi = 0; break;
        }
        lo = std::max<std::int64_t>(lo, plan.low[slot]);
        hi = std::min<std::int64_t>(hi, plan.high[slot]);
        if (lo > hi) {
            plan.never = true;
            lo = 1, hi = 0;
        }
        plan.low[slot] = static_cast<CellId>(lo);
        plan.high[slot] = static_cast<CellId>(hi);
        plan.limited[slot] = true;
        if (c.code == 0) {
            bool known = false;
            for (auto& p : plan.preset)
                if (p.first == slot) known = true;
            if (!known) plan.preset.emplace_back(slot, c.constant);
        }
    }

    plan.head = find(rule.headName);
    for (const Term& t : rule.head) plan.headArgs.push_back(argOf(t));
    return plan;
}
