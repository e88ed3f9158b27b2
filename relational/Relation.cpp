#include "relational/Relation.h"

#include <algorithm>
#include <cassert>

#include "relational/TupleSort.h"

Relation::Relation(std::string name, std::vector<std::string> columns)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      arity_(static_cast<std::uint32_t>(columns_.size())),
      rawColumns_(arity_, 0) {}

void Relation::internColumn(std::uint32_t c, CellPool& pool) {
    CellId* cells = cells_.data();
    DataCell number;
    number.type = CellType::Number;
    for (std::size_t r = 0; r < storedRows(); ++r) {
        CellId& cell = cells[r * arity_ + c];
        number.number = CellPool::numberOfRaw(cell);
        cell = pool.intern(number);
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
    std::size_t bytes = (cells_.capacity() + fresh_.capacity() + delta_.capacity()) * sizeof(CellId);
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

void Relation::startDeriving(bool keepLog, CellId idLimit) {
    if (table_) return;
    table_ = std::make_unique<RowTable>(arity_, idLimit);
    logging_ = keepLog;
    for (std::size_t r = 0; r < storedRows(); ++r) table_->insert(rowData(r));
    assert(table_->size() == storedRows());
    if (!logging_) {
        // The rows present so far are read as the first round's full rows
        // only, which a relation without a log has none of: it starts empty.
        assert(storedRows() == 0);
        cells_ = RowStore();
    }
}

std::size_t Relation::insertMany(const CellId* rows, std::size_t count) {
    assert(table_);
    added_.resize(count);
    const std::size_t total = table_->insertMany(rows, count, added_.data());
    if (total == 0) return 0;
    if (logging_) checkRowRoom(storedRows() + total - 1, name_);
    RowStore& to = logging_ ? cells_ : fresh_;
    for (std::size_t i = 0; i < count; ++i)
        if (added_[i]) to.append(rows + i * arity_, arity_);
    return total;
}

void Relation::nextRound() {
    if (!table_) return;
    if (logging_) {
        feedIndexes(rowData(indexed_), storedRows() - indexed_);
        return;
    }
    delta_.swap(fresh_);
    fresh_.truncate(0);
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

void Relation::finish() {
    indexes_.clear();
    indexed_ = 0;
    if (!table_) return;  // not changed since loading, which sorted it
    cells_ = RowStore();
    fresh_ = RowStore();
    delta_ = RowStore();
    logging_ = false;
    table_->sort();
}
