// RankedRounds: the round exchange of one rank of a run over several
// (RoundExchange.h), on a Comm (Comm.h).
//
// Every rank runs the same strata and rounds over its share: a relation the
// placement splits (Placement.h) holds on each rank only the rows that fall
// to it (by a hash of a key column, through the relation's BucketMap, or of
// the whole row), and every other relation is held whole on every rank. A
// variant whose first step reads a whole relation takes only the rows of
// that step that fall to this rank, so that each binding is joined on
// exactly one rank; a split relation is only ever scanned first, so its
// share is the rank's part of the work. Derived rows go to the rank they
// fall to (split heads) or, once new here, to every rank (whole heads), in
// one exchange at the end of each slice of a variant's first step, which
// takes them in as rows of that round; a stratum ends when no rank has new
// rows. Numbers computed on one rank travel as values, not ids; everything
// else travels as the ids of the value order, which is the same on every
// rank.
//
// Every collective call fails as the Comm does (Comm.h), and then stops
// where it is. Borrows the Comm, the program plan, its relations and the
// cell pool for its life. route() and inserted() run on the evaluator's workers, each
// worker on its own outbox; the rest on the evaluation's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "dist/BucketMap.h"
#include "dist/Comm.h"
#include "rules/ProgramPlan.h"
#include "rules/RoundExchange.h"
#include "values/CellPool.h"

class RankedRounds final : public RoundExchange {
public:
    // The relations marked in `split` (by plan number) are split over the
    // ranks, by the column `keys` gives (-1: the whole row); `workers` is
    // the evaluator's worker count. Every rank must run the same plan on
    // the same relations (the same rows of the whole ones, in any order).
    RankedRounds(Comm& comm, const ProgramPlan& plan, CellPool& cells, unsigned workers, std::vector<bool> split,
                 std::vector<int> keys);

    // A variant reads at most this many rows of its first step between two
    // exchanges.
    static constexpr std::size_t kSliceRows = std::size_t{1} << 16;
    // A split relation's buckets are dealt out again when one rank holds
    // over 1.5 times the mean share of its rows, once it has this many rows
    // in all and twice as many as when last dealt.
    static constexpr std::size_t kRebalanceRows = std::size_t{1} << 14;

    bool leads() const override { return rank_ == 0; }
    int firstAtom(const RulePlan& plan) const override;
    bool sharesRows(std::uint32_t relationNo) const override { return !split_[relationNo]; }
    bool splits(std::uint32_t relationNo) const override { return split_[relationNo]; }
    bool alone() const override { return false; }
    bool takes(const CellId* first, std::uint32_t firstWidth, const CellId* second,
               std::uint32_t secondWidth) const override {
        return ownerOf(first, firstWidth, second, secondWidth) == rank_;
    }
    Status slices(const Step& first, std::size_t rows, std::size_t& count) override;
    std::size_t route(unsigned worker, const RulePlan& rule, CellId* rows, std::size_t count) override;
    void inserted(unsigned worker, const RulePlan& rule, const CellId* rows, std::size_t count) override;
    Status endSlice(const Arrivals& arrive) override { return exchangeRows(arrive); }
    Status grewAnywhere(const std::vector<std::uint32_t>& grew, const RoundState& state,
                        std::vector<std::uint32_t>& out) override;
    Status rebalance(const std::vector<std::uint32_t>& grown, std::vector<std::uint32_t>& moved) override;
    Status mergeDropped(std::vector<Dropped>& dropped) override;

    // Per rule: the rounds in which it added rows on any rank.
    const std::vector<std::uint64_t>& ruleRounds() const { return ruleRounds_; }
    // The bytes of rows this rank sent to others, and the exchanges it took part in.
    std::uint64_t bytesSent() const { return bytesSent_; }
    std::uint64_t exchanges() const { return exchanges_; }

private:
    // The rank a row (read in one or two parts) falls to by its whole hash.
    int ownerOf(const CellId* first, std::uint32_t firstWidth, const CellId* second = nullptr,
                std::uint32_t secondWidth = 0) const;
    // The rank that holds a row of split relation `relationNo`.
    int holderOf(std::uint32_t relationNo, const CellId* row) const;
    // The hash of the cells of a row (read in one or two parts) in
    // travelling form, the same on every rank for the same values.
    std::uint64_t hashOf(const CellId* first, std::uint32_t firstWidth, const CellId* second = nullptr,
                         std::uint32_t secondWidth = 0) const;
    // A cell for hashing, the same on every rank: an ordered id as it is
    // (the same on every rank), a computed value by its value.
    std::uint64_t travelling(CellId cell) const;
    // Appends a cell as it travels between ranks: an ordered id as a word, a
    // computed value as a marker and its value (NewValueWords); returns
    // whether it wrote a value. readCell() reads it back.
    bool appendCell(Comm::Words& words, CellId cell) const;
    CellId readCell(const Comm::Words& words, std::size_t& at);
    // Puts a row of rule `ruleNo` (or a moved row's tag) in worker's outbox for `rank`.
    void post(unsigned worker, int rank, std::uint32_t ruleNo, const CellId* row, std::uint32_t width);
    // Sends every worker's outbox and gives `arrive` what the other ranks sent.
    Status exchangeRows(const Arrivals& arrive);
    // The record tag of rows that rebalance() moves: past every rule's number.
    std::uint32_t movedTag(std::uint32_t relationNo, bool delta) const {
        return static_cast<std::uint32_t>(headOf_.size()) + 2 * relationNo + (delta ? 1 : 0);
    }

    Comm& comm_;
    CellPool& cells_;
    const std::vector<Relation*>& relations_;          // the plan's, by number
    std::vector<std::vector<const ExprCode*>> codes_;  // per rule: its arithmetic, in a fixed order
    int rank_ = 0, ranks_ = 1;
    std::vector<std::uint32_t> headOf_;   // per rule: its head's relation number
    std::vector<bool> split_;             // per relation: split over the ranks
    std::vector<int> splitKey_;           // per split relation: the column its owner hashes, or -1 for the whole row
    CellId orderedEnd_ = 0;               // ids at or above it are computed numbers, sent as values
    std::vector<std::uint64_t> mostNew_;  // per relation: the most new rows a rank holds; empty: not known
    std::vector<std::uint64_t> heldMost_, heldAll_;  // per relation: the most rows a rank holds, and all ranks'
    std::vector<BucketMap> buckets_;                 // per split relation with a key: the ranks of its keys
    std::vector<std::uint64_t> balancedAt_;          // per relation: its rows when its buckets were last dealt
    std::vector<std::vector<CellId>> movedIn_;       // during rebalance(): rows come, per relation old, new
    // Per worker, rows for other ranks by rank (this rank's entry: new rows
    // of whole relations, for every other rank), as records of a rule's
    // number, a row count and the rows' cells; and per rank where the
    // worker's last record starts.
    std::vector<std::vector<Comm::Words>> outbox_;
    std::vector<std::vector<std::size_t>> openRecord_;
    Comm::Words sendWords_, receiveWords_;                 // the exchange's, kept for their room
    std::vector<CellId> valueRows_;                        // rows read back from words with computed numbers
    std::vector<std::uint64_t> ruleRounds_, addedBefore_;  // per rule: rounds adding rows; rows added a round ago
    std::uint64_t bytesSent_ = 0, exchanges_ = 0;
};
