#include "dist/RankedRounds.h"

#include "dist/NewValueWords.h"

#include <algorithm>
#include <limits>

#include "relational/RowTable.h"
#include "rules/JoinPlan.h"

namespace {

// The arithmetic of a rule and of its aggregates' braces, in a fixed order:
// where a failure stands, told the same way on every rank.
void codesOf(const RulePlan& plan, std::vector<const ExprCode*>& codes) {
    for (const ItemPlan& item : plan.items) {
        codes.push_back(&item.left);
        codes.push_back(&item.right);
        codes.push_back(&item.whole);
    }
    for (const AggregatePlan& aggregate : plan.aggregates) {
        codes.push_back(&aggregate.term);
        codes.push_back(&aggregate.result);
        codesOf(*aggregate.inner, codes);
    }
}

}  // namespace

RankedRounds::RankedRounds(Comm& comm, const ProgramPlan& plan, CellPool& cells, unsigned workers,
                           std::vector<bool> split, std::vector<int> keys)
    : comm_(comm),
      cells_(cells),
      relations_(plan.relations),
      rank_(comm.rank()),
      ranks_(comm.size()),
      split_(std::move(split)),
      splitKey_(std::move(keys)),
      orderedEnd_(cells.orderedEnd()) {
    split_.resize(relations_.size(), false);
    splitKey_.resize(relations_.size(), -1);
    buckets_.assign(relations_.size(), BucketMap(ranks_));
    balancedAt_.assign(relations_.size(), 0);
    for (const RulePlan& rule : plan.rules) {
        headOf_.push_back(rule.headNumber);
        codesOf(rule, codes_.emplace_back());
    }
    ruleRounds_.assign(plan.rules.size(), 0);
    addedBefore_.assign(plan.rules.size(), 0);
    outbox_.assign(workers, std::vector<Comm::Words>(static_cast<std::size_t>(ranks_)));
    openRecord_.assign(workers, std::vector<std::size_t>(static_cast<std::size_t>(ranks_), 0));
}

namespace {

// A value computed during evaluation has an id of this rank's own; it
// travels as this word and then its value, in a record whose row count has
// kHasValues set.
constexpr std::uint32_t kValueFollows = CellPool::kNone;
constexpr std::uint32_t kHasValues = 0x80000000u;
constexpr std::uint32_t kMaxRecordRows = kHasValues - 1;

}  // namespace

std::uint64_t RankedRounds::hashOf(const CellId* first, std::uint32_t firstWidth, const CellId* second,
                                   std::uint32_t secondWidth) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    auto mix = [&](const CellId* cells, std::uint32_t width) {
        for (std::uint32_t k = 0; k < width; ++k) {
            h = (h ^ travelling(cells[k])) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 29;
        }
    };
    mix(first, firstWidth);
    if (second != nullptr) mix(second, secondWidth);
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 32);
}

int RankedRounds::ownerOf(const CellId* first, std::uint32_t firstWidth, const CellId* second,
                          std::uint32_t secondWidth) const {
    return static_cast<int>(hashOf(first, firstWidth, second, secondWidth) % static_cast<std::uint64_t>(ranks_));
}

int RankedRounds::holderOf(std::uint32_t relationNo, const CellId* row) const {
    const std::uint32_t width = relations_[relationNo]->arity();
    const int key = splitKey_[relationNo];
    if (key < 0) return ownerOf(row, width);
    return buckets_[relationNo].rankOf(hashOf(row + key, 1), [&] { return hashOf(row, width); });
}

std::uint64_t RankedRounds::travelling(CellId cell) const {
    // Rows and failure examples hold bound values, never kPoison (which is
    // the marker's word). A computed value travels by value.
    if (cell < orderedEnd_) return cell;
    return newValueHash(cells_, cell);
}

bool RankedRounds::appendCell(Comm::Words& words, CellId cell) const {
    if (cell < orderedEnd_) {
        words.push_back(cell);
        return false;
    }
    words.push_back(kValueFollows);
    appendNewValue(words, cells_, cell);
    return true;
}

CellId RankedRounds::readCell(const Comm::Words& words, std::size_t& at) {
    const std::uint32_t word = words[at++];
    if (word != kValueFollows) return word;
    return readNewValue(words, at, cells_);
}

