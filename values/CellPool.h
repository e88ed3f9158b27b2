// CellPool: interns values so that each distinct value exists once per run and
// is named by a 32-bit CellId. Rows hold CellIds, so equal values are equal ids.
//
// The pool owns every value's bytes. A DataCell returned by cell() borrows them
// and stays valid until the next intern(). Once all values of a run are known
// (after loading the input and reading the rules), orderByValue() renumbers the
// ids so that id order is value order: numbers first, by value, then strings by
// their unsigned bytes. From then on comparing ids compares values, and the
// callers must rewrite the ids they hold with the returned map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "values/DataCell.h"
#include "values/IdHashTable.h"

using CellId = std::uint32_t;

class CellPool {
public:
    static constexpr CellId kNone = IdHashTable::kNone;

    // The id of the value, adding it when new. cell.type must be Number or String.
    CellId intern(const DataCell& cell);
    // The id of the value if the pool holds it, else kNone.
    CellId find(const DataCell& cell) const;

    DataCell cell(CellId id) const;
    std::size_t size() const { return entries_.size(); }

    // Frees the tables that find values by their text once every value of the
    // run is known; intern() and find() must not be called afterwards.
    void closeLookups();

    // Renumbers the ids into value order; returns the map from old to new id.
    std::vector<CellId> orderByValue();
    bool ordered() const { return ordered_; }
    // With ordered ids: numbers are [0, numberEnd()), strings [numberEnd(), size()).
    CellId numberEnd() const { return numberEnd_; }

private:
    // One word per value: a number's bits, or (with kStringBit set) the offset
    // in arena_ of a string's byte count (8 bytes) followed by its bytes.
    using Entry = std::uint64_t;
    static constexpr Entry kStringBit = Entry{1} << 63;
    std::string_view stringAt(Entry e) const;

    std::uint32_t hashOf(const DataCell& cell) const;
    bool same(CellId id, const DataCell& cell) const;

    // Numbers are found by their value alone, which the table keeps beside the
    // id, so looking one up touches one slot and nothing else.
    struct NumberSlot {
        std::int32_t value = 0;
        CellId id = kNone;
    };
    CellId findNumber(std::int32_t value) const;
    void growNumbers();

    std::vector<Entry> entries_;
    std::vector<char> arena_;
    IdHashTable strings_;
    std::vector<NumberSlot> numbers_;
    std::size_t numberCount_ = 0;
    bool ordered_ = true;
    bool closed_ = false;
    CellId numberEnd_ = 0;
};
