#include "relational/Relation.h"

#include <algorithm>
#include <cassert>

#include "relational/TupleSort.h"

Relation::Relation(std::string name, std::vector<std::string> columns)
    : name_(std::move(name)), columns_(std::move(columns)), arity_(static_cast<std::uint32_t>(columns_.size())) {}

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
    const bool mayCopy = cells_.size() * sizeof(CellId) <= spareBytes;
    cells_.truncate(sortUniqueRows(cells_.data(), storedRows(), arity_, mayCopy) * arity_);
}

void Relation::remapCells(const std::vector<CellId>& map) {
    assert(!table_);
    CellId* cells = cells_.data();
    for (std::size_t i = 0; i < cells_.size(); ++i) cells[i] = map[cells[i]];
    indexes_.clear();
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

bool Relation::insert(const CellId* row) { return insertMany(row, 1) != 0; }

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
    if (logging_ || !table_) return;
    delta_.swap(fresh_);
    fresh_.truncate(0);
}

HashIndex& Relation::index(const std::vector<std::uint32_t>& keyColumns) {
    assert(hasStore());
    for (auto& idx : indexes_)
        if (idx->columns() == keyColumns) return *idx;
    indexes_.push_back(std::make_unique<HashIndex>(keyColumns));
    return *indexes_.back();
}

void Relation::updateIndexes() {
    for (auto& idx : indexes_) idx->catchUp(*this);
}

void Relation::finish() {
    indexes_.clear();
    if (!table_) return;  // not changed since loading, which sorted it
    cells_ = RowStore();
    fresh_ = RowStore();
    delta_ = RowStore();
    logging_ = false;
    table_->sort();
}
