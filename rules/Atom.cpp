/*
 * Splits an atom's text into name and arguments in one left-to-right pass, telling values from
 * names as it goes, and keeps offsets into the caller's text so that the trailing-text check
 * starts where the parse stopped.
 */
#include "rules/Atom.h"

#include "rules/Expression.h"
#include "values/DataCell.h"
#include "values/Text.h"

bool isConstant(std::string_view text) {
    if (text.empty()) return true;
    if (text.front() == '\'') return true;
    // A number, the whole text: an integer or a float (in range or not,
    // which reading it tells).
    Number number;
    const char* problem = nullptr;
    return readNumber(text, number, problem) == text.size();
}

AtomParse parseAtom(std::string_view text) {
    AtomParse result;
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos) {
        result.status = Status::failure("no \"(\" after the relation name");
        result.problemAt = 0;
        return result;
    }
    Atom& atom = result.atom;
    atom.name = std::string(trimBlanks(text.substr(0, open), atom.nameOffset));
    std::size_t p = open;
    // Here p rests on the delimiter before the next argument, at first the "(", so "r()" still
    // passes once and records an empty constant at position 0.
    for (;;) {
        if (text[p] == ')') break;
        ++p;
        std::size_t from = p;
        while (from < text.size() && isBlank(text[from])) ++from;
        // In "r(a, 'x,y')" the second quote pair spans 5 to 9, so the search starts at 10 and
        // passes over the inner comma; an unclosed quote is split like plain text.
        std::size_t scan = p;
        if (from < text.size() && text[from] == '\'') {
            const std::size_t close = closingQuote(text, from);
            if (close != std::string_view::npos) scan = close + 1;
        }
        const std::size_t q = text.find_first_of(",)", scan);
        if (q == std::string_view::npos) {
            result.status = Status::failure("the argument list is not closed by \")\"");
            result.problemAt = text.size();
            return result;
        }
        std::size_t at = p;
        const std::string_view argument = trimBlanks(text.substr(p, q - p), at);
        atom.texts.emplace_back(argument);
        atom.offsets.push_back(at);
        if (isConstant(argument)) {
            // The size is read before "_" is appended, so it is this argument's own position.
            atom.constants.emplace_back(static_cast<std::uint32_t>(atom.arguments.size()), std::string(argument));
            atom.arguments.emplace_back("_");
        } else {
            atom.arguments.emplace_back(argument);
        }
        p = q;
    }
    atom.end = p + 1;
    return result;
}

// Needs an atom parsed successfully from this same text: after a failure, end is still 0 and the
// whole text would count as trailing.
void checkTrailingText(std::string_view text, const Atom& atom, std::size_t base, std::vector<Problem>& problems) {
    const std::string_view rest = text.substr(atom.end);
    if (trimBlanks(rest).empty()) return;
    std::string message =
        "the text " + quoted(rest) + " after the \")\" of " + quoted(text.substr(0, atom.end)) + " is ignored";
    if (rest.find('(') != std::string_view::npos) message += "; is a comma missing before it?";
    problems.push_back(Problem{Check::TrailingText, base + atom.end, rest.size(), std::move(message)});
}
