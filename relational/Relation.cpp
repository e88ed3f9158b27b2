/*
 * Carries a relation's rows from loading through rule evaluation to sorted output. Loaded rows sit
 * in cells_, where raw numbers are turned into ids and sortUnique() puts the rows in order.
 * startDeriving() switches to a table: inserts then go through insertManyAs(), which passes new
 * rows on to the store or to the worker's part, and nextRound() turns them into the delta and
 * feeds the indexes. Two counters tie this together: indexed_ is how many rows the indexes have
 * taken, and sortedRows_ how many stored rows are known to be in order. Steps such as
 * sortUnique(), remapCells() and freeze() therefore also drop indexes and prefix searches.
 */
#include "relational/Relation.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "relational/TupleSort.h"
#include "values/Row.h"

// arity_ is read from columns_ after the move into it, and rawColumns_ is sized from arity_, so
// the members must stay declared in this order in the class.
Relation::Relation(std::string name, std::vector<std::string> columns)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      arity_(static_cast<std::uint32_t>(columns_.size())),
      rawColumns_(arity_, 0) {}

void Relation::internColumn(std::uint32_t c, CellPool& pool) { internColumnAs<false>(c, pool); }

void Relation::internColumnShared(std::uint32_t c, CellPool& pool) { internColumnAs<true>(c, pool); }

// Walks one column with a stride of arity_ cells and overwrites each raw number with its id in
// place. Running it twice on a column would read ids as raw numbers.
template <bool Shared>
void Relation::internColumnAs(std::uint32_t c, CellPool& pool) {
    CellId* cells = cells_.data();
    DataCell number;
    number.type = CellType::Number;
    for (std::size_t r = 0; r < storedRows(); ++r) {
        CellId& cell = cells[r * arity_ + c];
        number.number = Number::integer(CellPool::numberOfRaw(cell));
        const std::uint32_t hash = CellPool::hashOf(number);
        cell = Shared ? pool.internShared(number, hash) : pool.intern(number, hash);
    }
}

namespace {

// Rows a worker takes at a time when a pass over a store is shared out.
constexpr std::size_t kRowsPerClaim = std::size_t{1} << 14;

}  // namespace

void Relation::appendRawColumn(std::uint32_t c, std::vector<std::uint32_t>& out, WorkerPool& workers) const {
    assert(rawColumns_[c]);
    // `out` may already hold other columns' numbers; `at` marks where this one starts, and nothing
    // before it is touched.
    const std::size_t rows = storedRows(), at = out.size();
    out.resize(at + rows);
    std::uint32_t* to = out.data() + at;
    const CellId* cells = cells_.data();
    const std::uint32_t arity = arity_;
    // Each block of rows leaves out the numbers it has just seen (those still
    // in a small table of recent ones), which in a column of few distinct
    // numbers is nearly all of them, and is then closed up to the blocks
    // before. A block whose first rows repeat little copies the rest as it is.
    const std::size_t blocks = (rows + kRowsPerClaim - 1) / kRowsPerClaim;
    // How many numbers each block kept. 40000 rows make (40000 + 16383) / 16384 = 3 blocks, the
    // last of 7232 rows.
    std::vector<std::size_t> kept(blocks);
    workers.forEach(blocks, [&](std::size_t block, unsigned) {
        constexpr unsigned kRecentBits = 12;
        constexpr std::size_t kTrialRows = 2048;
        // The slots are 64 bits wide so that the initial all-ones value can't equal a 32-bit
        // number; an empty slot never passes for a repeat.
        std::vector<std::uint64_t> recent(std::size_t{1} << kRecentBits, ~std::uint64_t{0});
        const std::size_t begin = block * kRowsPerClaim, end = std::min(rows, begin + kRowsPerClaim);
        // Each block writes from its own first row onward and never more numbers than it has rows,
        // so workers do not overlap.
        std::uint32_t* into = to + begin;
        std::size_t r = begin;
        for (bool filter = true; r < end && filter; ++r) {
            const std::uint32_t number = cells[r * arity + c];
            // The top 12 bits of the product pick one of 4096 slots. A number that shares a slot
            // with another pushes it out, which only lets a later repeat through: a number is
            // skipped only when it was written earlier in this block.
            std::uint64_t& slot = recent[(number * 0x9e3779b9u) >> (32 - kRecentBits)];
            // After 2048 rows, filtering goes on only if fewer than 1024 numbers were kept.
            // Otherwise this row is still written below, the loop ends, and the plain copy takes
            // over from the next row.
            if (r == begin + kTrialRows) filter = static_cast<std::size_t>(into - (to + begin)) < kTrialRows / 2;
            if (filter && slot == number) continue;
            slot = number;
            *into++ = number;
        }
        for (; r < end; ++r) *into++ = cells[r * arity + c];
        kept[block] = static_cast<std::size_t>(into - (to + begin));
    });
    std::size_t size = 0;
    // Must run in block order, since each block moves down into room left by those before. With
    // 10, 16384 and 5 kept, the second block moves to 10 and the third to 16394, giving 16399 in
    // all. Source and target can overlap, hence memmove.
    for (std::size_t block = 0; block < blocks; ++block) {
        if (size != block * kRowsPerClaim)
            std::memmove(to + size, to + block * kRowsPerClaim, kept[block] * sizeof(std::uint32_t));
        size += kept[block];
    }
    out.resize(at + size);
}

