// Catalog: the relations of one run by name, and the order in which the
// output lists them.
//
// A relation is created once, by the first block that loads it or, failing
// that, by the first rule whose head names it; the catalog owns it until the
// run ends, at a fixed address. The output order lists a name once per block
// that loads it, in input order, then every relation that only rules derive,
// in the order of their first rule.
//
// Plain data for one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relational/Relation.h"

class Catalog {
public:
    Catalog() = default;
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // The relation of that name, or null.
    Relation* find(const std::string& name) const;

    // Creates a relation that blocks load (its columns held raw at first,
    // see Relation::rawColumns) / that only rules derive; the name must be new.
    Relation& createLoaded(const std::string& name, const std::vector<std::string>& columns);
    Relation& createDerived(const std::string& name, const std::vector<std::string>& columns);

    // Lists the relation (again) in the output order.
    void appendToOrder(Relation& relation) { order_.push_back(&relation); }

    // The output order, a relation once per block that loads it.
    const std::vector<Relation*>& outputOrder() const { return order_; }
    // Every relation once, in the order of its first place in the output.
    std::vector<Relation*> distinctInOrder() const;

    const std::vector<Relation*>& loaded() const { return loaded_; }
    const std::vector<Relation*>& derived() const { return derived_; }
    // Every relation, loaded ones first.
    std::vector<Relation*> all() const;

private:
    Relation& create(const std::string& name, const std::vector<std::string>& columns);

    std::map<std::string, std::unique_ptr<Relation>> byName_;
    std::vector<Relation*> order_;
    std::vector<Relation*> loaded_, derived_;
};