void RankedRounds::post(unsigned worker, int rank, std::uint32_t ruleNo, const CellId* row, std::uint32_t width) {
    Comm::Words& out = outbox_[worker][static_cast<std::size_t>(rank)];
    std::size_t& open = openRecord_[worker][static_cast<std::size_t>(rank)];
    if (out.empty() || out[open] != ruleNo || (out[open + 1] & ~kHasValues) == kMaxRecordRows) {
        open = out.size();
        out.push_back(ruleNo);
        out.push_back(0);
    }
    ++out[open + 1];
    for (std::uint32_t k = 0; k < width; ++k)
        if (appendCell(out, row[k])) out[open + 1] |= kHasValues;
}

std::size_t RankedRounds::route(unsigned worker, const RulePlan& plan, CellId* rows, std::size_t count) {
    if (!split_[plan.headNumber]) return count;
    // Rows that fall to this rank stay, moved to the front.
    const std::uint32_t width = static_cast<std::uint32_t>(plan.headArgs.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const CellId* row = rows + i * width;
        const int owner = holderOf(plan.headNumber, row);
        if (owner == rank_) {
            if (kept != i) std::copy(row, row + width, rows + kept * width);
            ++kept;
        } else {
            post(worker, owner, plan.number, row, width);
        }
    }
    return kept;
}

void RankedRounds::inserted(unsigned worker, const RulePlan& plan, const CellId* rows, std::size_t count) {
    // New here: the other ranks hold the relation whole too.
    if (split_[plan.headNumber]) return;
    const std::uint32_t width = static_cast<std::uint32_t>(plan.headArgs.size());
    const std::uint8_t* added = plan.head->addedFlags(worker);
    for (std::size_t i = 0; i < count; ++i)
        if (added[i]) post(worker, rank_, plan.number, rows + i * width, width);
}

Status RankedRounds::slices(const Step& first, std::size_t rows, std::size_t& count) {
    // The round's gather told the most new rows any rank holds of the
    // relation a later round's variant reads first; the first round asks.
    std::uint64_t most = 0;
    if (first.source == Source::Delta && !mostNew_.empty())
        most = mostNew_[first.relation];
    else if (Status status = comm_.max(rows, most); !status.ok())
        return status;
    count = std::max<std::uint64_t>(1, (most + kSliceRows - 1) / kSliceRows);
    return Status::success();
}

Status RankedRounds::exchangeRows(const Arrivals& arrive) {
    // What every worker has for each rank, rank after rank in one buffer;
    // this rank's own entry (new rows of whole relations) goes to every
    // other rank.
    const std::size_t ranks = static_cast<std::size_t>(ranks_), self = static_cast<std::size_t>(rank_);
    std::vector<std::size_t> to(ranks + 1, 0), from;
    for (std::size_t r = 0; r < ranks; ++r) {
        std::size_t words = 0;
        if (r != self)
            for (const std::vector<Comm::Words>& outbox : outbox_) words += outbox[r].size() + outbox[self].size();
        to[r + 1] = to[r] + words;
    }
    Comm::Words& out = sendWords_;
    Comm::Words& in = receiveWords_;
    out.resize(to[ranks]);
    std::vector<std::size_t> at(to.begin(), to.end() - 1);
    for (std::vector<Comm::Words>& outbox : outbox_) {
        for (std::size_t r = 0; r < ranks; ++r) {
            if (r == self) continue;
            const Comm::Words& mine = outbox[r];
            const Comm::Words& all = outbox[self];
            std::copy(mine.begin(), mine.end(), out.begin() + static_cast<std::ptrdiff_t>(at[r]));
            at[r] += mine.size();
            std::copy(all.begin(), all.end(), out.begin() + static_cast<std::ptrdiff_t>(at[r]));
            at[r] += all.size();
        }
        for (Comm::Words& words : outbox) words.clear();
    }
    if (Status status = comm_.exchange(out, to, in, from); !status.ok()) return status;
    bytesSent_ += out.size() * sizeof(std::uint32_t);
    ++exchanges_;
    std::vector<CellId>& rows = valueRows_;
    for (std::size_t rank = 0; rank < ranks; ++rank) {
        std::size_t at = from[rank];
        while (at + 2 <= from[rank + 1]) {
            const std::uint32_t ruleNo = in[at], count = in[at + 1] & ~kHasValues;
            const bool values = (in[at + 1] & kHasValues) != 0;
            // Rows moved by rebalance() come as "rules" past the last one.
            const bool moved = ruleNo >= headOf_.size();
            const std::uint32_t relationNo =
                moved ? (ruleNo - static_cast<std::uint32_t>(headOf_.size())) / 2 : headOf_[ruleNo];
            at += 2;
            Relation& relation = *relations_[relationNo];
            const std::uint32_t width = relation.arity();
            const CellId* data = in.data() + at;
            if (!values) {
                at += std::size_t{count} * width;
            } else {
                rows.clear();
                for (std::uint32_t i = 0; i < std::size_t{count} * width; ++i) rows.push_back(readCell(in, at));
                data = rows.data();
            }
            if (moved) {
                std::vector<CellId>& to = movedIn_[ruleNo - headOf_.size()];
                to.insert(to.end(), data, data + std::size_t{count} * width);
                continue;
            }
            arrive(ruleNo, data, count);
        }
    }
    return Status::success();
}

