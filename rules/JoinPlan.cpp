#include "rules/JoinPlan.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// What the planner keeps track of while it places atoms: the slots bound so
// far, and per atom whether it is placed and how many of its columns are
// known (constants, and variables bound by the atoms placed before).
struct Placing {
    const RulePlan& plan;
    std::vector<bool> bound;
    std::vector<bool> placed;
    std::vector<int> known;
    std::vector<bool> itemPlaced;

    Placing(const RulePlan& p, std::vector<bool> b)
        : plan(p), bound(std::move(b)), placed(p.atoms.size(), false), itemPlaced(p.items.size(), false) {
        for (std::uint32_t i = 0; i < plan.atoms.size(); ++i) known.push_back(knownColumns(i));
    }

    // Places every item whose slots are bound, after the last step (or
    // before the first), in the order written; what one binds may let a
    // later one, or an earlier one, follow.
    void placeItems(Variant& variant) {
        std::vector<std::uint32_t>& into = variant.steps.empty() ? variant.before : variant.steps.back().items;
        for (bool changed = true; changed;) {
            changed = false;
            for (std::uint32_t i = 0; i < plan.items.size(); ++i) {
                if (itemPlaced[i]) continue;
                const ItemPlan& item = plan.items[i];
                bool ready = true;
                for (const std::uint32_t slot : item.needs) ready = ready && bound[slot];
                if (!ready) continue;
                itemPlaced[i] = true;
                into.push_back(i);
                if (item.binds != kNoSlot && !bound[item.binds]) {
                    bound[item.binds] = true;
                    changed = true;
                }
            }
        }
    }
    // A constant, or a variable bound by the atoms placed so far.
    bool isKnown(const ArgPlan& a) const {
        return a.kind == ArgPlan::Kind::Constant || (a.kind == ArgPlan::Kind::Variable && bound[a.value]);
    }
    int knownColumns(std::uint32_t atom) const {
        int n = 0;
        for (const ArgPlan& a : plan.atoms[atom].args) n += isKnown(a) ? 1 : 0;
        return n;
    }
    std::vector<std::uint32_t> knownColumnList(std::uint32_t atom) const {
        std::vector<std::uint32_t> columns;
        const std::vector<ArgPlan>& args = plan.atoms[atom].args;
        for (std::uint32_t c = 0; c < args.size(); ++c)
            if (isKnown(args[c])) columns.push_back(c);
        return columns;
    }

