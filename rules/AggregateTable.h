// AggregateTable: the value of one aggregate for every group, computed in one
// pass over the matches of its braces before the rules that use it run.
//
// add() takes one binding of the braces: its group (the ids of the group's
// variables) and its term's value; close() turns each group's running count,
// sum, least or greatest value into the id of the result, and find() gives
// the result of a group to the rules' joins. A group with no binding is not
// held: count and sum give 0 for it, min and max no row (result() says so).
// A group whose term failed has no row; so has one whose integer sum left
// 64 bits, whose float sum is not finite, or whose sum met a string, which
// failureOf() tells apart: the rules that read that result fail as for
// arithmetic. A sum of integers is an integer, exact; a sum with a float in
// it is a float, the exact sum rounded once, so that it does not depend on
// the order the bindings come in. A mean is a float: the exact sum divided
// by the count, rounded once; a group with no binding has none.
//
// Built by one thread (add, close); after close(), find() may run on several
// threads at once. Owns its memory.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/Expression.h"
#include "rules/Rule.h"
#include "values/CellPool.h"
#include "values/ExactSum.h"
#include "values/IdHashTable.h"

class AggregateTable {
public:
    AggregateTable(Aggregate::Kind kind, std::uint32_t groupWidth) : kind_(kind), width_(groupWidth) {}
    AggregateTable(const AggregateTable&) = delete;
    AggregateTable& operator=(const AggregateTable&) = delete;
    AggregateTable(AggregateTable&&) = default;

    // One binding of the braces: its group's ids, and its term's value
    // (ignored by count), or failed when the term could not be computed.
    void add(const CellId* group, const TermValue& term, bool failed, const CellPool& pool);
    // Turns the running values into result ids (computed numbers get theirs
    // from the pool).
    void close(CellPool& pool);

    // The result's id for a group, or CellPool::kNone when it has no row.
    CellId find(const CellId* group) const {
        const std::uint32_t g = table_.find(hashCells(group, width_), [&](std::uint32_t k) { return same(k, group); });
        return g == IdHashTable::kNone ? empty_ : results_[g];
    }
    std::size_t groups() const { return table_.size(); }
    std::size_t bindings() const { return bindings_; }
    // The bindings a group counted (for explanations), 0 when it has none.
    // Why a group has no row when its result could not be had: Overflow
    // (a count or a sum past 32 bits) or String (a sum over a string);
    // None when it has a result, no binding, or its term failed (which
    // the braces' bindings reported already).
    ArithmeticFailure failureOf(const CellId* group) const {
        const std::uint32_t g = table_.find(hashCells(group, width_), [&](std::uint32_t k) { return same(k, group); });
        return g == IdHashTable::kNone ? ArithmeticFailure::None : static_cast<ArithmeticFailure>(failures_[g]);
    }
    std::uint64_t bindingsOf(const CellId* group) const {
        const std::uint32_t g = table_.find(hashCells(group, width_), [&](std::uint32_t k) { return same(k, group); });
        return g == IdHashTable::kNone ? 0 : counts_[g];
    }

private:
    // What a group has met so far, a bit each.
    enum Flag : std::uint8_t { Failed = 1, String = 2, Real = 4 };
    // A sum's integers, added up in 128 bits, and the place of its floats'
    // exact sum in floatSums_, if it met any.
    struct SumState {
        __int128 integers = 0;
        std::uint32_t floats = kNoFloats;
    };
    static constexpr std::uint32_t kNoFloats = 0xffffffffu;
    // The float result of group g: its exact sum divided by `divisor`,
    // rounded once; kNone, with the failure noted, past the double range.
    CellId floatResult(CellPool& pool, const SumState& sum, std::uint64_t divisor, std::size_t g);
    bool same(std::uint32_t g, const CellId* group) const {
        const CellId* held = keys_.data() + std::size_t{g} * width_;
        for (std::uint32_t i = 0; i < width_; ++i)
            if (held[i] != group[i]) return false;
        return true;
    }

    Aggregate::Kind kind_;
    std::uint32_t width_;
    IdHashTable table_;         // group number by the group's hash
    std::vector<CellId> keys_;  // width_ ids per group
    std::vector<std::uint64_t> counts_;
    // Per group while bindings come (freed by close()): its flags; its sum
    // (sum and mean only); its least or greatest term (min and max only).
    std::vector<std::uint8_t> flags_;
    std::vector<SumState> sums_;
    std::vector<ExactSum> floatSums_;
    std::vector<TermValue> best_;
    std::vector<CellId> results_;
    std::vector<std::uint8_t> failures_;  // per group: an ArithmeticFailure of its result
    CellId empty_ = CellPool::kNone;      // the result of a group with no binding
    std::size_t bindings_ = 0;
};
