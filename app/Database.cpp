/*
 * Carries one run from input text to output files over a shared catalog and cell pool. Loading
 * fills the catalog and leaves checked rules; evaluation renumbers the cell ids into value order,
 * derives rows, and renumbers again when arithmetic has made new numbers; writing reads the
 * finished relations. Rules and rows both hold cell ids, so a renumbering has to reach them before
 * the next step uses them.
 */
#include "app/Database.h"

#include <algorithm>

#include "app/DataFileLoader.h"
#include "app/InputLoader.h"
#include "app/Insight.h"
#include "app/OutputWriter.h"
#include "relational/ValueOrder.h"
#include "rules/Evaluator.h"
#include "rules/ProgramCheck.h"
#include "rules/ProgramPlan.h"
#include "values/Text.h"

bool Database::load(LineReader& input, const Options* dataFiles) {
    if (insight_ != nullptr) insight_->phase(Phase::Reading);
    RuleSection section = loadInput(input, catalog_, pool_, cellPool_, diagnostics_, insight_);
    // The reason for this failure stays in input.status(), so a false result does not imply a
    // nonzero error count.
    if (!input.status().ok()) return false;
    ruleLines_ = std::move(section.lines);
    if (dataFiles != nullptr)
        loadDataFiles(*dataFiles, section.rules, catalog_, pool_, cellPool_, diagnostics_, insight_, csvStyles_);
    if (insight_ != nullptr) insight_->phase(Phase::Checking);
    // Comes after the data files so that the check sees the relations they added, and because it
    // moves away section.rules, which loadDataFiles() reads.
    rules_ = checkProgram(std::move(section.rules), catalog_, cellPool_, diagnostics_);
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
    // Rules hold constants as cell ids, so each one is remapped here, before planProgram() builds
    // on them.
    orderValues(catalog_, cellPool_, pool_, [&](const std::vector<CellId>& map) {
        for (Rule& rule : rules_) rule.remapCells(map);
    });

    if (insight_ != nullptr) insight_->phase(Phase::Evaluating);
    // Explanations need every derived relation's rows numbered in the order
    // they were added.
    const bool logAll = insight_ != nullptr && insight_->explaining();
    const ProgramPlan plan = planProgram(rules_, catalog_, cellPool_, logAll);
    Evaluator evaluator(plan, cellPool_, pool_);
    if (insight_ != nullptr) insight_->evaluating(rules_, plan, evaluator, catalog_.distinctInOrder());
    evaluator.run();
    // Derivations whose arithmetic failed: one warning per rule.
    late_.setPolicy(diagnostics_.policy());
    for (const Evaluator::ArithmeticReport& report : evaluator.arithmeticReports()) {
        const Rule& rule = rules_[report.rule];
        late_.report(rule.line, rule.text,
                     Problem{Check::Arithmetic, report.offset, report.length,
                             plural(report.dropped, "derivation") + " dropped: " + report.example});
    }
    if (insight_ != nullptr) {
        insight_->evaluated(cellPool_);
        insight_->sorting(rows());
    }
    // Numbers computed during evaluation take their places in value order.
    if (cellPool_.newNumberCount() != 0) {
        // Read before the merge, so that renumber() gets the end of the ordered ids as it was when
        // the rows were stored.
        const CellId oldEnd = cellPool_.orderedEnd();
        const std::vector<CellId> map = cellPool_.mergeNewNumbers();
        for (Relation* relation : catalog_.all()) relation->renumber(map, oldEnd, pool_);
    }
    // Has to follow the renumbering: output order is id order, and rows sorted by the old ids
    // could end up out of place.
    for (Relation* relation : catalog_.all()) relation->finish(pool_);
}

void Database::write(OutputFile& output, const std::vector<std::string>& only) {
    std::vector<Relation*> chosen;
    // An empty `chosen` stands for every relation. The names in `only` must therefore exist, since
    // toWrite() drops unknown ones.
    if (!only.empty())
        for (const Relation* relation : toWrite(only)) chosen.push_back(catalog_.find(relation->name()));
    writeOutput(ruleLines_, catalog_, cellPool_, pool_, output, chosen);
}

Status Database::checkTextOutput(const std::vector<std::string>& only) const {
    return ::checkTextOutput(toWrite(only), cellPool_);
}

std::vector<const Relation*> Database::toWrite(const std::vector<std::string>& only) const {
    std::vector<const Relation*> relations;
    if (only.empty()) {
        for (const Relation* relation : catalog_.distinctInOrder()) relations.push_back(relation);
        return relations;
    }
    // Keeps the order of `only` and skips repeats: b, a, b gives b, a, so writeDataFiles() does
    // not write one file twice.
    for (const std::string& name : only) {
        const Relation* relation = catalog_.find(name);
        if (relation != nullptr && std::find(relations.begin(), relations.end(), relation) == relations.end())
            relations.push_back(relation);
    }
    return relations;
}

Status Database::checkDataFiles(const std::vector<std::string>& only, DataFormat format) const {
    for (const Relation* relation : toWrite(only)) {
        const std::string& name = relation->name();
        // The name becomes the last part of a path: a slash would lead into another directory, and
        // a NUL would end the path early as a C string.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
            name.find('\0') != std::string::npos)
            return Status::failure("relation " + quoted(name) +
                                   " cannot be written with -D: its name is not a file name");
        if (format == DataFormat::Tsv)
            if (Status status = checkTsvOutput(*relation, cellPool_); !status.ok()) return status;
    }
    return Status::success();
}

Status Database::writeDataFiles(const std::string& dir, const std::vector<std::string>& only, DataFormat format) {
    const std::string extension = format == DataFormat::Csv ? ".csv" : ".tsv";
    for (const Relation* relation : toWrite(only)) {
        const std::string path = dir + (dir.ends_with('/') ? "" : "/") + relation->name() + extension;
        OutputFile file;
        if (Status status = file.open(path); !status.ok()) return status;
        // A relation that did not come from a CSV file has no entry here and gets the default
        // style.
        const auto style = csvStyles_.find(relation->name());
        writeDataFile(*relation, format, style != csvStyles_.end() ? style->second : CsvStyle{}, cellPool_, pool_,
                      file);
        if (Status status = file.commit(); !status.ok()) return status;
    }
    return Status::success();
}
