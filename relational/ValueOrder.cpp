#include "relational/ValueOrder.h"

#include <algorithm>
#include <iterator>

#include "relational/TupleSort.h"

namespace {

// The raw forms of the numbers that loaded columns hold raw, ascending, each
// once. Columns are gathered into a batch that is sorted (by radix), freed of
// repeats and merged into the distinct numbers whenever it is as large as
// they are: a few large columns cost about one sort each, and a million small
// relations cost no more than one large one.
std::vector<std::uint32_t> distinctRawNumbers(const Catalog& catalog, WorkerPool& workers) {
    std::vector<std::uint32_t> distinct, batch, merged;
    auto mergeBatch = [&] {
        if (batch.empty()) return;
        batch.resize(sortUniqueRows(workers, batch.data(), batch.size(), 1, batch.size() * sizeof(std::uint32_t)));
        merged.clear();
        merged.reserve(distinct.size() + batch.size());
        std::set_union(distinct.begin(), distinct.end(), batch.begin(), batch.end(), std::back_inserter(merged));
        distinct.swap(merged);
        batch.clear();
    };
    for (const Relation* relation : catalog.loaded())
        for (std::uint32_t c = 0; c < relation->arity(); ++c) {
            if (!relation->rawColumnsView()[c]) continue;
            relation->appendRawColumn(c, batch, workers);
            if (batch.size() >= std::max<std::size_t>(distinct.size(), std::size_t{1} << 16)) mergeBatch();
        }
    mergeBatch();
    std::vector<std::uint32_t>().swap(batch);
    std::vector<std::uint32_t>().swap(merged);
    return distinct;
}

}  // namespace

void orderValues(Catalog& catalog, CellPool& cells, WorkerPool& workers,
                 const std::function<void(const std::vector<CellId>&)>& renumberOthers) {
    // The memory the lookup tables held is free for a faster sort.
    const std::size_t freed = cells.closeLookups();
    {
        const std::vector<CellId> map = cells.orderByValue(distinctRawNumbers(catalog, workers), &workers);
        for (Relation* relation : catalog.all()) relation->remapCells(map, cells, workers);
        renumberOthers(map);
    }  // the map is gone before the sort, which may use the memory
    for (Relation* relation : catalog.loaded()) relation->sortUnique(workers, freed);
}
