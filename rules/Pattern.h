// Pattern: a regular expression of the match() predicate, compiled once
// (RE2: matching takes time linear in the text, so no pattern can make a run
// hang), tested against whole strings.
//
// A Pattern owns its compiled form; no copying. A compiled Pattern is only
// read, and may be matched from several threads at once. patternOf() keeps
// a few compiled patterns per thread, for patterns that evaluation computes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

class Pattern {
public:
    // Compiles `text`; on failure returns null and sets `error` to what is
    // wrong ("missing ): (a").
    static std::unique_ptr<const Pattern> compile(std::string_view text, std::string& error);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Whether the whole of `text` matches.
    bool matchesWhole(std::string_view text) const;

private:
    explicit Pattern(std::unique_ptr<re2::RE2> compiled);
    std::unique_ptr<re2::RE2> compiled_;
};

// The compiled pattern of `text`, from the calling thread's few most recent
// ones when it is among them; null when `text` is no valid pattern. Valid
// until the thread's next call.
const Pattern* patternOf(std::string_view text);
