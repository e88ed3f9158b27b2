/*
 * Splits the text of an atom into name and arguments, and words notes on likely slips around it:
 * text left after the atom, and blanks that became part of a name. parseAtom() records positions
 * relative to the text it was given. checkTrailingText() relies on the end position it sets, so it
 * needs an atom that parsed successfully.
 */
#include "rules/Atom.h"

#include "values/Text.h"

bool isConstant(std::string_view text) {
    if (text.empty()) return true;
    if (text.front() == '\'') return true;
    std::size_t i = (text.front() == '+' || text.front() == '-') ? 1 : 0;
    // A lone sign has no digits and so is a name: "-" is not a constant, "-12" is.
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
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
    atom.name = std::string(text.substr(0, open));
    std::size_t p = open;
    for (;;) {
        // Here p is on the "(" at first and later on the separator that ended the last argument,
        // so one argument is read before a ")" can stop the loop. For "r(x,5)" p goes 1, 3, 5, and
        // end becomes 6.
        if (text[p] == ')') break;
        ++p;
        const std::size_t q = text.find_first_of(",)", p);
        // On this path the atom keeps the arguments read so far, but its end stays 0.
        if (q == std::string_view::npos) {
            result.status = Status::failure("the argument list is not closed by \")\"");
            result.problemAt = text.size();
            return result;
        }
        const std::string_view argument = text.substr(p, q - p);
        atom.texts.emplace_back(argument);
        atom.offsets.push_back(p);
        if (isConstant(argument)) {
            // The position is taken before the "_" is appended, while the size still equals this
            // argument's index.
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

void checkTrailingText(std::string_view text, const Atom& atom, std::size_t base, std::vector<Problem>& problems) {
    const std::string_view rest = text.substr(atom.end);
    if (rest.find_first_not_of(" \t") == std::string_view::npos) return;
    std::string message =
        "the text " + quoted(rest) + " after the \")\" of " + quoted(text.substr(0, atom.end)) + " is ignored";
    // A "(" in the leftover text suggests that another atom was meant to follow.
    if (rest.find('(') != std::string_view::npos) message += "; is a comma missing before it?";
    problems.push_back(Problem{Check::TrailingText, base + atom.end, rest.size(), std::move(message)});
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// What stands next to a blank, in words.
std::string neighbour(std::string_view line, std::size_t at) {
    if (at >= line.size()) return "at the end of the line";
    const char c = line[at];
    // The arrow is met at its "-" when it stands before the blank, and at its "<" when it stands
    // after, so both ends are tested.
    if (c == '-' && at > 0 && line[at - 1] == '<') return "the arrow \"<-\"";
    if (c == '<' && at + 1 < line.size() && line[at + 1] == '-') return "the arrow \"<-\"";
    if (c == ',') return "the comma";
    return quoted(line.substr(at, 1));
}

}  // namespace

std::string blankCause(std::string_view line, std::size_t offset, std::string_view name) {
    if (name.empty() || (!isBlank(name.front()) && !isBlank(name.back()))) return {};
    const std::size_t first = name.find_first_not_of(" \t");
    if (first == std::string_view::npos) return " (the name is only blanks)";
    const std::string_view trimmed = name.substr(first, name.find_last_not_of(" \t") + 1 - first);
    std::string where;
    // Offset 0 is handled apart because offset - 1 would wrap around. In "r(a, b)" the name " b"
    // starts at 4, and the character at 3 gives "after the comma".
    if (isBlank(name.front())) {
        where = offset == 0 ? "at the start of the line" : "after " + neighbour(line, offset - 1);
    }
    if (isBlank(name.back())) {
        // The end is the position just past the name, so it is the character that follows the
        // trailing blank.
        const std::size_t end = offset + name.size();
        const std::string before = end >= line.size() ? "at the end of the line" : "before " + neighbour(line, end);
        where += where.empty() ? before : " and " + before;
    }
    return " (the blank " + where + " is part of the name, since nothing is trimmed: write " + quoted(trimmed) +
           " without it)";
}
