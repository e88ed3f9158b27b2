/*
 * Collects problems per file and per check, and prints them sorted by position with an excerpt of
 * the source line. A report first passes the warning policy, which may drop it or count it as an
 * error, and then goes to keep(), which holds a bounded number of entries per check and counts the
 * rest. Excerpts are built when a problem is kept, so printing needs no source text. The policy
 * should be set before the first report, because counting happens at once.
 */
#include "app/Diagnostics.h"

#include <algorithm>

#include "values/Text.h"

// Applies one -W word on top of those before it, so a later word overrides an earlier one: "none"
// followed by a check's name leaves just that warning on.
Status WarningPolicy::apply(std::string_view word) {
    const auto setAll = [&](bool off) {
        // Starts at kFirstWarning, so checks that are errors cannot be turned off.
        for (std::size_t c = static_cast<std::size_t>(kFirstWarning); c < kCheckCount; ++c) off_[c] = off;
    };
    // Tested before the "no-" prefix is cut off, or "no-error" would be looked up as a check named
    // "error". It changes how warnings count, not which are shown.
    if (word == "error" || word == "no-error") {
        asErrors_ = word == "error";
        return Status::success();
    }
    if (word == "none" || word == "all") {
        setAll(word == "none");
        return Status::success();
    }
    const bool off = word.starts_with("no-");
    const std::string_view name = off ? word.substr(3) : word;
    for (std::size_t c = static_cast<std::size_t>(kFirstWarning); c < kCheckCount; ++c)
        if (warningName(static_cast<Check>(c)) == name) {
            off_[c] = off;
            return Status::success();
        }
    std::string message =
        "unknown warning '" + std::string(word) + "' for -W (use error, none, all, NAME or no-NAME; NAME is";
    for (std::size_t c = static_cast<std::size_t>(kFirstWarning); c < kCheckCount; ++c) {
        // Joins the names as a sentence does: three names a, b and c read "a, b or c".
        message += c == static_cast<std::size_t>(kFirstWarning) ? " " : c + 1 == kCheckCount ? " or " : ", ";
        message.append(warningName(static_cast<Check>(c)));
    }
    message += ")";
    return Status::failure(std::move(message));
}

void WarningPolicy::silenceAll() {
    for (std::size_t c = static_cast<std::size_t>(kFirstWarning); c < kCheckCount; ++c) off_[c] = true;
}

// False means the policy hides the warning, and the caller must then keep nothing. A hidden
// warning is not counted even when warnings are errors, so hiding wins over "error".
bool Diagnostics::counts(Check check) {
    if (isWarning(check) && !policy_.shows(check)) return false;
    if (isWarning(check) && !policy_.warningsAreErrors())
        ++warnings_;
    else
        ++errors_;
    return true;
}

// Line, then column, then order of discovery. The last breaks ties, so the sorted output is the
// same each time for the same sequence of reports.
bool Diagnostics::earlier(const Entry& a, const Entry& b) {
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    return a.order < b.order;
}

bool Diagnostics::wanted(Check check, std::size_t lineNo) const {
    if (isWarning(check) && !policy_.shows(check)) return false;
    const Kept& k = files_[current_][static_cast<std::size_t>(check)];
    // The latest entry is looked at only once the list is full, so the index is never used on an
    // empty list.
    return k.entries.size() < kMaxPerCheck || lineNo < k.entries[k.latest].line;
}

void Diagnostics::report(std::size_t lineNo, std::string_view source, const Problem& problem) {
    if (!counts(problem.check)) return;
    Entry entry;
    entry.line = lineNo;
    // Columns count from 1, and an offset past the end is held to just after the line: in a
    // 10-byte line, offset 4 gives column 5 and offset 50 gives column 11.
    entry.column = std::min(problem.offset, source.size()) + 1;
    entry.check = problem.check;
    entry.message = problem.message;
    keep(std::move(entry), source, problem.offset, problem.length);
}

// Later reports go to this file until the next call. names_ and files_ grow together because
// print() reads both at one index, except for the first file, whose name its caller supplies.
void Diagnostics::beginFile(std::string name) {
    files_.emplace_back();
    names_.push_back(std::move(name));
    current_ = files_.size() - 1;
}

