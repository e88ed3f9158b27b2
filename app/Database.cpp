/*
 * Carries one run from reading input to writing relations by calling loaders, evaluator and
 * writers in turn on the same catalog, value pool and worker pool. The rule lines wait in
 * sourceRules_ between reading and checking, then become rules_, which evaluation plans and runs.
 * Evaluation leaves the rows in output order, so the checks and writers come after it. With
 * several ranks, checksums_ gathers what was read until the ranks compare it, and split_ remembers
 * which relations have their rows spread out, which decides how the output is written.
 */
#include "app/Database.h"

#include <algorithm>
#include <memory>
#include <set>

#include "app/DataFileLoader.h"
#include "app/InputLoader.h"
#include "app/Insight.h"
#include "app/OutputWriter.h"
#include "dist/Placement.h"
#include "dist/RankTotals.h"
#include "dist/RankedOutput.h"
#include "dist/RankedRounds.h"
#include "relational/ValueOrder.h"
#include "rules/Evaluator.h"
#include "rules/ProgramCheck.h"
#include "rules/ProgramPlan.h"
#include "values/Text.h"

// A failed read ends the load before any data file is planned or any rule checked. A null
// dataFiles is replaced by default Options, so the same path runs with nothing asked for.
bool Database::load(LineReader& input, const Options* dataFiles) {
    if (!readInput(input)) return false;
    static const Options kNoFiles;
    const Options& options = dataFiles != nullptr ? *dataFiles : kNoFiles;
    return loadData(planDataFiles(options));
}

bool Database::readInput(LineReader& input) {
    if (insight_ != nullptr) insight_->phase(Phase::Reading);
    const bool distributed = comm_ != nullptr && comm_->distributed();
    // Must precede loadInput(), which consumes the input that the checksum covers.
    if (distributed) input.keepChecksum();
    RuleSection section = loadInput(input, catalog_, pool_, cellPool_, diagnostics_, insight_);
    // Recorded before the status test, so a rank whose read failed still has an entry to compare.
    // The empty name marks it as the input's until sameInputOnEveryRank() names it.
    if (distributed) checksums_.push_back(FileChecksum{"", input.bytesRead(), input.checksum(), input.status().ok()});
    if (!input.status().ok()) return false;
    ruleLines_ = std::move(section.lines);
    sourceRules_ = std::move(section.rules);
    return true;
}

DataFilePlan Database::planDataFiles(const Options& options) {
    // The :: picks the free function, which this member's name would otherwise hide. It reads
    // sourceRules_, so it belongs between readInput() and loadData(), which gives those lines
    // away.
    return ::planDataFiles(options, sourceRules_, catalog_, cellPool_, diagnostics_);
}

// File rows enter the catalog before checkProgram() runs, so the rules are checked against
// relations from blocks and files together. The result looks at the errors collected so far, so
// one reported while reading the input also makes it false.
bool Database::loadData(const DataFilePlan& files) {
    loadDataFiles(files, catalog_, pool_, cellPool_, diagnostics_, insight_, csvStyles_,
                  comm_ != nullptr && comm_->distributed() ? &checksums_ : nullptr);
    if (insight_ != nullptr) insight_->phase(Phase::Checking);
    rules_ = checkProgram(std::move(sourceRules_), catalog_, cellPool_, diagnostics_);
    // The vector was moved from; clearing it gives it a definite empty state, so derivedNames()
    // finds no rule heads after this point.
    sourceRules_.clear();
    return diagnostics_.errorCount() == 0;
}

Status Database::sameInputOnEveryRank(const std::string& inputName) {
    // The first entry has to be the input's. If the list is empty or starts with a named file, a
    // blank entry is put in front, so that the ranks compare lists that begin alike even when one
    // did not get as far as recording its input.
    if (comm_ == nullptr || !comm_->distributed()) return Status::success();
    // Every rank names the input alike, whatever it read.
    if (checksums_.empty() || !checksums_[0].name.empty()) checksums_.insert(checksums_.begin(), FileChecksum{});
    checksums_[0].name = inputName;
    Status status = checkSameInput(*comm_, checksums_);
    checksums_.clear();
    return status;
}

std::vector<std::string> Database::relationNames(const DataFilePlan& files) const {
    // The set removes duplicates and sorts: a relation with both a block and a --load file comes
    // out once.
    std::set<std::string, std::less<>> names = ::relationNames(sourceRules_, catalog_);
    for (const DataSource& source : files.sources) names.insert(source.relation);
    return std::vector<std::string>(names.begin(), names.end());
}

