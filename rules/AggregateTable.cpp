#include "rules/AggregateTable.h"

#include <cmath>
#include <limits>

namespace {

// Adds x to the partial sums, which stay exact: non-overlapping doubles in
// increasing size whose sum is the sum of every value added (Shewchuk's
// algorithm). False when a partial sum is no longer finite.
bool addExactly(std::vector<double>& partials, double x) {
    std::size_t kept = 0;
    for (double y : partials) {
        if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
        const double high = x + y;
        const double low = y - (high - x);
        if (low != 0) partials[kept++] = low;
        x = high;
    }
    partials.resize(kept);
    partials.push_back(x);
    return std::isfinite(x);
}

// The exact sum of the partials, rounded once to the nearest double (ties to even).
double roundedSum(const std::vector<double>& partials) {
    if (partials.empty()) return 0;
    std::size_t n = partials.size();
    double high = partials[--n], low = 0;
    while (n > 0) {
        const double x = high, y = partials[--n];
        high = x + y;
        low = y - (high - x);
        if (low != 0) break;
    }
    // Half-way cases: the partials below decide which way to round.
    if (n > 0 && ((low < 0 && partials[n - 1] < 0) || (low > 0 && partials[n - 1] > 0))) {
        const double y = low * 2, x = high + y;
        if (y == x - high) high = x;
    }
    return high;
}

// Adds an integer of up to 128 bits exactly, in pieces a double holds.
bool addExactly(std::vector<double>& partials, __int128 value) {
    for (int shift = 0; shift < 128; shift += 32) {
        const __int128 piece = shift == 96 ? (value >> 96) : ((value >> shift) & 0xffffffff);
        if (piece != 0 && !addExactly(partials, std::ldexp(static_cast<double>(piece), shift))) return false;
    }
    return true;
}

}  // namespace

void AggregateTable::add(const CellId* group, const TermValue& term, bool failed, const CellPool& pool) {
    ++bindings_;
    const std::uint32_t fresh = static_cast<std::uint32_t>(counts_.size());
    const auto [g, added] =
        table_.findOrInsert(hashCells(group, width_), fresh, [&](std::uint32_t k) { return same(k, group); });
    if (added) {
        keys_.insert(keys_.end(), group, group + width_);
        counts_.push_back(0);
        flags_.push_back(0);
        if (kind_ == Aggregate::Kind::Sum) sums_.emplace_back();
        if (kind_ == Aggregate::Kind::Min || kind_ == Aggregate::Kind::Max) best_.emplace_back();
    }
    std::uint8_t& flags = flags_[g];
    const bool first = counts_[g]++ == 0;
    if ((flags & (Failed | String)) != 0 || kind_ == Aggregate::Kind::Count) return;
    if (failed) {
        flags |= Failed;
        return;
    }
    if (kind_ == Aggregate::Kind::Sum) {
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
            if (sum.floats == kNoFloats) {
                sum.floats = static_cast<std::uint32_t>(partials_.size());
                partials_.emplace_back();
            }
            if (!addExactly(partials_[sum.floats], n.asFloat())) flags |= Infinite;
        }
        return;
    }
    TermValue& best = best_[g];
    const int order = first ? 0 : compareTermValues(term, best, pool);
    if (first || (kind_ == Aggregate::Kind::Min ? order < 0 : order > 0)) best = term;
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
                    std::vector<double>& partials = partials_[sum.floats];
                    const bool finite = (flags & Infinite) == 0 && addExactly(partials, sum.integers);
                    const double total = finite ? roundedSum(partials) : 0;
                    if (!finite || !std::isfinite(total))
                        fail(g, ArithmeticFailure::NotFinite);
                    else
                        results_[g] = pool.numberId(Number::real(total));
                    break;
                }
                if (sum.integers > std::numeric_limits<std::int64_t>::max() ||
                    sum.integers < std::numeric_limits<std::int64_t>::min())
                    fail(g, ArithmeticFailure::Overflow);
                else
                    results_[g] = pool.numberId(Number::integer(static_cast<std::int64_t>(sum.integers)));
                break;
            }
            default: results_[g] = best_[g].isId ? best_[g].id : pool.numberId(best_[g].number); break;
        }
    }
    std::vector<std::uint8_t>().swap(flags_);
    std::vector<SumState>().swap(sums_);
    std::vector<std::vector<double>>().swap(partials_);
    std::vector<TermValue>().swap(best_);
    empty_ = kind_ == Aggregate::Kind::Count || kind_ == Aggregate::Kind::Sum ? pool.numberId(Number::integer(0))
                                                                              : CellPool::kNone;
}
