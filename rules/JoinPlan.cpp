#include "rules/JoinPlan.h"

#include <set>
#include <utility>

Variant planVariant(const RulePlan& plan, int deltaAtom) {
    Variant variant;
    variant.plan = &plan;
    variant.deltaAtom = deltaAtom;
    const std::size_t atomCount = plan.atoms.size();

    std::vector<bool> bound(plan.slotCount, false);
    for (const auto& [slot, cell] : plan.preset) bound[slot] = true;

    // Known columns per atom, kept up to date as variables get bound, and the
    // atoms of each slot, so that binding a slot touches only its atoms.
    std::vector<int> known(atomCount, 0);
    std::vector<std::vector<std::uint32_t>> atomsOfSlot(plan.slotCount);
    for (std::uint32_t i = 0; i < atomCount; ++i)
        for (const ArgPlan& a : plan.atoms[i].args) {
            if (a.kind == ArgPlan::Kind::Constant) ++known[i];
            if (a.kind != ArgPlan::Kind::Variable) continue;
            if (bound[a.value])
                ++known[i];
            else
                atomsOfSlot[a.value].push_back(i);
        }
    // Unplaced atoms, most known columns first, then in rule order.
    std::set<std::pair<int, std::uint32_t>> queue;
    for (std::uint32_t i = 0; i < atomCount; ++i) queue.emplace(-known[i], i);

    std::uint32_t next = deltaAtom >= 0 ? static_cast<std::uint32_t>(deltaAtom) : queue.begin()->second;
    std::vector<bool> boundHere(plan.slotCount, false);
    for (;;) {
        queue.erase({-known[next], next});
        const AtomPlan& atom = plan.atoms[next];
        const bool first = variant.steps.empty();

        Step step;
        step.atom = next;
        if (deltaAtom < 0)
            step.source = Source::Full;
        else if (static_cast<int>(next) == deltaAtom)
            step.source = Source::Delta;
        else
            step.source = static_cast<int>(next) < deltaAtom ? Source::Old : Source::Full;

        // Columns whose value is known before this step are looked up through
        // an index, except in the first step, which scans.
        std::vector<Op> binds;
        std::vector<std::uint32_t> newlyBound;
        for (std::uint32_t col = 0; col < atom.args.size(); ++col) {
            const ArgPlan& a = atom.args[col];
            if (a.kind == ArgPlan::Kind::Wildcard) continue;
            const bool isKnown = a.kind == ArgPlan::Kind::Constant || bound[a.value];
            if (isKnown && !first) {
                step.keyColumns.push_back(col);
                step.key.push_back(a);
            } else if (a.kind == ArgPlan::Kind::Constant) {
                step.ops.push_back(Op{Op::Kind::CheckConstant, col, a.value});
            } else if (bound[a.value] || boundHere[a.value]) {
                (boundHere[a.value] ? binds : step.ops).push_back(Op{Op::Kind::CheckSlot, col, a.value});
            } else {
                boundHere[a.value] = true;
                newlyBound.push_back(a.value);
                binds.push_back(Op{Op::Kind::Bind, col, a.value, plan.limited[a.value]});
            }
        }
        step.ops.insert(step.ops.end(), binds.begin(), binds.end());
        variant.steps.push_back(std::move(step));

        for (const std::uint32_t slot : newlyBound) {
            bound[slot] = true;
            boundHere[slot] = false;
            for (const std::uint32_t i : atomsOfSlot[slot]) {
                if (!queue.erase({-known[i], i})) {
                    ++known[i];
                    continue;
                }
                ++known[i];
                queue.emplace(-known[i], i);
            }
        }
        if (queue.empty()) break;
        next = queue.begin()->second;
    }
    return variant;
}