void Relation::setColumns(std::vector<std::string> names) {
    assert(names.size() == arity_);
    columns_ = std::move(names);
}

// Counts capacity rather than size, so room reserved but not filled is included. Entries of
// searches_ can be null because prefixSearch() grows the list up to the width asked for.
std::size_t Relation::bytesHeld() const {
    std::size_t bytes = (cells_.capacity() + delta_.capacity()) * sizeof(CellId);
    for (const Part& part : parts_) bytes += part.fresh.capacity() * sizeof(CellId) + part.added.capacity();
    if (table_) bytes += table_->bytesHeld();
    for (const auto& index : indexes_) bytes += index->bytesHeld();
    for (const auto& search : searches_)
        if (search != nullptr) bytes += search->bytesHeld();
    return bytes;
}

void Relation::sortUnique(WorkerPool& workers, std::size_t spareBytes) {
    assert(!table_);
    indexes_.clear();
    searches_.clear();
    indexed_ = 0;
    // sortUniqueRows() gives a count of rows while the store is cut by cells, hence the factor
    // arity_.
    cells_.truncate(sortUniqueRows(workers, cells_.data(), storedRows(), arity_, spareBytes) * arity_);
    sortedRows_ = storedRows();
}

void Relation::dropRepeatsIfMany() {
    const std::size_t rows = storedRows();
    if (rows < repeatsLookAt_ || arity_ == 0) return;
    // The same value is the same word in every row of a column (interned, or
    // raw throughout), so equal rows are equal words.
    constexpr std::size_t kSample = 4096;
    std::vector<CellId> sample;
    sample.reserve(kSample * arity_);
    // Picks rows evenly over the whole store, so repeats gathered in one stretch don't decide
    // alone. With 8388608 rows, every 2048th is taken.
    for (std::size_t i = 0; i < kSample; ++i)
        sample.insert(sample.end(), rowData(i * rows / kSample), rowData(i * rows / kSample) + arity_);
    const std::size_t distinct = sortUniqueRows(sample.data(), kSample, arity_, false);
    if (distinct < kSample / 2) cells_.truncate(sortUniqueRows(cells_.data(), rows, arity_, false) * arity_);
    // Counts from the rows left after any drop: 5000000 rows kept whole are looked at again at
    // 10000000, but if they shrink to 1000000 the next look is at kRepeatRows.
    repeatsLookAt_ = std::max(kRepeatRows, 2 * storedRows());
}

void Relation::remapCells(const std::vector<CellId>& map, const CellPool& pool, WorkerPool& workers) {
    assert(!table_);
    CellId* cells = cells_.data();
    const std::size_t rows = storedRows();
    const std::uint32_t arity = arity_;
    const std::uint8_t* raw = rawColumns_.data();
    workers.forEach((rows + kRowsPerClaim - 1) / kRowsPerClaim, [&](std::size_t block, unsigned) {
        const std::size_t begin = block * kRowsPerClaim, end = std::min(rows, begin + kRowsPerClaim);
        // Column by column, so that the lookups of raw numbers can run ahead.
        for (std::uint32_t c = 0; c < arity; ++c) {
            CellId* column = cells + begin * arity + c;
            if (raw[c]) {
                pool.replaceRaw(column, end - begin, arity);
                continue;
            }
            // The old id is the position in `map`, so the map must cover every interned id in the
            // store.
            for (std::size_t r = 0; r < end - begin; ++r) column[r * arity] = map[column[r * arity]];
        }
    });
    rawColumns_.assign(arity_, 0);
    indexes_.clear();
    searches_.clear();
    indexed_ = 0;
    // The cells hold different ids now, so an earlier order no longer counts; sortUnique() has to
    // run before prefixSearch() will serve this relation.
    sortedRows_ = 0;
}

