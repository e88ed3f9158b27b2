#include "app/Database.h"

#include <algorithm>
#include <iterator>

#include "app/BlockLoader.h"
#include "app/Insight.h"
#include "base/OrderedChunks.h"
#include "relational/TupleSort.h"
#include "rules/Atom.h"
#include "rules/Evaluator.h"
#include "rules/RulePlan.h"
#include "values/Text.h"

Relation& Database::createRelation(const std::string& name, const std::vector<std::string>& columns) {
    auto& slot = relations_[name];
    slot = std::make_unique<Relation>(name, columns);
    return *slot;
}

bool Database::load(LineReader& input) {
    if (insight_ != nullptr) insight_->phase(Phase::Reading);
    std::string_view line;
    while (input.next(line)) {
        if (line.empty()) break;
        rules_.emplace_back(line);
        ruleLines_.push_back(input.lineNumber());
    }
    readBlocks(input);
    if (input.failed()) {
        if (input.errorLine() == 0)
            diagnostics_.reportFile(Check::ReadError, "cannot read the input: " + input.error());
        else
            diagnostics_.report(input.errorLine(), input.errorText(), Problem{Check::ReadError, 0, 0, input.error()});
        return false;
    }
    if (insight_ != nullptr) insight_->phase(Phase::Checking);
    checkRules();
    return diagnostics_.errorCount() == 0;
}

void Database::readBlocks(LineReader& input) {
    std::map<std::string, std::size_t> headerLines;
    Relation* current = nullptr;
    bool inBlock = false;
    std::vector<Problem> problems;
    // A line: empty (the end of a block), a header, or a row of the block.
    const auto take = [&](std::size_t lineNo, std::string_view line, BlockLoader& loader) {
        if (line.empty()) {
            inBlock = false;
            return;
        }
        if (inBlock) {
            if (current != nullptr) loader.addLine(lineNo, line, input.bytesRead());  // else a rejected header's
            return;
        }
        inBlock = true;
        current = nullptr;
        const AtomParse header = parseAtom(line);
        if (!header.ok) {
            diagnostics_.report(lineNo, line,
                                Problem{Check::Header, header.problemAt,
                                        header.problemAt == 0 ? line.size() : std::size_t{0},
                                        "header " + quoted(line) + ": " + header.problem});
            return;
        }
        problems.clear();
        checkTrailingText(line, header.atom, 0, problems);
        for (const Problem& p : problems) diagnostics_.report(lineNo, line, p);
        const std::string& name = header.atom.name;
        auto it = relations_.find(name);
        if (it != relations_.end() && it->second->arity() != header.atom.arguments.size()) {
            diagnostics_.report(lineNo, line,
                                Problem{Check::HeaderColumns, 0, name.size(),
                                        "relation " + quoted(name) + " has " + plural(it->second->arity(), "column") +
                                            " in its header at line " + std::to_string(headerLines[name]) + ", but " +
                                            plural(header.atom.arguments.size(), "column") + " here"});
            return;
        }
        relationOrder_.push_back(name);
        if (it != relations_.end()) {
            current = it->second.get();
            current->setColumns(header.atom.arguments);
        } else {
            current = &createRelation(name, header.atom.arguments);
            current->rawColumns().assign(current->arity(), 1);
            loadedRelations_.push_back(current);
            headerLines[name] = lineNo;
        }
        loader.startBlock(*current, input.bytesRead());
    };
    const std::size_t totalBytes = input.totalBytes();
    BlockLoader loader(pool_, cellPool_, diagnostics_, insight_, totalBytes);
    loader.run([&] {
        std::string_view line;
        while (input.next(line)) {
            take(input.lineNumber(), line, loader);
            // Input of unknown size (a pipe, a terminal) may make the next
            // line wait: what is read so far is loaded meanwhile.
            if (totalBytes == 0 && input.buffered() == 0) loader.flush();
        }
    });
}

