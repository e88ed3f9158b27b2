#include "app/Diagnostics.h"

#include <algorithm>

void Diagnostics::add(std::size_t line, std::string message, bool warning) {
    entries_.push_back(Entry{line, std::move(message), warning});
    if (!warning) ++errors_;
}

void Diagnostics::print(std::FILE* to, const std::string& fileName) const {
    std::vector<const Entry*> sorted;
    for (const Entry& e : entries_) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->line < b->line; });
    for (const Entry* e : sorted) {
        std::string text = "deduce: ";
        text += fileName;
        if (e->line != 0) {
            text.push_back(':');
            text.append(std::to_string(e->line));
        }
        text.append(e->warning ? ": warning: " : ": ");
        text.append(e->message);
        text.push_back('\n');
        std::fputs(text.c_str(), to);
    }
}