void Relation::startDeriving(bool keepLog, CellId idLimit, unsigned workers) {
    // A relation that already has a table keeps it, along with its first log setting and worker
    // count.
    if (table_) return;
    table_ = std::make_unique<RowTable>(arity_, idLimit);
    idLimit_ = idLimit;
    logging_ = keepLog;
    parts_ = std::vector<Part>(std::max(workers, 1u));
    // indexed_ is left alone here, so with a log the first nextRound() hands the indexes whatever
    // stored rows they have not yet taken.
    for (std::size_t r = 0; r < storedRows(); ++r) table_->insert(rowData(r));
    assert(table_->size() == storedRows());
    if (!logging_) {
        // The rows present so far are read as the first round's full rows
        // only, which a relation without a log has none of: it starts empty.
        assert(storedRows() == 0);
        cells_ = RowStore();
    }
}

std::size_t Relation::insertMany(const CellId* rows, std::size_t count, unsigned worker) {
    assert(!unsettled_.on());
    return insertManyAs<false>(rows, count, worker);
}

std::size_t Relation::insertManyShared(const CellId* rows, std::size_t count, unsigned worker) {
    unsettled_.set(true);
    return insertManyAs<true>(rows, count, worker);
}

// The table decides which rows are new and flags them in part.added; only flagged rows are copied
// on. Unshared inserts with a log go straight to the store, and shared ones, or those without a
// log, to the worker's part.
template <bool Shared>
std::size_t Relation::insertManyAs(const CellId* rows, std::size_t count, unsigned worker) {
    assert(table_ && worker < parts_.size());
    Part& part = parts_[worker];
    part.added.resize(count);
    const std::size_t total = Shared ? table_->insertManyShared(rows, count, part.added.data())
                                     : table_->insertMany(rows, count, part.added.data());
    if (total == 0) return 0;
    // The store may be read by other workers while shared inserts run: their
    // rows join it at the round's end.
    if (logging_ && !Shared) checkRowRoom(storedRows() + total - 1, name_);
    // With neither a log nor a delta to fill, the table is the only place the new rows are kept.
    if (!logging_ && !keepsDelta_) return total;
    RowStore& to = logging_ && !Shared ? cells_ : part.fresh;
    for (std::size_t i = 0; i < count; ++i)
        if (part.added[i]) to.append(rows + i * arity_, arity_);
    return total;
}

void Relation::settle(bool manyRows) {
    unsettled_.set(false);
    if (!table_) return;
    table_->settle(manyRows);
    // Without a log the fresh rows stay in their parts, where nextRound() collects them as the
    // delta.
    if (!logging_) return;
    for (Part& part : parts_) {
        if (part.fresh.size() == 0) continue;
        checkRowRoom(storedRows() + part.fresh.size() / arity_ - 1, name_);
        cells_.append(part.fresh.data(), part.fresh.size());
        part.fresh.truncate(0);
    }
}

void Relation::nextRound() {
    if (!table_) return;
    settle();
    if (logging_) {
        // With a log the round's rows are the store's range from indexed_ to the end;
        // feedIndexes() then moves indexed_ up, which starts the next range.
        feedIndexes(rowData(indexed_), storedRows() - indexed_);
        return;
    }
    // The rows of the one worker that added any become the delta as they
    // stand; several workers' are put end to end.
    std::size_t filled = 0, cells = 0;
    // Falls back to the first part, so when no worker added a row the swap below brings in an
    // empty list and the delta becomes empty.
    Part* only = &parts_.front();
    for (Part& part : parts_) {
        if (part.fresh.size() == 0) continue;
        ++filled;
        cells += part.fresh.size();
        only = &part;
    }
    if (filled <= 1) {
        delta_.swap(only->fresh);
    } else {
        delta_.truncate(0);
        delta_.reserve(cells);
        for (Part& part : parts_) delta_.append(part.fresh.data(), part.fresh.size());
    }
    // After a swap, the part holds the previous delta, which must be emptied or it would count as
    // new rows in the next round.
    for (Part& part : parts_) part.fresh.truncate(0);
    feedIndexes(deltaData(), deltaRows());
}