Status RankedRounds::grewAnywhere(const std::vector<std::uint32_t>& grew, const RoundState& state,
                                  std::vector<std::uint32_t>& out) {
    const std::vector<std::uint64_t>& ruleAdded_ = state.ruleAdded;
    const std::vector<std::size_t>& end_ = state.end;
    const std::vector<std::size_t>& oldEnd_ = state.oldEnd;
    // One gather a round: the relations that grew here, the rules that added
    // rows here in the round just run, and each relation's new rows here
    // (for the slices of the next round's variants).
    const std::size_t relationWords = (relations_.size() + 31) / 32, ruleWords = (ruleAdded_.size() + 31) / 32;
    Comm::Words mine(relationWords + ruleWords, 0);
    for (const std::uint32_t r : grew) mine[r / 32] |= 1u << (r % 32);
    for (std::size_t r = 0; r < ruleAdded_.size(); ++r)
        if (ruleAdded_[r] != addedBefore_[r]) mine[relationWords + r / 32] |= 1u << (r % 32);
    addedBefore_ = ruleAdded_;
    for (std::size_t r = 0; r < relations_.size(); ++r) {
        const Relation& relation = *relations_[r];
        appendWide(mine, relation.hasStore() ? end_[r] - oldEnd_[r] : relation.deltaRows());
        appendWide(mine, split_[r] ? relation.size() : 0);
    }
    Comm::Words any(relationWords + ruleWords, 0);
    mostNew_.assign(relations_.size(), 0);
    heldMost_.assign(relations_.size(), 0);
    heldAll_.assign(relations_.size(), 0);
    std::vector<Comm::Words> all;
    if (Status status = comm_.allGather(mine, all); !status.ok()) return status;
    for (const Comm::Words& words : all) {
        for (std::size_t i = 0; i < any.size(); ++i) any[i] |= words[i];
        for (std::size_t r = 0; r < relations_.size(); ++r) {
            const std::size_t at = relationWords + ruleWords + 4 * r;
            mostNew_[r] = std::max(mostNew_[r], wideAt(words, at));
            heldMost_[r] = std::max(heldMost_[r], wideAt(words, at + 2));
            heldAll_[r] += wideAt(words, at + 2);
        }
    }
    for (std::size_t r = 0; r < ruleAdded_.size(); ++r)
        if (any[relationWords + r / 32] >> (r % 32) & 1u) ++ruleRounds_[r];
    out.clear();
    for (std::uint32_t r = 0; r < relations_.size(); ++r)
        if (any[r / 32] >> (r % 32) & 1u) out.push_back(r);
    return Status::success();
}

