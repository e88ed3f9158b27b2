// ValueOrder: the step between loading and evaluation that puts every value's
// id in value order, so that comparing ids compares values and sorting rows of
// ids sorts them for the output.
//
// orderValues() closes the pool's lookups (no value is added after it), gives
// the numbers that loaded columns hold raw their ids from the sorted list of
// the distinct ones, renumbers every relation's rows, and sorts the loaded
// relations free of repeats. Whatever else holds ids (the rules' constants)
// is renumbered by renumberOthers(map), map[old id] being the new id. Work is shared out over the
// pool's workers; the call itself is for the thread that owns the run.
#pragma once

#include <functional>
#include <vector>

#include "base/WorkerPool.h"
#include "relational/Catalog.h"
#include "values/CellPool.h"

void orderValues(Catalog& catalog, CellPool& cells, WorkerPool& workers,
                 const std::function<void(const std::vector<CellId>&)>& renumberOthers);
