// ItemRuntime: what a body item (ItemPlan: a comparison of terms, an
// assignment, a predicate over strings, a negated atom, an aggregate) says of one binding of a rule's
// slots. Evaluation (Evaluator::runItems) and explanation (Explainer) both
// decide items through decideItem(), so a derivation is explained by the
// very test that let evaluation make it.
//
// The two differ only in what lies behind an item, which the caller lends as
// a context:
//   CellPool& pool()              the pool the terms' values and computed
//                                 numbers come from
//   bool bound(slot)              whether the slot holds a value already, so
//                                 that an assignment or an aggregate result
//                                 is tested against it instead of binding it
//                                 (evaluation: never; explanation: the head
//                                 row's variables and those bound so far)
//   bool anyRowMatches(item, slots)
//                                 whether some row of the negated atom's
//                                 relation matches it on the binding
//   CellId* groupRoom(cells)      room for an aggregate's group, `cells` ids
//   CellId aggregateValue(item, aggregate, group)
//                                 the aggregate's value for the group, or
//                                 CellPool::kNone when it has no row
//   ArithmeticFailure aggregateFailure(item, aggregate, group)
//                                 after a kNone: whether the value could not
//                                 be had (a count or sum past 32 bits, a sum
//                                 over a string), which is arithmetic that
//                                 failed, or there is no row (None)
// The caller sets every slot the item needs (the join plan places items so)
// and keeps the plan, the slots and the context alive for the call.
// decideItem() reads the slots the item needs, writes the slot it binds when
// it holds, and nothing else; it owns and keeps nothing. What an arithmetic
// failure means (evaluation drops the binding at its end and reports it,
// explanation rejects it) is the caller's: the outcome says where it failed.
//
// A header template, inlined into the joins' inner loops where evaluation
// runs it. It may run on several threads at once when the contexts' calls
// may: evaluation's read shared tables and write only the calling worker's
// buffers, and CellPool::numberId() may be called concurrently.
#pragma once

#include <cstdint>

#include "rules/Expression.h"
#include "rules/RulePlan.h"
#include "values/CellPool.h"

struct ItemOutcome {
    enum class Kind : std::uint8_t {
        Holds,    // true on the binding (what it binds is bound)
        False,    // false on the binding
        Unknown,  // its arithmetic failed: neither (what it binds is untouched)
    };
    Kind kind = Kind::Holds;
    // Unknown: the expression that failed, its failing node and why.
    const ExprCode* code = nullptr;
    std::uint32_t node = 0;
    ArithmeticFailure failure = ArithmeticFailure::None;
};

// The slot an aggregate's value binds, or is tested against when the body
// binds it otherwise (the last slot the item needs).
inline std::uint32_t aggregateSlot(const ItemPlan& item) {
    return item.binds != kNoSlot ? item.binds : item.needs.back();
}

// Decides `item` of `plan` on the binding in `slots` (every slot it needs set).
// Always inlined: evaluation runs it for every binding its joins make.
template <class Context>
[[gnu::always_inline]] inline ItemOutcome decideItem(const RulePlan& plan, const ItemPlan& item, CellId* slots,
                                                     Context& context) {
    using Kind = ItemOutcome::Kind;
    ItemOutcome outcome;
    // evaluate() writes where it failed into locals of their own: the outcome
    // takes them only when it did fail, and stays out of memory otherwise
    // (its stores cost 4 instructions an item on arith, 0.4% of the run).
    ArithmeticFailure failure = ArithmeticFailure::None;
    std::uint32_t node = 0;
    auto failed = [&](const ExprCode& code) {
        outcome.kind = Kind::Unknown;
        outcome.code = &code;
        outcome.node = node;
        outcome.failure = failure;
    };
    // A value for the slot the item binds: a test when the slot is bound
    // already, else bound when its comparisons with constants admit it.
    auto settle = [&](std::uint32_t slot, CellId id) {
        if (context.bound(slot)) return slots[slot] == id ? Kind::Holds : Kind::False;
        if (!admits(plan, slot, id)) return Kind::False;
        slots[slot] = id;
        return Kind::Holds;
    };
    switch (item.kind) {
        case ItemPlan::Kind::Compare: {
            TermValue left, right;
            if (!evaluate(item.left, slots, context.pool(), left, failure, node))
                failed(item.left);
            else if (!evaluate(item.right, slots, context.pool(), right, failure, node))
                failed(item.right);
            else if (!holds(left, item.op, right, context.pool()))
                outcome.kind = Kind::False;
            return outcome;
        }
        case ItemPlan::Kind::Predicate: {
            TermValue left, right;
            if (!evaluate(item.left, slots, context.pool(), left, failure, node)) {
                failed(item.left);
            } else if (!evaluate(item.right, slots, context.pool(), right, failure, node)) {
                failed(item.right);
            } else {
                switch (testPredicate(item, left, right, context.pool())) {
                    case PredicateTest::Holds: break;
                    case PredicateTest::False: outcome.kind = Kind::False; break;
                    case PredicateTest::BadPattern:
                        node = 0;
                        failure = ArithmeticFailure::BadPattern;
                        failed(item.whole);
                        break;
                }
            }
            return outcome;
        }
        case ItemPlan::Kind::Assign: {
            TermValue value;
            if (!evaluate(item.right, slots, context.pool(), value, failure, node)) {
                failed(item.right);
                return outcome;
            }
            const CellId id = value.isId     ? value.id
                              : value.isText ? context.pool().stringId(value.text)
                                             : context.pool().numberId(value.number);
            outcome.kind = settle(item.binds, id);
            return outcome;
        }
        case ItemPlan::Kind::Negation:
            if (context.anyRowMatches(item, slots)) outcome.kind = Kind::False;
            return outcome;
        case ItemPlan::Kind::Aggregate: {
            const AggregatePlan& aggregate = plan.aggregates[item.aggregate];
            CellId* group = context.groupRoom(aggregate.group.size());
            for (std::size_t k = 0; k < aggregate.group.size(); ++k) group[k] = slots[aggregate.group[k]];
            const CellId result = context.aggregateValue(item, aggregate, group);
            if (result == CellPool::kNone) {
                failure = context.aggregateFailure(item, aggregate, group);
                if (failure == ArithmeticFailure::None)
                    outcome.kind = Kind::False;
                else
                    failed(aggregate.result);
            } else if (item.binds == kNoSlot) {
                // Bound by another item, the result is tested as "=" tests:
                // by value (a count of 1 equals 1.0).
                outcome.kind = holds(TermValue::ofId(slots[item.needs.back()]), CompareOp::Equal,
                                     TermValue::ofId(result), context.pool())
                                   ? Kind::Holds
                                   : Kind::False;
            } else
                outcome.kind = settle(item.binds, result);
            return outcome;
        }
    }
    return outcome;
}
