#include "relational/Relation.h"

#include <algorithm>
#include <cassert>

#include "relational/TupleSort.h"

Relation::Relation(std::string name, std::vector<std::string> columns)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      arity_(static_cast<std::uint32_t>(columns_.size())),
      rawColumns_(arity_, 0) {}

void Relation::internColumn(std::uint32_t c, CellPool& pool, bool shared) {
    CellId* cells = cells_.data();
    DataCell number;
    number.type = CellType::Number;
    for (std::size_t r = 0; r < storedRows(); ++r) {
        CellId& cell = cells[r * arity_ + c];
        number.number = CellPool::numberOfRaw(cell);
        const std::uint32_t hash = CellPool::hashOf(number);
        cell = shared ? pool.internShared(number, hash) : pool.intern(number, hash);
    }
}

void Relation::appendRawColumn(std::uint32_t c, std::vector<std::uint32_t>& out) const {
    assert(rawColumns_[c]);
    for (std::size_t r = 0; r < storedRows(); ++r) out.push_back(rowData(r)[c]);
}

void Relation::setColumns(std::vector<std::string> names) {
    assert(names.size() == arity_);
    columns_ = std::move(names);
}

std::size_t Relation::bytesHeld() const {
    std::size_t bytes = (cells_.capacity() + delta_.capacity()) * sizeof(CellId);
    for (const Part& part : parts_) bytes += part.fresh.capacity() * sizeof(CellId) + part.added.capacity();
    if (table_) bytes += table_->bytesHeld();
    for (const auto& index : indexes_) bytes += index->bytesHeld();
    return bytes;
}

void Relation::sortUnique(std::size_t spareBytes) {
    assert(!table_);
    indexes_.clear();
    indexed_ = 0;
    const bool mayCopy = cells_.size() * sizeof(CellId) <= spareBytes;
    cells_.truncate(sortUniqueRows(cells_.data(), storedRows(), arity_, mayCopy) * arity_);
}

void Relation::remapCells(const std::vector<CellId>& map, const CellPool& pool) {
    assert(!table_);
    CellId* cells = cells_.data();
    for (std::size_t r = 0; r < storedRows(); ++r)
        for (std::uint32_t c = 0; c < arity_; ++c) {
            CellId& cell = cells[r * arity_ + c];
            cell = rawColumns_[c] ? pool.idOfRaw(cell) : map[cell];
        }
    rawColumns_.assign(arity_, 0);
    indexes_.clear();
    indexed_ = 0;
}

void Relation::startDeriving(bool keepLog, CellId idLimit, unsigned workers) {
    if (table_) return;
    table_ = std::make_unique<RowTable>(arity_, idLimit);
    logging_ = keepLog;
    parts_ = std::vector<Part>(std::max(workers, 1u));
    for (std::size_t r = 0; r < storedRows(); ++r) table_->insert(rowData(r));
    assert(table_->size() == storedRows());
    if (!logging_) {
        // The rows present so far are read as the first round's full rows
        // only, which a relation without a log has none of: it starts empty.
        assert(storedRows() == 0);
        cells_ = RowStore();
    }
}

std::size_t Relation::insertMany(const CellId* rows, std::size_t count, unsigned worker, bool shared) {
    assert(table_ && worker < parts_.size());
    Part& part = parts_[worker];
    part.added.resize(count);
    const std::size_t total = shared ? table_->insertManyShared(rows, count, part.added.data())
                                     : table_->insertMany(rows, count, part.added.data());
    if (total == 0) return 0;
    // The store may be read by other workers while shared inserts run: their
    // rows join it at the round's end.
    if (logging_ && !shared) checkRowRoom(storedRows() + total - 1, name_);
    RowStore& to = logging_ && !shared ? cells_ : part.fresh;
    for (std::size_t i = 0; i < count; ++i)
        if (part.added[i]) to.append(rows + i * arity_, arity_);
    return total;
}

void Relation::settle(bool manyRows) {
    if (!table_) return;
    table_->settle(manyRows);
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
        feedIndexes(rowData(indexed_), storedRows() - indexed_);
        return;
    }
    // One worker's rows become the delta as they stand; several workers' are
    // put end to end.
    std::size_t filled = 0, cells = 0;
    for (const Part& part : parts_) {
        filled += part.fresh.size() != 0;
        cells += part.fresh.size();
    }
    if (filled <= 1) {
        for (Part& part : parts_)
            if (part.fresh.size() != 0 || filled == 0) {
                delta_.swap(part.fresh);
                break;
            }
    } else {
        delta_.truncate(0);
        delta_.reserve(cells);
        for (Part& part : parts_) delta_.append(part.fresh.data(), part.fresh.size());
    }
    for (Part& part : parts_) part.fresh.truncate(0);
    feedIndexes(deltaData(), deltaRows());
}

void Relation::feedIndexes(const CellId* rows, std::size_t count) {
    if (indexes_.empty() || count == 0) {
        indexed_ += count;
        return;
    }
    checkRowRoom(indexed_ + count - 1, name_);
    for (auto& idx : indexes_) idx->add(rows, count);
    indexed_ += count;
}

HashIndex& Relation::index(const std::vector<std::uint32_t>& keyColumns) {
    for (auto& idx : indexes_)
        if (idx->columns() == keyColumns) return *idx;
    assert(!table_ || logging_ || size() == 0);
    indexes_.push_back(std::make_unique<HashIndex>(keyColumns, arity_, !hasStore()));
    if (indexes_.size() == 1) indexed_ = table_ && !logging_ ? 0 : storedRows();
    indexes_.back()->add(cells_.data(), indexed_);
    return *indexes_.back();
}

void Relation::finish(WorkerPool& pool) {
    indexes_.clear();
    indexed_ = 0;
    if (!table_) return;  // not changed since loading, which sorted it
    cells_ = RowStore();
    parts_.clear();
    delta_ = RowStore();
    logging_ = false;
    table_->settle();
    table_->sort(pool);
}
