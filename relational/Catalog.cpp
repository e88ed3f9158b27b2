/*
 * Keeps relations in a name map that owns them, and files plain pointers to them in separate lists
 * for loaded, derived and output order.
 */
#include "relational/Catalog.h"

#include <unordered_set>

Relation* Catalog::find(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second.get();
}

Relation& Catalog::create(const std::string& name, const std::vector<std::string>& columns) {
    auto& slot = byName_[name];
    // A relation already held under this name would be destroyed here while the lists still point
    // at it, so the name must be new.
    slot = std::make_unique<Relation>(name, columns);
    return *slot;
}

Relation& Catalog::createLoaded(const std::string& name, const std::vector<std::string>& columns) {
    Relation& relation = create(name, columns);
    relation.rawColumns().assign(relation.arity(), 1);
    loaded_.push_back(&relation);
    return relation;
}

Relation& Catalog::createDerived(const std::string& name, const std::vector<std::string>& columns) {
    Relation& relation = create(name, columns);
    derived_.push_back(&relation);
    return relation;
}

std::vector<Relation*> Catalog::distinctInOrder() const {
    std::vector<Relation*> out;
    std::unordered_set<const Relation*> seen;
    // An order of A, B, A gives A, B: the second insert of A reports false.
    for (Relation* r : order_)
        if (seen.insert(r).second) out.push_back(r);
    return out;
}

std::vector<Relation*> Catalog::all() const {
    std::vector<Relation*> out = loaded_;
    out.insert(out.end(), derived_.begin(), derived_.end());
    return out;
}
