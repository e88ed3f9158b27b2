#include "values/RowReader.h"

bool RowReader::read(std::string_view line, std::uint32_t width, CellId* cells,
                     std::vector<std::string>& problems) {
    bool ok = true;
    std::size_t start = 0;
    for (std::uint32_t i = 0; i < width; ++i) {
        if (start > line.size()) {
            problems.push_back("the line has " + std::to_string(i) + " field" + (i == 1 ? "" : "s") + ", the header " +
                               std::to_string(width) + " column" + (width == 1 ? "" : "s"));
            return false;
        }
        std::size_t end = line.find(',', start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view field = line.substr(start, end - start);
        const ValueParse parsed = parseValueText(field);
        if (parsed.ok) {
            cells[i] = pool_.intern(parsed.cell);
        } else {
            problems.push_back("field " + std::to_string(i + 1) + " \"" + std::string(field) + "\": " + parsed.problem);
            ok = false;
        }
        start = end + 1;
    }
    return ok;
}
