// Relation: a named table of rows of CellIds with one name per column.
//
// A relation holds its rows in one of two ways:
// - a *store*: rows end to end in the order they were added. Loaded
//   relations start so (the loader appends; sortUnique() then puts them in
//   output order without repeats).
// - a *table* (RowTable): for relations that rules derive into, made by
//   startDeriving(). The table keeps the rows free of repeats and is where they
//   live. Rows new in the current round are also listed apart (fresh rows);
//   nextRound() makes them the rows *new in the round before* (delta rows),
//   which is how semi-naive evaluation reads a relation's growth.
//   When the evaluator must also scan a derived relation in full while it
//   grows, it asks for a log: then the store keeps every row in the order it
//   was added and the delta is a range of row numbers.
//
// Rows are numbered in the order they were added, with or without a log.
// Indexes (HashIndex.h) hold row numbers, and copies of the rows when the
// relation keeps no store of them; a new index takes
// the rows held so far, and nextRound() gives every index the rows of the
// round just ended, so an index holds exactly the rows that were there when
// the current round began. Rows hold ids from the Database's CellPool,
// which outlives them.
//
// Threads: during a round, insertManyShared() may be called from several
// threads at once, each with its own worker number, while others read the
// relation's store, delta rows and indexes, which such inserts leave alone:
// their new rows wait in the worker's own part until settle(), which must
// come between shared inserts and anything else (asserted in debug builds).
// Everything else is for one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/PhaseCheck.h"
#include "relational/HashIndex.h"
#include "relational/PrefixSearch.h"
#include "relational/RowStore.h"
#include "relational/RowTable.h"
#include "values/CellPool.h"
#include "values/Limits.h"
#include "values/Row.h"

class Relation {
public:
    Relation(std::string name, std::vector<std::string> columns);
    Relation(const Relation&) = delete;
    Relation& operator=(const Relation&) = delete;
    virtual ~Relation() = default;

    const std::string& name() const { return name_; }
    const std::vector<std::string>& columns() const { return columns_; }
    std::uint32_t arity() const { return arity_; }

    // Renames the columns; the count must stay the same as the row width.
    void setColumns(std::vector<std::string> names);

    // Rows held.
    std::size_t size() const { return table_ ? table_->size() : storedRows(); }
    std::size_t bytesHeld() const;

    // The store: rows in the order they were added (all of a loaded relation;
    // of a derived one only with a log).
    bool hasStore() const { return !table_ || logging_; }
    std::size_t storedRows() const { return arity_ == 0 ? 0 : cells_.size() / arity_; }
    const CellId* rowData(std::size_t i) const { return cells_.data() + i * arity_; }
    const RowStore& store() const { return cells_; }
    Row row(std::size_t i) const { return Row{rowData(i), arity_}; }

    // Loading: the columns whose cells are all numbers so far, held raw
    // (CellPool::rawOf) rather than by id; none at first. The loader sets
    // them for a relation it fills, and clears one when a string comes.
    std::vector<std::uint8_t>& rawColumns() { return rawColumns_; }
    const std::vector<std::uint8_t>& rawColumnsView() const { return rawColumns_; }
    // Interns the raw numbers of column c, whose flag has been cleared.
    void internColumn(std::uint32_t c, CellPool& pool);
    // The same by CellPool::internShared(), while other threads intern too.
    void internColumnShared(std::uint32_t c, CellPool& pool);
    // Appends the raw numbers of column c, which must be flagged, to `out`,
    // copied by the workers of `workers`: every distinct number, and some of
    // their repeats.
    void appendRawColumn(std::uint32_t c, std::vector<std::uint32_t>& out, WorkerPool& workers) const;