namespace {

// The edit distance between two texts, where swapping two neighbours counts
// as one edit (optimal string alignment).
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// The known name closest to `name`, at most two edits away and fewer edits
// than the name is long; empty when there is none. Ties go to the first in
// the names' order.
template <typename Map>
std::string closestName(const std::string& name, const Map& known) {
    if (name.size() > kQuoteLimit) return {};
    // A name with blanks around it is most likely the name without them.
    const std::size_t first = name.find_first_not_of(' ');
    if (first != std::string::npos) {
        const std::string trimmed = name.substr(first, name.find_last_not_of(' ') + 1 - first);
        if (trimmed != name && known.count(trimmed)) return trimmed;
    }
    std::string best;
    std::size_t bestDistance = 3;
    for (const auto& [candidate, info] : known) {
        const std::size_t gap = candidate.size() > name.size() ? candidate.size() - name.size()
                                                               : name.size() - candidate.size();
        if (gap >= bestDistance) continue;
        const std::size_t d = editDistance(name, candidate);
        if (d < bestDistance && d < name.size()) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}

}  // namespace

void Database::checkRules() {
    struct Known {
        std::size_t columns;
        std::string origin;
    };
    std::map<std::string, Known> known;
    for (Relation* r : loadedRelations_) known[r->name()] = Known{r->arity(), "its header"};

    parsedRules_.clear();
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const std::size_t lineNo = ruleLines_[i];
        RuleParse parsed = parseRule(rules_[i], cellPool_);
        for (const Problem& p : parsed.problems) diagnostics_.report(lineNo, rules_[i], p);
        parsed.rule.line = lineNo;
        if (parsed.headOk) {
            const Rule& rule = parsed.rule;
            auto it = known.find(rule.headName);
            if (it == known.end()) {
                known[rule.headName] = Known{rule.head.size(), "the head at line " + std::to_string(lineNo)};
                relationOrder_.push_back(rule.headName);
                derivedRelations_.push_back(&createRelation(rule.headName, rule.headColumns));
            } else if (it->second.columns != rule.head.size()) {
                diagnostics_.report(lineNo, rules_[i],
                                    Problem{Check::ArgumentCount, 0, rule.headLength,
                                            "head of relation " + quoted(rule.headName) + " has " +
                                                plural(rule.head.size(), "argument") + ", but the relation has " +
                                                plural(it->second.columns, "column") + " (from " +
                                                it->second.origin + ")"});
            }
        }
        parsedRules_.push_back(std::move(parsed.rule));
    }

    // Body atoms, once every head is known.
    for (std::size_t i = 0; i < parsedRules_.size(); ++i) {
        const Rule& rule = parsedRules_[i];
        for (const BodyAtom& atom : rule.atoms) {
            auto it = known.find(atom.name);
            if (it == known.end()) {
                std::string message = "body atom " + quoted(atom.text) + " names relation " + quoted(atom.name) +
                                      ", which no block loads and no rule derives, so it matches nothing";
                const bool blank = !atom.name.empty() && (atom.name.front() == ' ' || atom.name.back() == ' ');
                // A name written as a construct the language lacks (!q, S=sum) is no typo.
                const std::string statement = unsupportedConstruct(atom.text);
                // Looking for a suggestion costs a pass over every name: only for messages shown.
                const std::string suggestion = statement.empty() && diagnostics_.wanted(Check::UnknownRelation, rule.line)
                                                   ? closestName(atom.name, known)
                                                   : "";
                if (!suggestion.empty()) message += "; did you mean " + quoted(suggestion) + "?";
                if (blank) message += " (the name includes a blank; blanks are part of names)";
                if (!statement.empty()) message += "; " + statement;
                diagnostics_.report(rule.line, rules_[i],
                                    Problem{Check::UnknownRelation, atom.offset, atom.name.size(), std::move(message)});
            } else if (atom.args.size() > it->second.columns) {
                diagnostics_.report(rule.line, rules_[i],
                                    Problem{Check::ArgumentCount, atom.offset, atom.text.size(),
                                            "body atom " + quoted(atom.text) + " has " +
                                                plural(atom.args.size(), "argument") + ", but relation " +
                                                quoted(atom.name) + " has " + plural(it->second.columns, "column") +
                                                " (from " + it->second.origin + ")"});
            }
        }
    }
}

std::vector<std::uint32_t> Database::distinctRawNumbers() {
    // Columns are gathered into a batch that is sorted (by radix), freed of
    // repeats and merged into the distinct numbers whenever it is as large as
    // they are: a few large columns cost about one sort each, and a million
    // small relations cost no more than one large one.
    std::vector<std::uint32_t> distinct, batch, merged;
    auto mergeBatch = [&] {
        if (batch.empty()) return;
        batch.resize(sortUniqueRows(pool_, batch.data(), batch.size(), 1, batch.size() * sizeof(std::uint32_t)));
        merged.clear();
        merged.reserve(distinct.size() + batch.size());
        std::set_union(distinct.begin(), distinct.end(), batch.begin(), batch.end(), std::back_inserter(merged));
        distinct.swap(merged);
        batch.clear();
    };
    for (const Relation* relation : loadedRelations_)
        for (std::uint32_t c = 0; c < relation->arity(); ++c) {
            if (!relation->rawColumnsView()[c]) continue;
            relation->appendRawColumn(c, batch, pool_);
            if (batch.size() >= std::max<std::size_t>(distinct.size(), std::size_t{1} << 16)) mergeBatch();
        }
    mergeBatch();
    std::vector<std::uint32_t>().swap(batch);
    std::vector<std::uint32_t>().swap(merged);
    return distinct;
}

