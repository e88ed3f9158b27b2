// Database: all the state of one run: the rule lines, the relations in output
// order, and the CellPool that owns every value.
//
// A run is load() (read the input, check the rules, and when everything is
// sound evaluate the rules to their fixpoint), then write(). The Database owns
// its relations and rules; the LineReader and the OutputFile belong to the
// caller and are only used during the call that receives them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/Diagnostics.h"
#include "app/LineReader.h"
#include "app/OutputFile.h"
#include "relational/Relation.h"
#include "rules/Rule.h"
#include "values/CellPool.h"
#include "values/RowReader.h"

class Database {
public:
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Reads the whole input, checks the rules and, if no problem was found,
    // evaluates them. Problems are collected in diagnostics(); returns whether
    // there was none (warnings aside).
    bool load(LineReader& input);

    // Writes the rule lines and every relation, rows in value order.
    void write(OutputFile& output) const;

    const Diagnostics& diagnostics() const { return diagnostics_; }

private:
    void readBlocks(LineReader& input);
    void checkRules();
    void evaluate();
    Relation& createRelation(const std::string& name, const std::vector<std::string>& columns);

    std::vector<std::string> rules_;
    std::vector<std::size_t> ruleLines_;
    std::vector<Rule> parsedRules_;
    std::vector<std::string> relationOrder_;
    std::map<std::string, std::unique_ptr<Relation>> relations_;
    std::vector<Relation*> loadedRelations_;
    std::vector<Relation*> derivedRelations_;
    CellPool cellPool_;
    RowReader rowReader_{cellPool_};
    Diagnostics diagnostics_;
};
