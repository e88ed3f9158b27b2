// Atom: the parsed form of a relation name followed by a parenthesised,
// comma-separated argument list, as used by relation headers, rule heads and
// rule body atoms. parseAtom() drops the blanks around the name and around
// each argument (a blank inside a name stays part of it, and a quoted string
// keeps every byte); isConstant() tells which argument texts are values
// rather than names. Pure functions on the caller's text; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Status.h"
#include "values/Problem.h"

struct Atom {
    std::string name;                                              // the text before the first "(", blanks aside
    std::size_t nameOffset = 0;                                    // where the name starts in the parsed text
    std::vector<std::string> arguments;                            // every argument; a constant stands as "_"
    std::vector<std::pair<std::uint32_t, std::string>> constants;  // position and text of each constant
    std::vector<std::string> texts;                                // every argument as written, blanks aside
    std::vector<std::size_t> offsets;                              // where each argument starts in the parsed text
    std::size_t end = 0;                                           // just past the ")" that closes the arguments
};

struct AtomParse {
    Status status;  // a success, or what is missing: a "(" or a ")"
    Atom atom;
    std::size_t problemAt = 0;  // on failure, where in the text
};

// Splits "name(a,b,...)": arguments end at the next "," or ")", except that
// one that starts with a quote runs to the quote that closes it (as in a
// comparison, Expression.h), so 'M6 bolt, PVC' is one argument; parentheses
// do not nest, and whatever follows the closing ")" is ignored. "r()" has one
// empty argument.
AtomParse parseAtom(std::string_view text);

// Text after the ")" that closes the atom is ignored. Unless it is only
// blanks, appends a TrailingText warning, with offsets into `text` moved by
// `base` (the text's offset in its line).
void checkTrailingText(std::string_view text, const Atom& atom, std::size_t base, std::vector<Problem>& problems);

// A text is a constant when it begins with a single quote, is empty, or is a
// number and nothing else: one optional "+" or "-", decimal digits, and for a
// float a fraction or an exponent (DataCell.h's readNumber).
bool isConstant(std::string_view text);