std::vector<std::string> Database::derivedNames() const {
    const std::set<std::string, std::less<>> names = ruleHeads(sourceRules_);
    return std::vector<std::string>(names.begin(), names.end());
}

std::string Database::dataFilePath(const std::string& dir, const std::string& name, DataFormat format) {
    // Adds a slash just when dir lacks one: "out" and "out/" both give "out/edge.csv" for relation
    // edge.
    return dir + (dir.ends_with('/') ? "" : "/") + name + (format == DataFormat::Csv ? ".csv" : ".tsv");
}

Status Database::evaluate() {
    // The rows that progress counts as being sorted, before and after evaluation.
    auto rows = [&] {
        std::uint64_t total = 0;
        for (const Relation* relation : catalog_.all()) total += relation->size();
        return total;
    };
    if (insight_ != nullptr) insight_->sorting(rows());
    // Ordering the values gives them new ids, and the rules hold ids too. Each rule is remapped
    // with the same map before planProgram() reads it; otherwise its constants would refer to
    // other values.
    orderValues(catalog_, cellPool_, pool_, [&](const std::vector<CellId>& map) {
        for (Rule& rule : rules_) rule.remapCells(map);
    });

    if (insight_ != nullptr) insight_->phase(Phase::Evaluating);
    // Explanations need every derived relation's rows numbered in the order
    // they were added.
    const bool logAll = (insight_ != nullptr && insight_->explaining()) || explainingSomewhere_;
    const ProgramPlan plan = planProgram(rules_, catalog_, cellPool_, logAll);
    const bool distributed = comm_ != nullptr && comm_->distributed();
    std::unique_ptr<RankedRounds> ranked;
    if (distributed) {
        // One flag per entry of plan.relations, at the same index. While any rank explains, the
        // flags stay false and no relation is split.
        std::vector<bool> split(plan.relations.size(), false);
        if (!explainingSomewhere_) split = splitRelations(plan);
        // Noted here for write() and gatherToRoot(), and before split is moved into RankedRounds
        // below.
        for (std::size_t r = 0; r < split.size(); ++r)
            if (split[r]) split_.push_back(plan.relations[r]);
        std::vector<int> keys = splitKeys(plan, split);
        ranked =
            std::make_unique<RankedRounds>(*comm_, plan, cellPool_, pool_.size(), std::move(split), std::move(keys));
    }
    // In a single process ranked is null. It is declared before the evaluator and so destroyed
    // after it, which keeps the pointer good for the evaluator's whole life.
    Evaluator evaluator(plan, cellPool_, pool_, ranked.get());
    if (insight_ != nullptr)
        insight_->evaluating(rules_, plan, evaluator, catalog_.distinctInOrder());
    else
        evaluator.watch(evaluationWatch_);
    if (Status status = evaluator.run(); !status.ok()) return status;
    // Derivations whose arithmetic failed: one warning per rule.
    late_.setPolicy(diagnostics_.policy());
    // These go to late_, not diagnostics_, because the caller may already have printed the latter.
    // The policy is copied just above, so a change made to it before evaluate() still counts here.
    for (const Evaluator::ArithmeticReport& report : evaluator.arithmeticReports()) {
        const Rule& rule = rules_[report.rule];
        late_.report(rule.line, rule.text,
                     Problem{Check::Arithmetic, report.offset, report.length,
                             plural(report.dropped, "derivation") + " dropped: " + report.example});
    }
    if (insight_ != nullptr) insight_->evaluated(cellPool_);
    if (distributed) {
        RankTotals totals;
        if (Status status = addUpRanks(*comm_, plan, evaluator, *ranked, catalog_.distinctInOrder(), split_, totals);
            !status.ok())
            return status;
        if (insight_ != nullptr) insight_->rankTotals(totals);
    }
    if (insight_ != nullptr) insight_->sorting(rows());
    // Numbers computed during evaluation take their places in value order.
    if (distributed) {
        // Comes before the merge, so that numbers computed on other ranks can take their places in
        // the same order.
        if (Status status = shareNewValues(*comm_, cellPool_); !status.ok()) return status;
    }
    // With no new values the ids are already in order, and the renumbering is skipped.
    if (cellPool_.newValueCount() != 0) {
        // Read before mergeNewValues() changes the pool, because renumber() needs the end of the
        // range as it was when the rows were stored.
        const CellId oldEnd = cellPool_.orderedEnd();
        const std::vector<CellId> map = cellPool_.mergeNewValues();
        for (Relation* relation : catalog_.all()) relation->renumber(map, oldEnd, pool_);
    }
    // Has to follow the renumbering, since the output order of rows depends on the final ids.
    for (Relation* relation : catalog_.all()) relation->finish(pool_);
    return Status::success();
}

