#include "values/RowReader.h"

bool RowReader::read(std::string_view line, std::uint32_t width, CellId* cells,
                     std::vector<std::string>& problems) {
    // Every field is read first; only a line without problems is interned,
    // with the pool's memory for all its values requested at once.
    bool ok = true;
    parsed_.resize(width);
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
        const ValueParse value = parseValueText(field);
        if (value.ok) {
            parsed_[i] = value.cell;
        } else {
            problems.push_back("field " + std::to_string(i + 1) + " \"" + std::string(field) + "\": " + value.problem);
            ok = false;
        }
        start = end + 1;
    }
    if (!ok) return false;
    hashes_.resize(width);
    for (std::uint32_t i = 0; i < width; ++i) hashes_[i] = pool_.prefetch(parsed_[i]);
    for (std::uint32_t i = 0; i < width; ++i) cells[i] = pool_.intern(parsed_[i], hashes_[i]);
    return true;
}