void Diagnostics::reportFile(Check check, std::string message) {
    if (!counts(check)) return;
    Entry entry;
    entry.check = check;
    entry.message = std::move(message);
    keep(std::move(entry), {}, 0, 0);
}

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void Diagnostics::keep(Entry entry, std::string_view source, std::size_t offset, std::size_t length) {
    Kept& k = files_[current_][static_cast<std::size_t>(entry.check)];
    // Counted before the entry may be dropped, so that printFile() can tell how many were left
    // out.
    ++k.total;
    entry.order = found_++;
    if (k.entries.size() == kMaxPerCheck && !earlier(entry, k.entries[k.latest])) return;

    if (entry.line != 0) {
        // A window of the source around the offending text, cut at character
        // starts, with "..." where the line goes on.
        offset = std::min(offset, source.size());
        length = std::min(length, source.size() - offset);
        std::size_t from = 0, to = source.size();
        if (source.size() > kWindow) {
            from = offset > kWindow / 2 ? offset - kWindow / 2 : 0;
            to = std::min(source.size(), from + kWindow);
            // Near the end of the line the window slides back to stay full. Were kWindow 100,
            // offset 280 of a 300-byte line would first give 230 to 300, then 200 to 300.
            if (to - from < kWindow) from = to - kWindow;
            while (from > 0 && isContinuation(source[from])) --from;
            to = from + cutPoint(source.substr(from), to - from);
            // Shortening to a character start must not put the end before offset; the unsigned
            // subtraction for the underlined part below would wrap around.
            to = std::max(to, offset);
        }
        const std::size_t underlineEnd = std::min(offset + length, to);
        if (from > 0) {
            entry.excerpt = "...";
            entry.caret = 3;
        }
        // The caret is moved by what appendShown() returns for the text before it, not by the byte
        // count, and starts at 3 when the excerpt opens with dots.
        entry.caret += appendShown(entry.excerpt, source.substr(from, offset - from));
        entry.width = appendShown(entry.excerpt, source.substr(offset, underlineEnd - offset));
        appendShown(entry.excerpt, source.substr(underlineEnd, to - underlineEnd));
        if (to < source.size()) entry.excerpt += "...";
    }

    if (k.entries.size() < kMaxPerCheck) {
        k.entries.push_back(std::move(entry));
    } else {
        k.entries[k.latest] = std::move(entry);
    }
    // A new or replaced entry can change which one is latest, so the index is found again by a
    // scan of the short list.
    for (std::size_t i = 0; i < k.entries.size(); ++i)
        if (earlier(k.entries[k.latest], k.entries[i])) k.latest = i;
}

void Diagnostics::print(std::FILE* to, const std::string& fileName, bool colour) const {
    std::string text;
    for (std::size_t file = 0; file < files_.size(); ++file)
        printFile(text, file, file == 0 ? fileName : names_[file], colour);
    // A run without counted problems gets no summary line, and so prints nothing.
    if (errors_ + warnings_ != 0)
        text += "deduce: " + plural(errors_, "error") + ", " + plural(warnings_, "warning") + "\n";
    std::fwrite(text.data(), 1, text.size(), to);
}

void Diagnostics::printFile(std::string& text, std::size_t file, const std::string& fileName, bool colour) const {
    const auto paint = [&](std::string& out, const char* style, std::string_view text) {
        if (colour) out += style;
        out.append(text);
        if (colour) out += "\033[0m";
    };
    const FileKept& kept = files_[file];
    std::vector<const Entry*> sorted;
    for (const Kept& k : kept)
        for (const Entry& e : k.entries) sorted.push_back(&e);
    // Merges the checks' separate lists into one sequence by position. The pointers stay good
    // because nothing is added while printing.
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return earlier(*a, *b); });

    for (const Entry* e : sorted) {
        const bool warning = isWarning(e->check) && !policy_.warningsAreErrors();
        std::string locus = fileName + ":";
        if (e->line != 0) locus += std::to_string(e->line) + ":" + std::to_string(e->column) + ":";
        text += "deduce: ";
        paint(text, "\033[1m", locus);
        text += ' ';
        paint(text, warning ? "\033[1;35m" : "\033[1;31m", warning ? "warning:" : "error:");
        text += ' ';
        text += e->message;
        if (isWarning(e->check)) {
            text += ' ';
            paint(text, warning ? "\033[1;35m" : "\033[1;31m", "[-W" + std::string(warningName(e->check)) + "]");
        }
        text += '\n';
        if (e->line != 0) {
            const std::string number = std::to_string(e->line);
            const std::size_t width = std::max<std::size_t>(4, number.size());
            text += ' ';
            text.append(width - number.size(), ' ');
            text += number + " | " + e->excerpt + "\n ";
            text.append(width, ' ');
            text += " | ";
            text.append(e->caret, ' ');
            std::string marker = "^";
            // The caret covers the first position and tildes the rest: width 5 gives "^~~~~",
            // while widths 0 and 1 give a lone caret.
            if (e->width > 1) marker.append(e->width - 1, '~');
            paint(text, "\033[1;32m", marker);
            text += '\n';
        }
        const Kept& k = kept[static_cast<std::size_t>(e->check)];
        // Placed after the last kept entry of its check: with 25 found and 20 kept, it says 5
        // more.
        if (e == &k.entries[k.latest] && k.total > k.entries.size())
            text += "deduce: ... and " + grouped(k.total - k.entries.size()) + " more like this\n";
    }
}