Status Database::gatherToRoot() {
    if (comm_ == nullptr || !comm_->distributed()) return Status::success();
    if (Status status = ::gatherToRoot(catalog_, pool_, SplitOutput{comm_, split_}); !status.ok()) return status;
    // With the list empty, later calls treat no relation as split; gathered_ then makes write()
    // take the merged path, as if the caller had asked for it.
    split_.clear();  // rank 0 holds every row now
    gathered_ = true;
    return Status::success();
}

Status Database::write(OutputFile& output, const std::vector<std::string>& only, bool merged) {
    std::vector<Relation*> chosen;
    // toWrite() gives const pointers and the writers take mutable ones, hence the second lookup by
    // name. An empty chosen stands for all relations, so the names in only must exist.
    if (!only.empty())
        for (const Relation* relation : toWrite(only)) chosen.push_back(catalog_.find(relation->name()));
    if (comm_ != nullptr && comm_->distributed())
        // Once gatherToRoot() ran, only rank 0 holds the rows.
        return writeRankedOutput(ruleLines_, catalog_, cellPool_, pool_, output, chosen, SplitOutput{comm_, split_},
                                 merged || gathered_);
    writeOutput(ruleLines_, catalog_, cellPool_, pool_, output, chosen);
    return Status::success();
}

Status Database::checkTextOutput(const std::vector<std::string>& only) const {
    return ::checkTextOutput(toWrite(only), cellPool_);
}

// No names means every distinct relation. Otherwise the order of the names is kept, unknown names
// are passed over and repeats dropped: edge, path, edge gives edge, path.
std::vector<const Relation*> Database::toWrite(const std::vector<std::string>& only) const {
    std::vector<const Relation*> relations;
    if (only.empty()) {
        for (const Relation* relation : catalog_.distinctInOrder()) relations.push_back(relation);
        return relations;
    }
    for (const std::string& name : only) {
        const Relation* relation = catalog_.find(name);
        if (relation != nullptr && std::find(relations.begin(), relations.end(), relation) == relations.end())
            relations.push_back(relation);
    }
    return relations;
}

Status Database::checkDataFiles(const std::vector<std::string>& names, DataFormat format) const {
    // Needed because toWrite() takes an empty list to mean every relation, while here it means
    // none.
    if (names.empty()) return Status::success();
    for (const Relation* relation : toWrite(names)) {
        const std::string& name = relation->name();
        if (!isFileName(name))
            return Status::failure("relation " + quoted(name) +
                                   " cannot be written with -D: its name is not a file name");
        // Only TSV has its values checked; for CSV the name test is enough.
        if (format == DataFormat::Tsv)
            if (Status status = checkTsvOutput(*relation, cellPool_); !status.ok()) return status;
    }
    return Status::success();
}

// Ranks other than 0 return success without touching the disk. The empty list returns early for
// the same reason as in checkDataFiles().
Status Database::writeDataFiles(const std::string& dir, const std::vector<std::string>& names, DataFormat format) {
    // On several ranks, rank 0 holds every row by now (gatherToRoot).
    if (names.empty() || (comm_ != nullptr && comm_->rank() != 0)) return Status::success();
    for (const Relation* relation : toWrite(names)) {
        const std::string path = dataFilePath(dir, relation->name(), format);
        OutputFile file;
        if (Status status = file.open(path); !status.ok()) return status;
        // A relation that was loaded from CSV is written with the conventions of that file, others
        // with the default CsvStyle.
        const auto style = csvStyles_.find(relation->name());
        writeDataFile(*relation, format, style != csvStyles_.end() ? style->second : CsvStyle{}, cellPool_, pool_,
                      file);
        // Each file is committed before the next is opened, so a failure leaves the earlier ones
        // in place.
        if (Status status = file.commit(); !status.ok()) return status;
    }
    return Status::success();
}