    // Appends a row without looking for an equal one (loading).
    void append(const CellId* row) {
        checkRowRoom(storedRows(), name_);
        cells_.append(row, arity_);
    }
    // Appends `count` rows laid end to end, the same way.
    void appendRows(const CellId* rows, std::size_t count) {
        if (count == 0) return;
        checkRowRoom(storedRows() + count - 1, name_);
        cells_.append(rows, count * arity_);
    }
    // Reserves room for this many more rows.
    void reserveRows(std::size_t more) { cells_.reserve(cells_.size() + more * arity_); }
    // Loading, on one thread: once the store has doubled since it was last
    // looked at (and holds kRepeatRows rows or more), looks at a sample of
    // its rows, and when fewer than half of them are distinct drops every
    // repeat (sortUnique() later puts the rest in order anyway), so that a
    // file of one row repeated a hundred million times holds one row, not
    // a hundred million.
    void dropRepeatsIfMany();
    static constexpr std::size_t kRepeatRows = std::size_t{1} << 22;

    // Sorts the store into lexicographic id order and removes repeats, on
    // the workers of `workers`. Drops every index, since row numbers change.
    // spareBytes is memory the caller knows to be free for a faster sort
    // through a copy.
    void sortUnique(WorkerPool& workers, std::size_t spareBytes = 0);
    // Replaces every cell of the store by its id in value order: map[id] for
    // an interned cell, pool.idOfRaw() for a raw number, rows shared out over
    // the workers of `workers`. No column is raw after.
    void remapCells(const std::vector<CellId>& map, const CellPool& pool, WorkerPool& workers);

    // Makes the relation one that rules derive into: its rows, which must be
    // free of repeats, move into a table. With keepLog the store stays and
    // keeps every row added later too. Up to `workers` threads may insert.
    // Every id of every row must be below idLimit.
    void startDeriving(bool keepLog, CellId idLimit, unsigned workers = 1);
    // Whether the rows added in a round are kept as the next round's delta
    // rows (without a log): true at first. A relation whose new rows no rule
    // reads need not keep them, nor hold them twice. Between rounds.
    void keepDelta(bool keep) { keepsDelta_ = keep; }
    // Inserts `count` rows laid end to end; returns how many were added.
    // `worker` (below the startDeriving count) names the caller.
    std::size_t insertMany(const CellId* rows, std::size_t count, unsigned worker = 0);
    // The same, while other workers may be inserting too (see above).
    std::size_t insertManyShared(const CellId* rows, std::size_t count, unsigned worker);
    // Which rows of the worker's last insertMany(Shared) call were added (1)
    // or were there already (0), one flag per row; until its next call.
    const std::uint8_t* addedFlags(unsigned worker) const { return parts_[worker].added.data(); }
    // Before and after shared inserts, with none running: brings size() up
    // to date and, with a log, puts the rows of shared inserts in the store.
    // manyRows: many rows are about to come from several threads.
    void settle(bool manyRows = false);
    // Ends a round: without a log, the rows added since the last call become
    // the delta rows; the indexes take the rows added since the last call.
    void nextRound();
    // Between rounds of a derived relation without a log (after
    // nextRound(), before the next insert): keeps only the rows for which
    // keep(row) holds, and adds `older` and `delta` (rows end to end, held by
    // no one here), each with its standing: rows kept stay as old or as new
    // in the round before as they were, `older` rows are old ones and
    // `delta` rows new in the round before. Indexes are made again. For the
    // rare moves of rows between ranks.
    void reshape(const std::function<bool(const CellId*)>& keep, const std::vector<CellId>& older,
                 const std::vector<CellId>& delta);
    // Without a log: the rows new in the round before, end to end.
    const CellId* deltaData() const { return delta_.data(); }
    std::size_t deltaRows() const { return arity_ == 0 ? 0 : delta_.size() / arity_; }

    // Whether the store holds its rows in lexicographic id order, free of
    // repeats: a loaded relation after sortUnique(), until rows are added.
    bool storeSorted() const { return sortedRows_ == storedRows(); }
    // Calls fn(const CellId* row) for at most about `most` rows spread over
    // those held (all of them when there are no more), wherever they live;
    // for estimates of what the rows hold. Not while a round's shared inserts
    // are unsettled.
    template <class Fn>
    void forEachSampledRow(std::size_t most, Fn&& fn) const;

