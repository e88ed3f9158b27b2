#include "values/RowReader.h"

#include <algorithm>

#include "values/Text.h"

bool RowReader::parseFields(std::string_view line, std::uint32_t width, std::vector<Problem>& problems) {
    bool ok = true;
    parsed_.resize(width);
    std::size_t start = 0;
    for (std::uint32_t i = 0; i < width; ++i) {
        if (start > line.size()) {
            problems.push_back(
                Problem{Check::ShortLine, line.size(), 0,
                        "the line has " + plural(i, "field") + ", the header " + plural(width, "column")});
            return false;
        }
        std::size_t end = line.find(',', start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view field = line.substr(start, end - start);
        const ValueParse value = parseValueText(field);
        if (value.status.ok()) {
            parsed_[i] = value.cell;
            if (value.dropped != 0)
                problems.push_back(Problem{Check::TruncatedNumber, start + value.dropped, field.size() - value.dropped,
                                           truncatedNumberMessage(field, value)});
        } else {
            std::string message =
                "field " + std::to_string(i + 1) + " " + quoted(field) + ": " + value.status.message();
            if (field.starts_with('\'') && end < line.size() && line.find('\'', end) != std::string_view::npos)
                message += " (a comma ends a field even between quotes)";
            problems.push_back(Problem{Check::Value, start, field.size(), message + stringHint(field, "for")});
            ok = false;
        }
        start = end + 1;
    }
    if (start <= line.size()) {
        // The last field read ended at a comma: the rest is ignored.
        const std::size_t fields = width + 1 + std::count(line.begin() + start, line.end(), ',');
        std::string message = "the line has " + plural(fields, "field") + ", the header " + plural(width, "column") +
                              "; the rest of the line is ignored";
        if (line.find('\'') < start && line.find('\'', start) != std::string_view::npos)
            message += " (a comma ends a field even between quotes)";
        problems.push_back(Problem{Check::ExtraFields, start - 1, line.size() - (start - 1), std::move(message)});
    }
    return ok;
}

void RowReader::read(std::string_view text, std::uint32_t width, const std::vector<std::uint8_t>& raw, Rows& out) {
    readAs<false>(text, width, raw, out);
}

void RowReader::readShared(std::string_view text, std::uint32_t width, const std::vector<std::uint8_t>& raw,
                           Rows& out) {
    readAs<true>(text, width, raw, out);
}

template <bool Shared>
void RowReader::readAs(std::string_view text, std::uint32_t width, const std::vector<std::uint8_t>& raw, Rows& out) {
    // Enough values per call that a shard of the pool gets a hundred or so
    // of them, few enough that they stay in the cache.
    constexpr std::size_t kRequestsPerCall = 8192;
    out.cells.clear();
    out.count = 0;
    out.lines = 0;
    out.problems.clear();
    out.strings.resize(width);
    for (auto& rows : out.strings) rows.clear();
    requests_.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        lineProblems_.clear();
        const bool ok = parseFields(line, width, lineProblems_);
        for (Problem& p : lineProblems_)
            out.problems.push_back(Rows::LineProblem{out.lines, start, line.size(), std::move(p)});
        ++out.lines;
        start = end + 1;
        if (!ok) continue;
        const std::size_t first = out.cells.size();
        out.cells.resize(first + width);
        for (std::uint32_t i = 0; i < width; ++i) {
            const DataCell& cell = parsed_[i];
            if (raw[i]) {
                if (cell.type == CellType::Number) {
                    out.cells[first + i] = CellPool::rawOf(cell.number);
                    continue;
                }
                out.strings[i].push_back(static_cast<std::uint32_t>(out.count));
            }
            const auto slot = static_cast<std::uint32_t>(first + i);
            requests_.push_back(CellPool::Request{cell, CellPool::hashOf(cell), slot});
        }
        ++out.count;
        if (requests_.size() >= kRequestsPerCall) {
            intern<Shared>(out);
            requests_.clear();
        }
    }
    intern<Shared>(out);
}