void Database::evaluate() {
    // From here on no value is added: free the tables that find values, and
    // put ids in value order so that id comparisons are value comparisons and
    // sorting ids sorts values.
    if (insight_ != nullptr) insight_->phase(Phase::Sorting);
    const std::size_t freed = cellPool_.closeLookups();
    {
        // Numbers that columns hold raw get their ids from the sorted list
        // of the distinct ones.
        std::vector<std::uint32_t> raw = distinctRawNumbers();
        const std::vector<CellId> map = cellPool_.orderByValue(std::move(raw), &pool_);
        for (auto& [name, relation] : relations_) relation->remapCells(map, cellPool_, pool_);
        for (Rule& rule : parsedRules_) rule.remapCells(map);
    }
    for (Relation* r : loadedRelations_) r->sortUnique(pool_, freed);

    if (insight_ != nullptr) insight_->phase(Phase::Evaluating);
    std::vector<RulePlan> plans;
    std::unique_ptr<Evaluator> evaluator;
    if (!parsedRules_.empty()) {
        for (const Rule& rule : parsedRules_)
            plans.push_back(compileRule(rule, cellPool_, [&](const std::string& name) -> Relation* {
                auto it = relations_.find(name);
                return it == relations_.end() ? nullptr : it->second.get();
            }));
        // Explanations need every derived relation's rows numbered in the
        // order they were added.
        const bool logAll = insight_ != nullptr && insight_->explaining();
        evaluator = std::make_unique<Evaluator>(plans, static_cast<CellId>(cellPool_.size()), pool_, logAll);
    }
    if (insight_ != nullptr) {
        std::vector<Relation*> inOrder;
        for (const std::string& name : relationOrder_) {
            Relation* r = relations_.at(name).get();
            if (std::find(inOrder.begin(), inOrder.end(), r) == inOrder.end()) inOrder.push_back(r);
        }
        insight_->evaluating(parsedRules_, rules_, plans, evaluator.get(), inOrder);
    }
    if (evaluator) evaluator->run();
    if (insight_ != nullptr) {
        insight_->evaluated(cellPool_);
        insight_->phase(Phase::Sorting);
    }
    for (auto& [name, relation] : relations_) relation->finish(pool_);
}

namespace {

// A place in the output of the relations: in relation `at` of the list, its
// header (Header), row `row` of run `run` (Rows), or the blank line that
// closes it (Close).
struct Place {
    enum Part : std::uint8_t { Header, Rows, Close };
    std::size_t at = 0;
    Part part = Header;
    std::size_t run = 0;
    std::size_t row = 0;
};

// Moves `place` on over about `budget` cells of output (a header and a row
// count one cell a column, a blank line one), appending the text it passes
// over to `out` unless that is null. The same budget from the same place
// always ends at the same place, so a chunk of output is named by where it
// starts.
void walk(const std::vector<const Relation*>& relations, Place& place, std::size_t budget, std::string* out,
          const CellPool& pool) {
    while (budget > 0 && place.at < relations.size()) {
        const Relation& relation = *relations[place.at];
        const std::uint32_t arity = relation.arity();
        const std::size_t rowCells = std::max<std::uint32_t>(arity, 1);
        switch (place.part) {
            case Place::Header:
                if (out != nullptr) {
                    *out += relation.name();
                    *out += '(';
                    for (std::size_t c = 0; c < relation.columns().size(); ++c) {
                        if (c != 0) *out += ',';
                        *out += relation.columns()[c];
                    }
                    *out += ")\n";
                }
                budget -= std::min(budget, rowCells);
                place.part = Place::Rows;
                place.run = 0;
                place.row = 0;
                break;
            case Place::Rows: {
                if (place.run == relation.runCount()) {
                    place.part = Place::Close;
                    break;
                }
                const std::size_t rows = relation.runRows(place.run);
                const std::size_t take = std::min(rows - place.row, std::max<std::size_t>(budget / rowCells, 1));
                if (out != nullptr) {
                    const CellId* row = relation.runData(place.run) + place.row * arity;
                    for (std::size_t i = 0; i < take; ++i, row += arity) {
                        appendRow(*out, Row{row, arity}, pool);
                        *out += '\n';
                    }
                }
                budget -= std::min(budget, take * rowCells);
                place.row += take;
                if (place.row == rows) {
                    ++place.run;
                    place.row = 0;
                }
                break;
            }
            case Place::Close:
                if (out != nullptr) *out += '\n';
                --budget;
                ++place.at;
                place.part = Place::Header;
                break;
        }
    }
}

// Cells of output a chunk holds: about 100 KiB of text for rows of two
// numbers of six digits.
constexpr std::size_t kChunkCells = 1 << 14;
// Chunks formatted or waiting to be written, per worker.
constexpr std::size_t kChunksPerWorker = 8;

}  // namespace

void Database::write(OutputFile& output) {
    std::string text;
    for (const std::string& rule : rules_) {
        text += rule;
        text += '\n';
    }
    text += '\n';
    output.write(text);

    std::vector<const Relation*> inOrder;
    inOrder.reserve(relationOrder_.size());
    for (const std::string& name : relationOrder_) inOrder.push_back(relations_.at(name).get());
    Place next;
    formatInOrder<Place>(
        pool_, kChunksPerWorker,
        [&](Place& chunk) {
            if (next.at == inOrder.size()) return false;
            chunk = next;
            walk(inOrder, next, kChunkCells, nullptr, cellPool_);
            return true;
        },
        [&](const Place& chunk, std::string& out) {
            Place place = chunk;
            walk(inOrder, place, kChunkCells, &out, cellPool_);
        },
        [&](const std::string& out) { output.write(out); });
}
