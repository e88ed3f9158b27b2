#include "relational/Relation.h"

#include <algorithm>
#include <cassert>

#include "relational/TupleSort.h"

Relation::Relation(std::string name, std::vector<std::string> columns)
    : name_(std::move(name)), columns_(std::move(columns)), arity_(static_cast<std::uint32_t>(columns_.size())) {}

Relation::Relation(const Relation& other)
    : name_(other.name_), columns_(other.columns_), arity_(other.arity_), cells_(other.cells_) {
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

void Relation::sortUnique() {
    dropIndexes();
    sortUniqueRows(cells_, arity_);
}

void Relation::remapCells(const std::vector<CellId>& map) {
    for (CellId& c : cells_) c = map[c];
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
    for (std::size_t r = 0; r < size(); ++r) {
        const CellId* row = rowData(r);
        rowSet_.findOrInsert(hashCells(row, arity_), static_cast<std::uint32_t>(r), [](std::uint32_t) { return false; });
    }
}

bool Relation::insert(const CellId* row) {
    assert(tracking_);
    const auto fresh = static_cast<std::uint32_t>(size());
    const auto [id, added] = rowSet_.findOrInsert(hashCells(row, arity_), fresh, [&](std::uint32_t other) {
        return std::equal(row, row + arity_, rowData(other));
    });
    (void)id;
    if (added) append(row);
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

std::size_t Relation::memoryBytes() const {
    std::size_t total = cells_.capacity() * sizeof(CellId) + rowSet_.memoryBytes();
    for (const auto& idx : indexes_) total += idx->memoryBytes();
    return total;
}