    // The index on these key columns, created on first request with the rows
    // held so far: the store's, or, for a derived relation without a log,
    // those of the table, which must be between two rounds (after
    // nextRound(), before the next insert), numbered so that the rows new in
    // the round before still come last.
    HashIndex& index(const std::vector<std::uint32_t>& keyColumns);
    // The index on these key columns if there is one, else null.
    const HashIndex* findIndex(const std::vector<std::uint32_t>& keyColumns) const;
    // Frees the index on these key columns, if there is one.
    void dropIndex(const std::vector<std::uint32_t>& keyColumns);
    // For a relation whose rows are all in its store, in order (loaded, or
    // frozen from its table): the search of its rows by their first
    // `keyWidth` columns, made on first request and kept while the rows stay
    // as they are; null for any other relation. Its lookups read the store,
    // which needs no index for them.
    const PrefixSearch* prefixSearch(std::uint32_t keyWidth);

    // Ends the deriving of a relation that is complete: its rows move into
    // the store (with a log, the store already holds them in the order they
    // were added; without, they come out of the table sorted), and the
    // table, delta rows and indexes are freed. It then reads like a loaded
    // relation. Between rounds only.
    void freeze(WorkerPool& pool);
    // Replaces every cell by map[cell] (after CellPool::mergeNewValues());
    // a derived relation is frozen first. The rows stay in order unless a
    // cell at or above `oldOrderedEnd` (a computed number) moved among them.
    void renumber(const std::vector<CellId>& map, CellId oldOrderedEnd, WorkerPool& pool);

    // Puts the rows in output order once evaluation is over (sorted, no
    // repeats), freeing indexes, logs and delta rows.
    void finish(WorkerPool& pool);
    // After finish(), the rows in output order are runs 0..runCount()-1 end
    // to end: run i is runRows(i) rows laid end to end at runData(i). Several
    // threads may read them at once.
    std::size_t runCount() const { return table_ ? table_->runCount() : 1; }
    const CellId* runData(std::size_t i) const { return table_ ? table_->runData(i) : cells_.data(); }
    std::size_t runRows(std::size_t i) const { return table_ ? table_->runRows(i) : storedRows(); }
    // After finish(): makes `rows` (count rows end to end, free of repeats)
    // the relation's rows in place of those it held, sorted on `pool`.
    void replaceRows(RowStore rows, WorkerPool& pool);

private:
    std::string name_;
    std::vector<std::string> columns_;
    std::uint32_t arity_;
    RowStore cells_;
    std::size_t repeatsLookAt_ = kRepeatRows;  // dropRepeatsIfMany() looks at this many rows
    std::vector<std::uint8_t> rawColumns_;
    std::unique_ptr<RowTable> table_;
    bool logging_ = false;
    bool keepsDelta_ = true;
    CellId idLimit_ = 0;  // the table's, for reshape()
    // A worker's share of the rows added this round: all of them without a
    // log, those of shared inserts with one. Aligned so that workers filling
    // neighbouring parts do not share a cache line.
    struct alignas(64) Part {
        RowStore fresh;
        std::vector<std::uint8_t> added;  // scratch for insertMany
    };
    std::vector<Part> parts_;  // one per worker
    RowStore delta_;           // without a log: the rows added in the round before
    std::vector<std::unique_ptr<HashIndex>> indexes_;
    std::vector<std::unique_ptr<PrefixSearch>> searches_;  // by key width - 1, while the store stays sorted
    std::size_t indexed_ = 0;                              // rows given to the indexes
    std::size_t sortedRows_ = 0;                           // rows at the front of the store known to be in order

    void feedIndexes(const CellId* rows, std::size_t count);
    void addTableRows(HashIndex& index) const;
    template <bool Shared>
    void internColumnAs(std::uint32_t c, CellPool& pool);
    template <bool Shared>
    std::size_t insertManyAs(const CellId* rows, std::size_t count, unsigned worker);
    PhaseFlag unsettled_;  // shared inserts have run since the last settle()
};

template <class Fn>
void Relation::forEachSampledRow(std::size_t most, Fn&& fn) const {
    if (most == 0) return;
    if (hasStore()) {
        const std::size_t rows = storedRows(), step = rows > most ? (rows + most - 1) / most : 1;
        for (std::size_t r = 0; r < rows; r += step) fn(rowData(r));
        return;
    }
    const std::size_t slots = table_->slotCount();
    table_->forEachRow(slots > most ? slots / most : 1, fn);
}
