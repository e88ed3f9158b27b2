// Database: all the state of one run: the rule lines, the relations in output
// order, and the CellPool that owns every value.
//
// A run is load() (read the input and check the rules), then, when load()
// found no error, evaluate() (apply the rules to their fixpoint) and write().
// load() shares the reading of the rows among the workers of the Database's
// WorkerPool (see BlockLoader), with the rows and messages of a run on one
// thread.
// The caller prints the diagnostics between load() and evaluate(), so that
// warnings come before a long evaluation. The Database owns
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
#include "base/WorkerPool.h"
#include "relational/Relation.h"
#include "rules/Rule.h"
#include "values/CellPool.h"

class Insight;

class Database {
public:
    // A run that uses `workers` threads (at least one) where work can be shared.
    explicit Database(unsigned workers = 1) : pool_(workers) {}
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Reads the whole input and checks the rules. Problems are collected in
    // diagnostics(), under the policy set there before; returns whether there
    // was no error (warnings aside, unless the policy makes them errors).
    bool load(LineReader& input);

    // Applies the rules until nothing new is derived. Only after a load()
    // that returned true.
    void evaluate();

    // Writes the rule lines and every relation, rows in value order. The
    // rows are formatted on every worker, in chunks, and written in order by
    // one thread at a time (output is only used from within this call).
    void write(OutputFile& output);

    Diagnostics& diagnostics() { return diagnostics_; }
    const Diagnostics& diagnostics() const { return diagnostics_; }

    // Reports phases, progress, statistics and the rounds of rows to insight
    // (borrowed; null: to nobody).
    void watch(Insight* insight) { insight_ = insight; }

private:
    void readBlocks(LineReader& input);
    void checkRules();
    // The raw forms of the numbers that loaded columns hold raw, ascending,
    // each once.
    std::vector<std::uint32_t> distinctRawNumbers();
    Relation& createRelation(const std::string& name, const std::vector<std::string>& columns);

    std::vector<std::string> rules_;
    std::vector<std::size_t> ruleLines_;
    std::vector<Rule> parsedRules_;
    std::vector<std::string> relationOrder_;
    std::map<std::string, std::unique_ptr<Relation>> relations_;
    std::vector<Relation*> loadedRelations_;
    std::vector<Relation*> derivedRelations_;
    WorkerPool pool_;
    CellPool cellPool_;
    Diagnostics diagnostics_;
    Insight* insight_ = nullptr;
};
