#include "relational/Relation.h"

#include <algorithm>
#include <cassert>

#include "relational/TupleSort.h"

Relation::Relation(std::string name, std::vector<std::string> columns)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      arity_(static_cast<std::uint32_t>(columns_.size())),
      rowSet_(arity_) {}

Relation::Relation(const Relation& other)
    : name_(other.name_), columns_(other.columns_), arity_(other.arity_), cells_(other.cells_), rowSet_(arity_) {
    if (other.tracking_) trackRows();
}

void Relation::setColumns(std::vector<std::string> names) {
    assert(names.size() == arity_);
    columns_ = std::move(names);
}

void Relation::setColumn(std::uint32_t index, std::string name) {
    assert(index < arity_);
    columns_[index] = std::move(name);
}

void Relation::sortUnique(std::size_t spareBytes) {
    // A relation that kept a row set frees more than a copy of its rows
    // takes, so it can afford the faster sort that needs one.
    const bool mayCopy = tracking_ || cells_.size() * sizeof(CellId) <= spareBytes;
    dropIndexes();
    cells_.truncate(sortUniqueRows(cells_.data(), size(), arity_, mayCopy) * arity_);
}

void Relation::remapCells(const std::vector<CellId>& map) {
    CellId* cells = cells_.data();
    for (std::size_t i = 0; i < cells_.size(); ++i) cells[i] = map[cells[i]];
    if (tracking_) {
        rowSet_.clear();
        tracking_ = false;
        trackRows();
    }
    indexes_.clear();
}

void Relation::trackRows() {
    if (tracking_) return;
    tracking_ = true;
    rowSet_.reserve(size());
    for (std::size_t r = 0; r < size(); ++r) rowSet_.insert(rowData(r), static_cast<std::uint32_t>(r), cells_.data());
}

bool Relation::insert(const CellId* row) {
    assert(tracking_);
    const bool added = rowSet_.insert(row, static_cast<std::uint32_t>(size()), cells_.data());
    if (added) append(row);
    return added;
}

std::size_t Relation::insertMany(const CellId* rows, std::size_t count) {
    assert(tracking_);
    // In groups, so that the set's memory for a group is on its way while the
    // group is inserted.
    constexpr std::size_t kGroup = 16;
    std::size_t added = 0;
    for (std::size_t start = 0; start < count; start += kGroup) {
        const std::size_t end = std::min(count, start + kGroup);
        for (std::size_t i = start; i < end; ++i) rowSet_.prefetch(rows + i * arity_);
        for (std::size_t i = start; i < end; ++i) added += insert(rows + i * arity_) ? 1 : 0;
    }
    return added;
}

HashIndex& Relation::index(const std::vector<std::uint32_t>& keyColumns) {
    for (auto& idx : indexes_)
        if (idx->columns() == keyColumns) return *idx;
    indexes_.push_back(std::make_unique<HashIndex>(keyColumns));
    return *indexes_.back();
}

void Relation::updateIndexes() {
    for (auto& idx : indexes_) idx->catchUp(*this);
}

void Relation::dropIndexes() {
    indexes_.clear();
    rowSet_.clear();
    tracking_ = false;
}
