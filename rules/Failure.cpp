#include "rules/Failure.h"

bool lessExample(const Failure& candidate, const Failure& kept, const CellPool& cells) {
    if (candidate.code == nullptr) return false;
    if (kept.code == nullptr) return true;
    if (candidate.code != kept.code) return false;
    // Within one term, the inner operator first: then the example is the
    // same whatever the order of the bindings (and of the ranks).
    if (candidate.node != kept.node) return candidate.node < kept.node;
    for (std::size_t k = 0; k < candidate.values.size(); ++k) {
        const int order =
            compareTermValues(TermValue::ofId(candidate.values[k]), TermValue::ofId(kept.values[k]), cells);
        if (order != 0) return order < 0;
    }
    return false;
}
