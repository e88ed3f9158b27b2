#include "app/InputLoader.h"

#include <map>
#include <string>
#include <string_view>

#include "app/BlockLoader.h"
#include "rules/Atom.h"
#include "values/Text.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool onlyBlanks(std::string_view line) { return trimBlanks(line).empty(); }

// Reads the relation blocks that follow the rule lines.
void readBlocks(LineReader& input, Catalog& catalog, WorkerPool& workers, CellPool& cells, Diagnostics& diagnostics,
                Insight* insight) {
    std::map<std::string, std::size_t> headerLines;
    Relation* current = nullptr;
    bool inBlock = false;
    std::vector<Problem> problems;
    // A line: empty (the end of a block), a header, or a row of the block.
    const auto take = [&](std::size_t lineNo, std::string_view line, BlockLoader& loader) {
        if (onlyBlanks(line)) {  // an empty line, which ends a block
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
        if (!header.status.ok()) {
            diagnostics.report(
                lineNo, line,
                Problem{Check::Header, header.problemAt, header.problemAt == 0 ? line.size() : std::size_t{0},
                        "header " + quoted(line) + ": " + header.status.message()});
            return;
        }
        problems.clear();
        checkTrailingText(line, header.atom, 0, problems);
        for (const Problem& p : problems) diagnostics.report(lineNo, line, p);
        const std::string& name = header.atom.name;
        Relation* known = catalog.find(name);
        if (known != nullptr && known->arity() != header.atom.arguments.size()) {
            diagnostics.report(lineNo, line,
                               Problem{Check::HeaderColumns, header.atom.nameOffset, name.size(),
                                       "relation " + quoted(name) + " has " + plural(known->arity(), "column") +
                                           " in its header at line " + std::to_string(headerLines[name]) + ", but " +
                                           plural(header.atom.arguments.size(), "column") + " here"});
            return;
        }
        if (known != nullptr) {
            current = known;
            current->setColumns(header.atom.arguments);
        } else {
            current = &catalog.createLoaded(name, header.atom.arguments);
            headerLines[name] = lineNo;
        }
        catalog.appendToOrder(*current);
        loader.startBlock(*current, input.bytesRead());
    };
    const std::size_t totalBytes = input.totalBytes();
    BlockLoader loader(workers, cells, diagnostics, insight, totalBytes);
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

}  // namespace

RuleSection loadInput(LineReader& input, Catalog& catalog, WorkerPool& workers, CellPool& cells,
                      Diagnostics& diagnostics, Insight* insight) {
    RuleSection section;
    std::string_view line;
    while (input.next(line)) {
        if (input.lineNumber() == 1 && line.starts_with(kByteOrderMark)) {
            // Editors on some systems start UTF-8 files with it; it would
            // otherwise be part of the first relation's name.
            diagnostics.report(1, line,
                               Problem{Check::ByteOrderMark, 0, kByteOrderMark.size(),
                                       "the input starts with a UTF-8 byte order mark (the bytes EF BB BF), which "
                                       "is skipped"});
            line.remove_prefix(kByteOrderMark.size());
        }
        if (onlyBlanks(line)) break;  // the empty line that ends the rules
        section.lines.emplace_back(line);
        if (!trimBlanks(line).starts_with("//"))
            section.rules.push_back(SourceRule{input.lineNumber(), std::string(line)});
    }
    readBlocks(input, catalog, workers, cells, diagnostics, insight);
    if (const Status& status = input.status(); !status.ok()) {
        if (input.errorLine() == 0)
            diagnostics.reportFile(Check::ReadError, "cannot read the input: " + status.message());
        else
            diagnostics.report(input.errorLine(), input.errorText(), Problem{Check::ReadError, 0, 0, status.message()});
    }
    return section;
}
