// Diagnostics: the errors and warnings found in the input file and in the
// data files a run loads (CSV, TSV), collected while the files are read and
// checked, and printed together, file by file (the input first) and in line
// order within a file, the way compilers print them:
//
//   deduce: FILE:LINE:COLUMN: error: what is wrong
//       3 | the source line
//         |     ^~~~
//
// The column counts bytes from 1. A warning reads "warning:" and ends in its
// name, [-Wname]; the WarningPolicy (from -W and --quiet) decides which
// warnings are kept and whether they count as errors. Of each check at most
// kMaxPerCheck messages are kept, those earliest in the file; the others are
// counted and announced as "... and N more like this", per file. A last line
// gives the totals of all files. Input text is shown safely (see values/Text.h); the source line is
// shown as a window of about kWindow bytes around the column.
//
// Owned by the Database; not safe to share between threads.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/Status.h"
#include "values/Problem.h"

// Which warnings are shown, and whether warnings are errors.
class WarningPolicy {
public:
    // Applies one -W word, in command-line order: "error" (warnings count as
    // errors), "no-error", "none" (no warnings), "all", a warning's NAME (on)
    // or "no-NAME" (off). Fails, saying what the words are, for others.
    Status apply(std::string_view word);
    void silenceAll();  // --quiet

    bool shows(Check check) const { return !off_[static_cast<std::size_t>(check)]; }
    bool warningsAreErrors() const { return asErrors_; }

private:
    std::array<bool, kCheckCount> off_{};
    bool asErrors_ = false;
};

class Diagnostics final : public ProblemSink {
public:
    static constexpr std::size_t kMaxPerCheck = 20;
    static constexpr std::size_t kWindow = 200;

    void setPolicy(const WarningPolicy& policy) { policy_ = policy; }
    const WarningPolicy& policy() const { return policy_; }

    // Records a problem found in line `lineNo` (from 1), whose text is
    // `source`. Only a small window of the source is kept.
    void report(std::size_t lineNo, std::string_view source, const Problem& problem) override;
    // Records a problem of the whole file, shown without a line.
    void reportFile(Check check, std::string message);
    // The problems reported from now on are those of the data file `name`
    // (as shown in messages), until the next call.
    void beginFile(std::string name);
    // The problems reported from now on are the input file's again.
    void backToInput() { current_ = 0; }

    // Whether a problem of that check at that line would be kept: callers use
    // it to skip costly wording of messages that would only be counted.
    bool wanted(Check check, std::size_t lineNo) const override;

    std::size_t errorCount() const { return errors_; }
    std::size_t warningCount() const { return warnings_; }

    // Writes every kept message, file by file, in line order (ties by
    // column, then in the order found), the "... and N more like this" lines
    // and, when anything was reported, the totals. `fileName` names the input
    // file. Colour escapes only when `colour`.
    void print(std::FILE* to, const std::string& fileName, bool colour) const;

private:
    struct Entry {
        std::size_t line = 0;    // 0: the whole file
        std::size_t column = 0;  // from 1
        std::size_t order = 0;   // when found
        Check check = Check::ReadError;
        std::string message;
        std::string excerpt;    // the source window, shown safely
        std::size_t caret = 0;  // display column of the caret in the excerpt
        std::size_t width = 0;  // display columns underlined
    };
    struct Kept {
        std::vector<Entry> entries;  // at most kMaxPerCheck, the earliest
        std::size_t latest = 0;      // index of the latest of them
        std::size_t total = 0;       // all reported, kept or not
    };
    using FileKept = std::array<Kept, kCheckCount>;
    static bool earlier(const Entry& a, const Entry& b);
    void printFile(std::string& text, std::size_t file, const std::string& fileName, bool colour) const;
    void keep(Entry entry, std::string_view source, std::size_t offset, std::size_t length);
    bool counts(Check check);  // applies the policy; false for a silenced warning

    WarningPolicy policy_;
    std::vector<FileKept> files_ = std::vector<FileKept>(1);        // the input's first, then each data file's
    std::vector<std::string> names_ = std::vector<std::string>(1);  // of the data files
    std::size_t current_ = 0;
    std::size_t errors_ = 0, warnings_ = 0, found_ = 0;
};