    // Places `atom` as the next step of `variant`: columns known before it
    // are looked up through an index, except in a first step that scans;
    // the step checks constants and variables bound before, then binds its
    // new variables (a variable repeated within the atom is checked against
    // its first column).
    void place(Variant& variant, std::uint32_t atom, bool firstScans) {
        const AtomPlan& atomPlan = plan.atoms[atom];
        const bool first = variant.steps.empty();
        const int deltaAtom = variant.deltaAtom;
        Step step;
        step.atom = atom;
        if (deltaAtom < 0)
            step.source = Source::Full;
        else if (static_cast<int>(atom) == deltaAtom)
            step.source = Source::Delta;
        else
            step.source = static_cast<int>(atom) < deltaAtom ? Source::Old : Source::Full;

        std::vector<Op> binds;
        std::vector<std::uint32_t> newlyBound;
        std::vector<bool> boundHere(plan.slotCount, false);
        for (std::uint32_t col = 0; col < atomPlan.args.size(); ++col) {
            const ArgPlan& a = atomPlan.args[col];
            if (a.kind == ArgPlan::Kind::Wildcard) continue;
            if (isKnown(a) && !(first && firstScans)) {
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
        placed[atom] = true;
        for (const std::uint32_t slot : newlyBound) bound[slot] = true;
        placeItems(variant);
        for (std::uint32_t i = 0; i < plan.atoms.size(); ++i)
            if (!placed[i]) known[i] = knownColumns(i);
    }
};

std::vector<bool> presetSlots(const RulePlan& plan) {
    std::vector<bool> bound(plan.slotCount, false);
    for (const auto& [slot, cell] : plan.preset) bound[slot] = true;
    return bound;
}

// The order by known columns alone: the first atom (deltaAtom's, or the one
// with the most known columns), then each time the unplaced atom with the
// most known columns; ties go to the atom over fewer rows (atomRows, one per
// atom; all the same when empty), then to the earlier atom.
Variant planByKnownColumns(const RulePlan& plan, int deltaAtom, std::vector<bool> bound, bool firstScans,
                           const std::vector<std::size_t>& atomRows) {
    Variant variant;
    variant.plan = &plan;
    variant.deltaAtom = deltaAtom;
    Placing placing(plan, std::move(bound));
    placing.placeItems(variant);
    auto rowsOf = [&](std::uint32_t i) { return atomRows.empty() ? std::size_t{0} : atomRows[i]; };
    for (std::size_t n = 0; n < plan.atoms.size(); ++n) {
        std::uint32_t next = 0;
        if (n == 0 && deltaAtom >= 0) {
            next = static_cast<std::uint32_t>(deltaAtom);
        } else {
            bool any = false;
            for (std::uint32_t i = 0; i < plan.atoms.size(); ++i) {
                if (placing.placed[i]) continue;
                if (!any || placing.known[i] > placing.known[next] ||
                    (placing.known[i] == placing.known[next] && rowsOf(i) < rowsOf(next)))
                    next = i;
                any = true;
            }
        }
        placing.place(variant, next, firstScans);
    }
    return variant;
}

// What choosing `atom` next is expected to yield: rows out per row in
// (the rows matching its known columns, narrowed by the comparisons on the
// variables it binds).
double yieldOf(const Placing& placing, std::uint32_t atom, JoinEstimates& estimates) {
    const AtomPlan& atomPlan = placing.plan.atoms[atom];
    const Relation& relation = *atomPlan.relation;
    double rows = estimates.matches(relation, placing.knownColumnList(atom));
    std::vector<bool> seen(placing.plan.slotCount, false);
    for (std::uint32_t col = 0; col < atomPlan.args.size(); ++col) {
        const ArgPlan& a = atomPlan.args[col];
        if (a.kind != ArgPlan::Kind::Variable || placing.bound[a.value] || seen[a.value]) continue;
        seen[a.value] = true;
        if (placing.plan.limited[a.value])
            rows *= estimates.fraction(relation, col, placing.plan.low[a.value], placing.plan.high[a.value]);
    }
    return rows;
}

}  // namespace

Variant planVariant(const RulePlan& plan, int deltaAtom) {
    return planByKnownColumns(plan, deltaAtom, presetSlots(plan), true, {});
}

Variant planVariant(const RulePlan& plan, int deltaAtom, JoinEstimates& estimates, int firstAtom) {
    Variant variant;
    variant.plan = &plan;
    variant.deltaAtom = deltaAtom;
    Placing placing(plan, presetSlots(plan));
    placing.placeItems(variant);
    double rows = 1;  // expected rows into the next step
    for (std::size_t n = 0; n < plan.atoms.size(); ++n) {
        std::uint32_t next = 0;
        double best = 0;
        if (n == 0 && deltaAtom >= 0) {
            next = static_cast<std::uint32_t>(deltaAtom);
            const Relation& relation = *plan.atoms[next].relation;
            // Per new row: the share of rows that fit its constants and comparisons.
            best = yieldOf(placing, next, estimates) / std::max(1.0, estimates.rows(relation));
        } else if (n == 0 && firstAtom >= 0) {
            next = static_cast<std::uint32_t>(firstAtom);
            best = yieldOf(placing, next, estimates);
        } else {
            // Atoms joined to those placed (some column known) before any
            // that would multiply every row so far by all of its rows; among
            // them the fewest rows out, then the most known columns, then the
            // earlier atom. An atom that must be scanned in full needs rows
            // in a store to scan.
            bool joined = false;
            for (std::uint32_t i = 0; i < plan.atoms.size(); ++i)
                if (n > 0 && !placing.placed[i] && placing.known[i] > 0) joined = true;
            bool any = false;
            for (std::uint32_t i = 0; i < plan.atoms.size(); ++i) {
                if (placing.placed[i] || (joined && placing.known[i] == 0)) continue;
                const bool scans = n == 0 || placing.known[i] == 0;
                if (scans && !plan.atoms[i].relation->hasStore()) continue;
                const double out = rows * yieldOf(placing, i, estimates);
                if (!any || out < best || (out == best && placing.known[i] > placing.known[next])) {
                    next = i;
                    best = out;
                }
                any = true;
            }
            // Only atoms without rows of their own to scan are left: the
            // order by known columns, which the relations' logs were chosen for.
            if (!any) return planVariant(plan, deltaAtom);
        }
        placing.place(variant, next, true);
        variant.steps.back().estimate = best;
        rows = best;
        variant.rowCost += best;
    }
    return variant;
}

Variant planDeltaLater(const RulePlan& plan, int deltaAtom, JoinEstimates& estimates, double deltaRows) {
    Variant variant;
    variant.plan = &plan;
    variant.deltaAtom = deltaAtom;
    if (deltaAtom < 0 || plan.atoms.size() < 2) return variant;
    const auto delta = static_cast<std::uint32_t>(deltaAtom);
    const double share = std::max(1.0, deltaRows) / std::max(1.0, estimates.rows(*plan.atoms[delta].relation));
    Placing placing(plan, presetSlots(plan));
    placing.placeItems(variant);
    double rows = 1, fixed = 0, scaled = 0;
    bool deltaPlaced = false;
    for (std::size_t n = 0; n < plan.atoms.size(); ++n) {
        // As planVariant() chooses, except that the new rows are looked up,
        // never scanned.
        bool joined = false;
        for (std::uint32_t i = 0; i < plan.atoms.size(); ++i)
            if (n > 0 && !placing.placed[i] && placing.known[i] > 0) joined = true;
        std::uint32_t next = 0;
        double best = 0;
        bool any = false;
        for (std::uint32_t i = 0; i < plan.atoms.size(); ++i) {
            if (placing.placed[i] || (joined && placing.known[i] == 0)) continue;
            const bool scans = n == 0 || placing.known[i] == 0;
            if (i == delta ? scans : scans && !plan.atoms[i].relation->hasStore()) continue;
            const double out = rows * yieldOf(placing, i, estimates) * (i == delta ? share : 1.0);
            if (!any || out < best || (out == best && placing.known[i] > placing.known[next])) {
                next = i;
                best = out;
            }
            any = true;
        }
        if (!any) return Variant{&plan, deltaAtom, {}, {}, 0, 0};
        placing.place(variant, next, true);
        variant.steps.back().estimate = best;
        deltaPlaced = deltaPlaced || next == delta;
        // Rows out grow with the new rows from their atom's step on.
        (deltaPlaced ? scaled : fixed) += best;
        rows = best;
    }
    // Per new row, as the estimates of a variant that starts with them are.
    for (Step& step : variant.steps) step.estimate /= std::max(1.0, deltaRows);
    variant.fixedCost = fixed;
    variant.rowCost = scaled / std::max(1.0, deltaRows);
    return variant;
}

Variant planLookups(const RulePlan& plan, std::vector<bool> bound) {
    std::vector<std::size_t> atomRows;
    for (const AtomPlan& atom : plan.atoms) atomRows.push_back(atom.relation->storedRows());
    return planByKnownColumns(plan, -1, std::move(bound), false, atomRows);
}
