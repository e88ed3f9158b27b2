// Problem: one thing wrong or suspect in one line of input, as a reader or
// parser finds it: which check found it, where in the line, and what to say.
// The line number and the file are added by whoever owns the line (the
// Database's Diagnostics), which also decides how a problem is shown.
//
// Checks come in two sorts. An error means the input cannot be used as
// written. A warning means the input is accepted with a defined meaning that
// is very likely not the one intended; every warning has a short stable name,
// shown as [-Wname] and accepted by the -W option.
//
// Plain data and constant tables; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class Check : std::uint8_t {
    // Errors.
    ReadError,      // the input could not be read (whole file)
    Header,         // a relation header that is not an atom
    HeaderColumns,  // a header whose column count differs from an earlier one
    ShortLine,      // a data line with fewer fields than columns
    FieldCount,     // a row of a data file with more or fewer fields than columns
    Quoting,        // a CSV field whose double quotes are not closed, or are followed by text
    DataFile,       // a data file that cannot be used as named (missing, ambiguous, wrong column count)
    Value,          // a data field that is not a value
    RuleSyntax,     // no arrow, empty items, atoms that are not closed
    Operator,       // a comparison operator that does not exist
    Comparison,     // a comparison with a side that is no term
    Expression,     // an arithmetic expression that cannot be read
    Aggregate,      // an aggregate that is not written as one
    NegationCycle,  // a relation that depends on itself through negation or an aggregate
    Constant,       // an atom argument that looks like a constant but is none
    Unbound,        // a variable that the body does not bind
    LoneEquality,   // an equality whose variable is used nowhere else
    ArgumentCount,  // an atom whose argument count does not fit its relation
    // Warnings.
    Arrow,            // an arrow whose second character is not "-"
    TrailingText,     // text after the ")" of an atom, which is ignored
    TruncatedNumber,  // a number text whose trailing characters are ignored
    ExtraFields,      // a data line with more fields than columns
    UnknownRelation,  // a body atom naming a relation nothing loads or derives
    CrossProduct,     // a body whose atoms fall apart into groups sharing no variable
    Singleton,        // a variable that occurs once in its rule, so it matches anything
    ShortAtom,        // a body atom with fewer arguments than its relation has columns
    DoubleQuoted,     // a double-quoted argument, which is a variable, not a string
    ByteOrderMark,    // a UTF-8 byte order mark at the start of the input, skipped
    HeaderRow,        // a CSV file's first row that may be a header row or data, read as data
    Arithmetic,       // derivations dropped because their arithmetic failed
};

inline constexpr std::size_t kCheckCount = static_cast<std::size_t>(Check::Arithmetic) + 1;
inline constexpr Check kFirstWarning = Check::Arrow;

inline bool isWarning(Check check) { return check >= kFirstWarning; }

// The stable name of a warning ("truncated-number"); empty for an error.
inline std::string_view warningName(Check check) {
    constexpr std::array<std::string_view, kCheckCount - static_cast<std::size_t>(kFirstWarning)> names = {
        "arrow",         "trailing-text",      "truncated-number", "extra-fields",  "unknown-relation",
        "cross-product", "singleton-variable", "short-atom",       "double-quoted", "byte-order-mark",
        "header-row",    "arithmetic"};
    if (!isWarning(check)) return {};
    return names[static_cast<std::size_t>(check) - static_cast<std::size_t>(kFirstWarning)];
}

struct Problem {
    Check check = Check::RuleSyntax;
    std::size_t offset = 0;  // first byte of the offending text in the line
    std::size_t length = 0;  // its length in bytes; 0 points between two bytes
    std::string message;     // what is wrong, and what to write instead where that is clear
};

// Where the problems of whole lines go: whoever owns the input's lines (the
// run's Diagnostics) takes them with their line numbers. Checks that find
// problems talk to this, not to how they are shown.
class ProblemSink {
public:
    virtual ~ProblemSink() = default;
    // A problem found in line `lineNo` (from 1), whose text is `source`.
    virtual void report(std::size_t lineNo, std::string_view source, const Problem& problem) = 0;
    // Whether a problem of that check at that line would be kept: callers use
    // it to skip costly wording of messages that would only be counted.
    virtual bool wanted(Check check, std::size_t lineNo) const = 0;
};

inline bool anyError(const std::vector<Problem>& problems) {
    for (const Problem& p : problems)
        if (!isWarning(p.check)) return true;
    return false;
}