Status RankedRounds::rebalance(const std::vector<std::uint32_t>& grown, std::vector<std::uint32_t>& moving) {
    // Every rank sees the same counts, so all deal and move alike.
    const auto ranks = static_cast<std::uint64_t>(ranks_);
    moving.clear();
    for (const std::uint32_t r : grown) {
        // A split relation is only ever read first, by its new rows, so it
        // keeps no log (ProgramPlan.cpp); reshape() is for relations without.
        if (!split_[r] || splitKey_[r] < 0 || relations_[r]->hasStore()) continue;
        const std::uint64_t all = heldAll_[r];
        if (all < kRebalanceRows || all < 2 * balancedAt_[r] || heldMost_[r] * ranks * 2 <= all * 3) continue;
        balancedAt_[r] = all;
        const Relation& relation = *relations_[r];
        const auto key = static_cast<std::uint32_t>(splitKey_[r]);
        std::vector<std::uint64_t> rows(BucketMap::kBuckets, 0);
        relation.forEachSampledRow(std::numeric_limits<std::size_t>::max(),
                                   [&](const CellId* row) { ++rows[BucketMap::bucketOf(hashOf(row + key, 1))]; });
        Comm::Words mine;
        for (const std::uint64_t count : rows) appendWide(mine, count);
        std::fill(rows.begin(), rows.end(), 0);
        std::vector<Comm::Words> counts;
        if (Status status = comm_.allGather(mine, counts); !status.ok()) return status;
        for (const Comm::Words& words : counts)
            for (std::size_t b = 0; b < BucketMap::kBuckets; ++b) rows[b] += wideAt(words, 2 * b);
        if (buckets_[r].rebalance(rows)) moving.push_back(r);
    }
    if (moving.empty()) return Status::success();

    // Rows that change rank travel with their standing: old, or new in the
    // round before (the round about to run reads them as such).
    for (const std::uint32_t r : moving) {
        const Relation& relation = *relations_[r];
        const std::uint32_t width = relation.arity();
        // The table holds the delta rows too: those leaving are noted as sent.
        RowTable leaving(width, orderedEnd_);
        for (std::size_t i = 0; i < relation.deltaRows(); ++i) {
            const CellId* row = relation.deltaData() + i * width;
            const int to = holderOf(r, row);
            if (to == rank_) continue;
            leaving.insert(row);
            post(0, to, movedTag(r, true), row, width);
        }
        relation.forEachSampledRow(std::numeric_limits<std::size_t>::max(), [&](const CellId* row) {
            const int to = holderOf(r, row);
            if (to != rank_ && leaving.insert(row)) post(0, to, movedTag(r, false), row, width);
        });
    }
    movedIn_.assign(2 * relations_.size(), {});
    // Only moved rows travel now: the slices sent the rest.
    if (Status status = exchangeRows([](std::uint32_t, const CellId*, std::size_t) {}); !status.ok()) return status;
    for (const std::uint32_t r : moving) {
        Relation& relation = *relations_[r];
        relation.reshape([&](const CellId* row) { return holderOf(r, row) == rank_; }, movedIn_[2 * r],
                         movedIn_[2 * r + 1]);
        // The round's slices are as many as the most new rows a rank holds now.
        std::uint64_t most = 0;
        if (Status status = comm_.max(relation.deltaRows(), most); !status.ok()) return status;
        mostNew_[r] = most;
    }
    movedIn_.clear();
    return Status::success();
}

int RankedRounds::firstAtom(const RulePlan& plan) const {
    if (plan.atoms.empty()) return -1;
    for (std::uint32_t i = 0; i < plan.atoms.size(); ++i)
        if (split_[plan.atoms[i].number] && plan.atoms[i].relation->hasStore()) return static_cast<int>(i);
    const Variant byColumns = planVariant(plan, -1);
    return byColumns.steps.empty() ? -1 : static_cast<int>(byColumns.steps[0].atom);
}

Status RankedRounds::mergeDropped(std::vector<Dropped>& dropped) {
    // Per rule with drops: its number, the count (two words), where the
    // example failed (code, node, kind) and its values.
    Comm::Words mine;
    for (std::uint32_t r = 0; r < dropped.size(); ++r) {
        const auto& [count, example] = dropped[r];
        if (count == 0 || example.code == nullptr) continue;
        const auto at = std::find(codes_[r].begin(), codes_[r].end(), example.code);
        mine.push_back(r);
        appendWide(mine, count);
        mine.push_back(static_cast<std::uint32_t>(at - codes_[r].begin()));
        mine.push_back(example.node);
        mine.push_back(static_cast<std::uint32_t>(example.kind));
        mine.push_back(static_cast<std::uint32_t>(example.values.size()));
        for (const CellId value : example.values) appendCell(mine, value);
    }
    std::vector<Comm::Words> all;
    if (Status status = comm_.allGather(mine, all); !status.ok()) return status;
    for (Dropped& rule : dropped) rule = Dropped{};
    // The ranks' examples merged the way one rank merges its workers'.
    Failure f;
    for (const Comm::Words& words : all) {
        std::size_t at = 0;
        while (at < words.size()) {
            const std::uint32_t r = words[at];
            const std::uint64_t count = wideAt(words, at + 1);
            const std::uint32_t code = words[at + 3];
            f.code = code < codes_[r].size() ? codes_[r][code] : nullptr;
            f.node = words[at + 4];
            f.kind = static_cast<ArithmeticFailure>(words[at + 5]);
            const std::uint32_t values = words[at + 6];
            at += 7;
            f.values.clear();
            for (std::uint32_t k = 0; k < values; ++k) f.values.push_back(readCell(words, at));
            dropped[r].count += count;
            if (lessExample(f, dropped[r].example, cells_)) dropped[r].example = f;
        }
    }
    return Status::success();
}
