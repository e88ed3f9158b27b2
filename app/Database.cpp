#include "app/Database.h"

#include <algorithm>

#include "app/InputLoader.h"
#include "app/Insight.h"
#include "app/OutputWriter.h"
#include "relational/ValueOrder.h"
#include "rules/Evaluator.h"
#include "rules/ProgramCheck.h"
#include "rules/ProgramPlan.h"

bool Database::load(LineReader& input) {
    if (insight_ != nullptr) insight_->phase(Phase::Reading);
    std::vector<SourceRule> source = loadInput(input, catalog_, pool_, cellPool_, diagnostics_, insight_);
    if (!input.status().ok()) return false;
    if (insight_ != nullptr) insight_->phase(Phase::Checking);
    rules_ = checkProgram(std::move(source), catalog_, cellPool_, diagnostics_);
    return diagnostics_.errorCount() == 0;
}

void Database::evaluate() {
    // The rows that progress counts as being sorted, before and after evaluation.
    auto rows = [&] {
        std::uint64_t total = 0;
        for (const Relation* relation : catalog_.all()) total += relation->size();
        return total;
    };
    if (insight_ != nullptr) insight_->sorting(rows());
    orderValues(catalog_, cellPool_, pool_, [&](const std::vector<CellId>& map) {
        for (Rule& rule : rules_) rule.remapCells(map);
    });

    if (insight_ != nullptr) insight_->phase(Phase::Evaluating);
    // Explanations need every derived relation's rows numbered in the order
    // they were added.
    const bool logAll = insight_ != nullptr && insight_->explaining();
    const ProgramPlan plan = planProgram(rules_, catalog_, cellPool_, logAll);
    Evaluator evaluator(plan, static_cast<CellId>(cellPool_.size()), pool_);
    if (insight_ != nullptr) insight_->evaluating(rules_, plan, evaluator, catalog_.distinctInOrder());
    evaluator.run();
    if (insight_ != nullptr) {
        insight_->evaluated(cellPool_);
        insight_->sorting(rows());
    }
    for (Relation* relation : catalog_.all()) relation->finish(pool_);
}

void Database::write(OutputFile& output, const std::vector<std::string>& only) {
    std::vector<Relation*> chosen;
    for (const std::string& name : only)
        if (Relation* relation = catalog_.find(name);
            relation != nullptr && std::find(chosen.begin(), chosen.end(), relation) == chosen.end())
            chosen.push_back(relation);
    writeOutput(rules_, catalog_, cellPool_, pool_, output, chosen);
}
