// Test support: checks the derivation trees deduce prints with
// --explain-format=json against the input they were made from, independently
// of deduce's own code: every node with a rule must be an instance of that
// rule line (head and body atoms under the bindings, comparisons true), its
// body rows must come from earlier rounds, every leaf must be a row the input
// loads, and a row referred to as explained above must have been explained
// before in the same tree.
#pragma once

#include <string>

// An empty string when every tree is valid, else the first problem found.
std::string checkExplanations(const std::string& input, const std::string& explanationJson);
