// Diagnostics: the problems found in one input file, collected so that all of
// them can be reported together, in line order, as "deduce: FILE:LINE: what".
// Warnings are reported the same way, marked "warning:", and do not fail a run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class Diagnostics {
public:
    void error(std::size_t line, std::string message) { add(line, std::move(message), false); }
    void warning(std::size_t line, std::string message) { add(line, std::move(message), true); }

    std::size_t errorCount() const { return errors_; }
    bool empty() const { return entries_.empty(); }

    // Writes every entry, in line order (ties in the order they were found).
    // Line 0 means the whole file: "deduce: FILE: what".
    void print(std::FILE* to, const std::string& fileName) const;

private:
    struct Entry {
        std::size_t line;
        std::string message;
        bool warning;
    };
    void add(std::size_t line, std::string message, bool warning);

    std::vector<Entry> entries_;
    std::size_t errors_ = 0;
};
