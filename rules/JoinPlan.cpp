#include "rules/JoinPlan.h"

#include <set>
#include <tuple>
#include <utility>

namespace {

// The greedy order: the first atom (deltaAtom's, or the one with the most
// known columns), then each time the unplaced atom with the most known
// columns; ties go to the atom over fewer rows (atomRows, one per atom; all
// the same when empty), then to the earlier atom. `bound`: the slots known
// before the first step. With firstScans the first step scans its atom;
// otherwise it looks its known columns up like every other step.
Variant planOrder(const RulePlan& plan, int deltaAtom, std::vector<bool> bound, bool firstScans,
                  const std::vector<std::size_t>& atomRows) {
    Variant variant;
    variant.plan = &plan;
    variant.deltaAtom = deltaAtom;
    const std::size_t atomCount = plan.atoms.size();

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
    auto rowsOf = [&](std::uint32_t i) { return atomRows.empty() ? std::size_t{0} : atomRows[i]; };
    std::set<std::tuple<int, std::size_t, std::uint32_t>> queue;
    for (std::uint32_t i = 0; i < atomCount; ++i) queue.emplace(-known[i], rowsOf(i), i);

    std::uint32_t next = deltaAtom >= 0 ? static_cast<std::uint32_t>(deltaAtom) : std::get<2>(*queue.begin());
    std::vector<bool> boundHere(plan.slotCount, false);
    for (;;) {
        queue.erase({-known[next], rowsOf(next), next});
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
            if (isKnown && !(first && firstScans)) {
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
                if (!queue.erase({-known[i], rowsOf(i), i})) {
                    ++known[i];
                    continue;
                }
                ++known[i];
                queue.emplace(-known[i], rowsOf(i), i);
            }
        }
        if (queue.empty()) break;
        next = std::get<2>(*queue.begin());
    }
    return variant;
}

}  // namespace

Variant planVariant(const RulePlan& plan, int deltaAtom) {
    std::vector<bool> bound(plan.slotCount, false);
    for (const auto& [slot, cell] : plan.preset) bound[slot] = true;
    return planOrder(plan, deltaAtom, std::move(bound), true, {});
}

Variant planLookups(const RulePlan& plan, std::vector<bool> bound) {
    std::vector<std::size_t> atomRows;
    for (const AtomPlan& atom : plan.atoms) atomRows.push_back(atom.relation->storedRows());
    return planOrder(plan, -1, std::move(bound), false, atomRows);
}
