// Relation: a named table of rows of CellIds with one name per column.
//
// Rows live end to end in one array and are numbered in the order they were
// added, which the evaluator uses to tell old rows from new ones. A relation
// starts as a plain store (the loader appends rows; sortUnique() then puts them
// in output order without repeats). For evaluation, trackRows() makes insert()
// refuse rows already present, and indexes can be asked for on any list of
// columns. Rows hold ids from the Database's CellPool, which outlives them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relational/HashIndex.h"
#include "relational/RowSet.h"
#include "relational/RowStore.h"
#include "values/IdHashTable.h"
#include "values/Row.h"

class Relation {
public:
    Relation(std::string name, std::vector<std::string> columns);
    Relation(const Relation& other);
    Relation& operator=(const Relation& other) = delete;
    virtual ~Relation() = default;

    const std::string& name() const { return name_; }
    const std::vector<std::string>& columns() const { return columns_; }
    std::uint32_t arity() const { return arity_; }

    // Renames the columns; the count must stay the same as the row width.
    void setColumns(std::vector<std::string> names);
    void setColumn(std::uint32_t index, std::string name);

    std::size_t size() const { return arity_ == 0 ? 0 : cells_.size() / arity_; }
    const CellId* rowData(std::size_t i) const { return cells_.data() + i * arity_; }
    Row row(std::size_t i) const { return Row{rowData(i), arity_}; }

    // Appends a row without looking for an equal one (loading).
    void append(const CellId* row) { cells_.append(row, arity_); }
    // Reserves room for this many more rows.
    void reserveRows(std::size_t more) { cells_.reserve(cells_.size() + more * arity_); }

    // Sorts the rows into lexicographic id order and removes repeats. Drops
    // the row set and every index, since row numbers change. spareBytes is
    // memory the caller knows to be free for a faster sort through a copy.
    void sortUnique(std::size_t spareBytes = 0);
    // Replaces every cell id by map[id].
    void remapCells(const std::vector<CellId>& map);

    // Starts keeping a set of the rows, which must be free of repeats, so that
    // insert() can refuse rows already present.
    void trackRows();
    // Adds the row unless an equal one is present; returns whether it was added.
    bool insert(const CellId* row);
    // Inserts `count` rows laid end to end; returns how many were added.
    std::size_t insertMany(const CellId* rows, std::size_t count);

    // The index on these key columns, created (empty) on first request.
    HashIndex& index(const std::vector<std::uint32_t>& keyColumns);
    // Brings every index up to date with the rows.
    void updateIndexes();
    // Frees the row set and the indexes.
    void dropIndexes();


private:
    std::string name_;
    std::vector<std::string> columns_;
    std::uint32_t arity_;
    RowStore cells_;
    bool tracking_ = false;
    RowSet rowSet_;
    std::vector<std::unique_ptr<HashIndex>> indexes_;
};
