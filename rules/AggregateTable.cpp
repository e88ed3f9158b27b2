/*
 * Folds bindings into one running aggregate per distinct group key, then turns each group's state
 * into a result id. add() finds or creates the group's index and updates the vectors that share
 * it; close() reads them once, writes results_ and failures_, and frees the working state. No
 * add() may follow close(), since the per-group flags are gone by then.
 */
#include "rules/AggregateTable.h"

#include <limits>

void AggregateTable::add(const CellId* group, const TermValue& term, bool failed, const CellPool& pool) {
    ++bindings_;
    // The index a new group would get; findOrInsert yields the existing index instead when the key
    // is already there.
    const std::uint32_t fresh = static_cast<std::uint32_t>(counts_.size());
    const auto [g, added] =
        table_.findOrInsert(hashCells(group, width_), fresh, [&](std::uint32_t k) { return same(k, group); });
    // These vectors must grow together so that g is valid in each; only the state this kind uses
    // is allocated.
    if (added) {
        keys_.insert(keys_.end(), group, group + width_);
        counts_.push_back(0);
        flags_.push_back(0);
        if (kind_ == Aggregate::Kind::Sum || kind_ == Aggregate::Kind::Mean) sums_.emplace_back();
        if (kind_ == Aggregate::Kind::Min || kind_ == Aggregate::Kind::Max) best_.emplace_back();
    }
    std::uint8_t& flags = flags_[g];
    const bool first = counts_[g]++ == 0;
    // The first failure or string settles the group, so later terms are only counted. Count leaves
    // here before looking at `failed`, so it counts failed terms too.
    if ((flags & (Failed | String)) != 0 || kind_ == Aggregate::Kind::Count) return;
    if (failed) {
        flags |= Failed;
        return;
    }
    if (kind_ == Aggregate::Kind::Sum || kind_ == Aggregate::Kind::Mean) {
        Number n;
        if (!termNumber(term, pool, n)) {
            flags |= String;  // a string to add up
            return;
        }
        // The total decides, not the partial sums: integers add up in 128
        // bits, floats exactly, each rounded once at the end.
        SumState& sum = sums_[g];
        if (!n.isFloat()) {
            sum.integers += n.asInteger();
        } else {
            flags |= Real;
            // An exact float sum is created only at a group's first float; integer-only groups
            // keep kNoFloats.
            if (sum.floats == kNoFloats) {
                sum.floats = static_cast<std::uint32_t>(floatSums_.size());
                floatSums_.emplace_back();
            }
            floatSums_[sum.floats].add(n.asFloat());
        }
        return;
    }
    TermValue& best = best_[g];
    // A new group's best is only a placeholder, so the first term is taken without comparing. On
    // ties the earlier term stays.
    const int order = first ? 0 : compareTermValues(term, best, pool);
    if (first || (kind_ == Aggregate::Kind::Min ? order < 0 : order > 0)) best = term;
}

// Joins both partial sums before the single rounding: integers 1 and 2 with divisor 2 give 1.5.
// Writes failures_[g], so close() must size that vector first.
CellId AggregateTable::floatResult(CellPool& pool, const SumState& sum, std::uint64_t divisor, std::size_t g) {
    ExactSum total;
    if (sum.floats != kNoFloats) total = floatSums_[sum.floats];
    total.add(sum.integers);
    double value = 0;
    if (!total.rounded(divisor, value)) {
        failures_[g] = static_cast<std::uint8_t>(ArithmeticFailure::NotFinite);
        return CellPool::kNone;
    }
    return pool.numberId(Number::real(value));
}

void AggregateTable::close(CellPool& pool) {
    results_.resize(counts_.size());
    failures_.assign(counts_.size(), static_cast<std::uint8_t>(ArithmeticFailure::None));
    auto fail = [&](std::size_t g, ArithmeticFailure why) {
        results_[g] = CellPool::kNone;
        failures_[g] = static_cast<std::uint8_t>(why);
    };
    for (std::size_t g = 0; g < counts_.size(); ++g) {
        const std::uint8_t flags = flags_[g];
        // Yields no id but leaves the failure at None, unlike the cases that go through fail().
        if ((flags & Failed) != 0) {
            results_[g] = CellPool::kNone;
            continue;
        }
        switch (kind_) {
            case Aggregate::Kind::Count:
                results_[g] = pool.numberId(Number::integer(static_cast<std::int64_t>(counts_[g])));
                break;
            case Aggregate::Kind::Sum: {
                const SumState& sum = sums_[g];
                if ((flags & String) != 0) {
                    fail(g, ArithmeticFailure::String);
                    break;
                }
                if ((flags & Real) != 0) {
                    results_[g] = floatResult(pool, sum, 1, g);
                    break;
                }
                // Checked while still wide, as the cast below would lose the excess:
                // 9223372036854775807 plus 1 is an Overflow.
                if (sum.integers > std::numeric_limits<std::int64_t>::max() ||
                    sum.integers < std::numeric_limits<std::int64_t>::min())
                    fail(g, ArithmeticFailure::Overflow);
                else
                    results_[g] = pool.numberId(Number::integer(static_cast<std::int64_t>(sum.integers)));
                break;
            }
            case Aggregate::Kind::Mean:
                if ((flags & String) != 0)
                    fail(g, ArithmeticFailure::String);
                else
                    results_[g] = floatResult(pool, sums_[g], counts_[g], g);
                break;
            default: results_[g] = best_[g].isId ? best_[g].id : pool.numberId(best_[g].number); break;
        }
    }
    // Swapping with an empty temporary releases the memory, which clear() would keep.
    std::vector<std::uint8_t>().swap(flags_);
    std::vector<SumState>().swap(sums_);
    std::vector<ExactSum>().swap(floatSums_);
    std::vector<TermValue>().swap(best_);
    empty_ = kind_ == Aggregate::Kind::Count || kind_ == Aggregate::Kind::Sum ? pool.numberId(Number::integer(0))
                                                                              : CellPool::kNone;
}
