#include "values/RowReader.h"

#include <algorithm>

#include "values/Text.h"

bool RowReader::read(std::string_view line, std::uint32_t width, CellId* cells, std::vector<Problem>& problems,
                     std::vector<std::uint8_t>* rawColumns, std::vector<std::uint32_t>* unflagged) {
    // Every field is read first; only a line without errors is interned, with
    // the pool's memory for all its values requested at once.
    bool ok = true;
    parsed_.resize(width);
    std::size_t start = 0;
    for (std::uint32_t i = 0; i < width; ++i) {
        if (start > line.size()) {
            problems.push_back(Problem{Check::ShortLine, line.size(), 0,
                                       "the line has " + plural(i, "field") + ", the header " +
                                           plural(width, "column")});
            return false;
        }
        std::size_t end = line.find(',', start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view field = line.substr(start, end - start);
        const ValueParse value = parseValueText(field);
        if (value.ok) {
            parsed_[i] = value.cell;
            if (value.dropped != 0)
                problems.push_back(Problem{Check::TruncatedNumber, start + value.dropped, field.size() - value.dropped,
                                           truncatedNumberMessage(field, value)});
        } else {
            problems.push_back(Problem{Check::Value, start, field.size(),
                                       "field " + std::to_string(i + 1) + " " + quoted(field) + ": " + value.problem +
                                           stringHint(field, "for")});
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
    if (!ok) return false;
    hashes_.resize(width);
    const auto raw = [&](std::uint32_t i) { return rawColumns != nullptr && (*rawColumns)[i]; };
    for (std::uint32_t i = 0; i < width; ++i) {
        if (parsed_[i].type == CellType::String && raw(i)) {
            (*rawColumns)[i] = 0;
            unflagged->push_back(i);
        }
        if (!raw(i)) hashes_[i] = pool_.prefetch(parsed_[i]);
    }
    for (std::uint32_t i = 0; i < width; ++i)
        cells[i] = raw(i) ? CellPool::rawOf(parsed_[i].number) : pool_.intern(parsed_[i], hashes_[i]);
    return true;
}