// Builds a second table and delta beside the current ones and swaps them in at the end, so both
// tables exist for a while. Rows of the old delta that `keep` accepts are already in the new table
// through the first pass, and need only be listed again.
void Relation::reshape(const std::function<bool(const CellId*)>& keep, const std::vector<CellId>& older,
                       const std::vector<CellId>& delta) {
    assert(table_ && !logging_ && !unsettled_.on());
    assert(std::all_of(parts_.begin(), parts_.end(), [](const Part& part) { return part.fresh.size() == 0; }));
    std::vector<std::vector<std::uint32_t>> keys;
    // Index objects are thrown away because row numbers change; their key columns are noted so
    // that the same indexes can be made again.
    for (const auto& idx : indexes_) keys.push_back(idx->columns());
    indexes_.clear();
    searches_.clear();
    auto table = std::make_unique<RowTable>(arity_, idLimit_);
    table_->forEachRow(1, [&](const CellId* row) {
        if (keep(row)) table->insert(row);
    });
    for (std::size_t r = 0; r < older.size() / arity_; ++r) table->insert(older.data() + r * arity_);
    RowStore kept;
    for (std::size_t r = 0; r < deltaRows(); ++r)
        if (keep(deltaData() + r * arity_)) kept.append(deltaData() + r * arity_, arity_);
    kept.append(delta.data(), delta.size());
    for (std::size_t r = 0; r < delta.size() / arity_; ++r) table->insert(delta.data() + r * arity_);
    delta_ = std::move(kept);
    table_ = std::move(table);
    // The table, delta_ and indexed_ must all be in place before index() runs, since
    // addTableRows() reads the three together.
    indexed_ = table_->size();
    for (const std::vector<std::uint32_t>& columns : keys) index(columns);
}

void Relation::feedIndexes(const CellId* rows, std::size_t count) {
    if (indexes_.empty() || count == 0) {
        // Counts rows even with no index to feed, so that an index made later knows how many rows
        // it must take.
        indexed_ += count;
        return;
    }
    checkRowRoom(indexed_ + count - 1, name_);
    for (auto& idx : indexes_) idx->add(rows, count, &cells_);
    indexed_ += count;
}

// Key columns are compared in order, so {0, 1} and {1, 0} get separate indexes. The reference
// stays good when more indexes are added, as each is held by pointer, but not once the index is
// dropped or cleared.
HashIndex& Relation::index(const std::vector<std::uint32_t>& keyColumns) {
    for (auto& idx : indexes_)
        if (idx->columns() == keyColumns) return *idx;
    assert(!unsettled_.on());
    auto index = std::make_unique<HashIndex>(keyColumns, arity_, !hasStore());
    if (hasStore()) {
        // The first index takes everything stored. A later one takes just the rows the others
        // have, so that feedIndexes() can hand all of them the same next rows.
        if (indexes_.empty()) indexed_ = storedRows();
        index->add(cells_.data(), indexed_, &cells_);
    } else if (indexed_ != 0) {
        addTableRows(*index);
    }
    indexes_.push_back(std::move(index));
    return *indexes_.back();
}

// The table's rows are in no order of their own: the older ones go first,
// in any order (no range of row numbers splits them), then the delta rows,
// which the round after reads by their numbers.
void Relation::addTableRows(HashIndex& index) const {
    assert(std::all_of(parts_.begin(), parts_.end(), [](const Part& part) { return part.fresh.size() == 0; }));
    const std::uint32_t width = arity_;
    RowStore older;
    older.reserve(indexed_ * width);
    table_->forEachRow(1, [&](const CellId* row) { older.append(row, width); });
    assert(older.size() == indexed_ * width);
    std::size_t olderRows = indexed_;
    if (deltaRows() != 0) {
        // Sorted, the rows of the delta drop out of the rest in one pass.
        RowStore delta(delta_);
        sortUniqueRows(older.data(), olderRows, width, false);
        sortUniqueRows(delta.data(), deltaRows(), width, false);
        auto before = [&](const CellId* a, const CellId* b) { return rowBefore(a, b, width); };
        std::size_t kept = 0, d = 0;
        // Both lists are sorted, so d only moves forward. With table rows 1, 2, 3, 4 and delta 2,
        // 4, rows 1 and 3 are kept; they get numbers 0 and 1, and the delta 2 and 3.
        for (std::size_t r = 0; r < olderRows; ++r) {
            const CellId* row = older.data() + r * width;
            while (d < deltaRows() && before(delta.data() + d * width, row)) ++d;
            if (d < deltaRows() && std::equal(row, row + width, delta.data() + d * width)) continue;
            std::copy(row, row + width, older.data() + kept * width);
            ++kept;
        }
        olderRows = kept;
    }
    assert(olderRows + deltaRows() == indexed_);
    index.add(older.data(), olderRows);
    index.add(deltaData(), deltaRows());
}

