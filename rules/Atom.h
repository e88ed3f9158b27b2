// Atom: the parsed form of a relation name followed by a parenthesised,
// comma-separated argument list, as used by relation headers, rule heads and
// rule body atoms. parseAtom() keeps every text exactly as written (nothing is
// trimmed); isConstant() tells which argument texts are values rather than
// names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Atom {
    std::string name;                    // the text before the first "("
    std::vector<std::string> arguments;  // every argument; a constant stands as "_"
    std::vector<std::pair<std::uint32_t, std::string>> constants;  // position and text of each constant
    std::vector<std::string> texts;      // every argument exactly as written
};

struct AtomParse {
    bool ok = false;
    Atom atom;
    std::string problem;  // when !ok: a missing "(" or ")"
};

// Splits "name(a,b,...)": arguments end at the next "," or ")"; parentheses do
// not nest, and whatever follows the closing ")" is ignored. "r()" has one
// empty argument.
AtomParse parseAtom(std::string_view text);

// A text is a constant when it begins with a single quote, is empty, or is one
// optional "+" or "-" followed by decimal digits only.
bool isConstant(std::string_view text);
