#include "dist/Placement.h"

namespace {

// Marks the relations that a negated atom or an aggregate's braces read, in
// `plan` and in the braces of its aggregates.
void markWholeReads(const RulePlan& plan, bool inBraces, std::vector<bool>& whole) {
    if (inBraces)
        for (const AtomPlan& atom : plan.atoms) whole[atom.number] = true;
    for (const ItemPlan& item : plan.items)
        if (item.kind == ItemPlan::Kind::Negation) whole[item.atom.number] = true;
    for (const AggregatePlan& aggregate : plan.aggregates) markWholeReads(*aggregate.inner, true, whole);
}

}  // namespace

std::vector<bool> splitRelations(const ProgramPlan& plan) {
    const std::size_t count = plan.relations.size();
    std::vector<bool> split(count, false);
    std::vector<bool> whole(count, false);
    // The stratum each derived relation grows in.
    std::vector<std::size_t> stratumOf(count, plan.strata.size());
    for (const RulePlan& rule : plan.rules) {
        if (rule.head != nullptr) stratumOf[rule.headNumber] = plan.stratumOfRule[rule.number];
        markWholeReads(rule, false, whole);
    }
    // A projection is filled from its source on every rank alike.
    for (const Projection& projection : plan.projections) whole[projection.source] = true;
    for (std::size_t r = 0; r < count; ++r)
        split[r] = plan.derived[r] && !whole[r] && plan.relations[r]->size() == 0 && plan.relations[r]->arity() > 0;
    // Rules that read a candidate: the candidate once, everything else whole
    // and still. A rule with two candidates keeps the first split; repeat
    // until no rule objects.
    for (bool changed = true; changed;) {
        changed = false;
        for (const RulePlan& rule : plan.rules) {
            if (rule.never) continue;
            const std::size_t stratum = plan.stratumOfRule[rule.number];
            int first = -1;
            bool settled = true;  // every other atom over a whole relation that does not grow here
            std::vector<std::uint32_t> reads;
            for (std::uint32_t i = 0; i < rule.atoms.size(); ++i) {
                const std::uint32_t r = rule.atoms[i].number;
                if (split[r] && first < 0) {
                    first = static_cast<int>(i);
                    continue;
                }
                reads.push_back(r);
                if (split[r] || (plan.derived[r] && stratumOf[r] == stratum)) settled = false;
            }
            if (first < 0) continue;
            const std::uint32_t candidate = rule.atoms[static_cast<std::size_t>(first)].number;
            bool again = false;
            for (const std::uint32_t r : reads) again = again || r == candidate;
            if (!settled || again) {
                // The candidate goes whole first; what else was split in the
                // rule is looked at again in the next pass.
                split[candidate] = false;
                changed = true;
            }
        }
    }
    return split;
}

std::vector<int> splitKeys(const ProgramPlan& plan, const std::vector<bool>& split) {
    const std::size_t count = plan.relations.size();
    std::vector<std::vector<bool>> kept(count);
    for (std::size_t r = 0; r < count; ++r)
        if (split[r]) kept[r].assign(plan.relations[r]->arity(), true);
    for (const RulePlan& rule : plan.rules) {
        if (rule.never || rule.head == nullptr || !split[rule.headNumber]) continue;
        const std::uint32_t head = rule.headNumber;
        for (const AtomPlan& atom : rule.atoms) {
            if (atom.number != head) continue;
            std::vector<bool>& columns = kept[head];
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const bool copied = c < rule.headArgs.size() && c < atom.args.size() &&
                                    rule.headArgs[c].kind == ArgPlan::Kind::Variable &&
                                    atom.args[c].kind == ArgPlan::Kind::Variable &&
                                    rule.headArgs[c].value == atom.args[c].value;
                if (!copied) columns[c] = false;
            }
        }
    }
    std::vector<int> keys(count, kWholeRow);
    for (std::size_t r = 0; r < count; ++r) {
        if (!split[r]) continue;
        // A relation no rule derives from itself keeps no column so: all of them.
        bool recursive = false;
        for (const RulePlan& rule : plan.rules)
            for (const AtomPlan& atom : rule.atoms)
                recursive =
                    recursive || (!rule.never && rule.head != nullptr && rule.headNumber == r && atom.number == r);
        for (std::uint32_t c = 0; recursive && c < kept[r].size(); ++c)
            if (kept[r][c]) {
                keys[r] = static_cast<int>(c);
                break;
            }
    }
    return keys;
}