const HashIndex* Relation::findIndex(const std::vector<std::uint32_t>& keyColumns) const {
    for (const auto& idx : indexes_)
        if (idx->columns() == keyColumns) return idx.get();
    return nullptr;
}

// Leaves indexed_ as it is, so the remaining indexes stay in step.
void Relation::dropIndex(const std::vector<std::uint32_t>& keyColumns) {
    std::erase_if(indexes_, [&](const std::unique_ptr<HashIndex>& idx) { return idx->columns() == keyColumns; });
}

void Relation::freeze(WorkerPool& pool) {
    if (!table_) return;
    table_->settle();
    indexes_.clear();
    searches_.clear();
    indexed_ = 0;
    // Rows still waiting in a part are discarded here, so nextRound() must have taken them first.
    parts_.clear();
    delta_ = RowStore();
    if (logging_) {
        logging_ = false;
        table_.reset();
        // The log is in order of arrival, not sorted, so finish() will sort it.
        sortedRows_ = 0;
        return;
    }
    table_->sort(pool);
    cells_ = RowStore();
    cells_.reserve(table_->size() * arity_);
    // After the sort, the runs end to end are in output order, which is why the store can be
    // marked sorted below without sorting again.
    for (std::size_t i = 0; i < table_->runCount(); ++i) cells_.append(table_->runData(i), table_->runRows(i) * arity_);
    table_.reset();
    sortedRows_ = storedRows();
}

void Relation::renumber(const std::vector<CellId>& map, CellId oldOrderedEnd, WorkerPool& pool) {
    freeze(pool);
    // freeze() returns at once for a relation without a table, so its indexes and searches are
    // cleared here.
    indexes_.clear();
    searches_.clear();
    indexed_ = 0;
    CellId* cells = cells_.data();
    const std::size_t count = cells_.size();
    bool moved = false;
    for (std::size_t i = 0; i < count; ++i) {
        // Tests the old id, so it must come before the cell is overwritten. With oldOrderedEnd
        // 100, a cell of 99 leaves the order standing and one of 100 cancels it.
        moved = moved || cells[i] >= oldOrderedEnd;
        cells[i] = map[cells[i]];
    }
    if (moved) sortedRows_ = 0;
}

void Relation::replaceRows(RowStore rows, WorkerPool& pool) {
    // The table has to go first: sortUnique() asserts that there is none, and works on the store.
    table_.reset();
    parts_.clear();
    delta_ = RowStore();
    indexes_.clear();
    searches_.clear();
    indexed_ = 0;
    logging_ = false;
    cells_ = std::move(rows);
    sortedRows_ = 0;
    sortUnique(pool);
}

void Relation::finish(WorkerPool& pool) {
    indexes_.clear();
    searches_.clear();
    indexed_ = 0;
    if (!table_) {
        // Loading sorted it; a relation frozen with its log, or renumbered, is sorted now.
        if (!storeSorted()) sortUnique(pool);
        return;
    }
    // The table holds every row, so the store, a log if there was one, is freed; runData() reads
    // the table's sorted runs from here on.
    cells_ = RowStore();
    parts_.clear();
    delta_ = RowStore();
    logging_ = false;
    table_->settle();
    table_->sort(pool);
}

const PrefixSearch* Relation::prefixSearch(std::uint32_t keyWidth) {
    if (table_ || !storeSorted() || keyWidth == 0 || keyWidth > arity_) return nullptr;
    // Slot keyWidth - 1 holds the search for that width; slots for widths not yet asked for stay
    // null.
    if (searches_.size() < keyWidth) searches_.resize(keyWidth);
    std::unique_ptr<PrefixSearch>& search = searches_[keyWidth - 1];
    if (search == nullptr) search = std::make_unique<PrefixSearch>(rowData(0), storedRows(), arity_, keyWidth);
    return search.get();
}
