#include "rules/AggregateTable.h"

#include <limits>

void AggregateTable::add(const CellId* group, const TermValue& term, bool failed, const CellPool& pool) {
    ++bindings_;
    const std::uint32_t fresh = static_cast<std::uint32_t>(counts_.size());
    const auto [g, added] =
        table_.findOrInsert(hashCells(group, width_), fresh, [&](std::uint32_t k) { return same(k, group); });
    if (added) {
        keys_.insert(keys_.end(), group, group + width_);
        counts_.push_back(0);
        running_.emplace_back();
    }
    Running& r = running_[g];
    const bool first = counts_[g]++ == 0;
    if (r.failed || r.string || kind_ == Aggregate::Kind::Count) return;
    if (failed) {
        r.failed = true;
        return;
    }
    if (kind_ == Aggregate::Kind::Sum) {
        std::int64_t n = 0;
        if (!termNumber(term, pool, n)) {
            r.string = true;  // a string to add up
            return;
        }
        // The total decides, not the partial sums; 64 bits hold any partial
        // sum of fewer than 2^32 terms of 32 bits.
        r.sum += n;
        return;
    }
    const int order = first ? 0 : compareTermValues(term, r.best, pool);
    if (first || (kind_ == Aggregate::Kind::Min ? order < 0 : order > 0)) r.best = term;
}

void AggregateTable::close(CellPool& pool) {
    results_.resize(counts_.size());
    failures_.assign(counts_.size(), static_cast<std::uint8_t>(ArithmeticFailure::None));
    auto fail = [&](std::size_t g, ArithmeticFailure why) {
        results_[g] = CellPool::kNone;
        failures_[g] = static_cast<std::uint8_t>(why);
    };
    for (std::size_t g = 0; g < counts_.size(); ++g) {
        const Running& r = running_[g];
        if (r.failed) {
            results_[g] = CellPool::kNone;
            continue;
        }
        switch (kind_) {
            case Aggregate::Kind::Count:
                if (counts_[g] > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                    fail(g, ArithmeticFailure::Overflow);
                else
                    results_[g] = pool.numberId(static_cast<std::int32_t>(counts_[g]));
                break;
            case Aggregate::Kind::Sum:
                if (r.string)
                    fail(g, ArithmeticFailure::String);
                else if (r.sum > std::numeric_limits<std::int32_t>::max() ||
                         r.sum < std::numeric_limits<std::int32_t>::min())
                    fail(g, ArithmeticFailure::Overflow);
                else
                    results_[g] = pool.numberId(static_cast<std::int32_t>(r.sum));
                break;
            default:
                results_[g] = r.best.isId ? r.best.id : pool.numberId(static_cast<std::int32_t>(r.best.number));
                break;
        }
    }
    std::vector<Running>().swap(running_);
    empty_ = kind_ == Aggregate::Kind::Count || kind_ == Aggregate::Kind::Sum ? pool.numberId(0) : CellPool::kNone;
}
