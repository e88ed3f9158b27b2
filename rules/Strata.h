// Strata: the order in which a program's relations must be completed. A
// relation depends on every relation its rules read, negatively through a
// negated atom or an aggregate (whose rows must all be known first). A
// relation's stratum is the largest number of negative dependencies on any
// chain of dependencies from it through relations that rules derive; strata
// run in increasing order, so a relation is complete before anything reads
// it negatively. A negative dependency inside a cycle has no such order: it
// is reported as a cycle, with the path and the lines of its rules.
//
// A pure function of the rules; plain data. Safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "rules/Rule.h"

struct Strata {
    std::map<std::string, std::size_t> stratumOf;  // every relation a rule derives
    std::size_t count = 0;                         // strata with rules: 0..count-1

    // A negative dependency inside a cycle: the rule and item where the
    // relation reads the cycle negatively, and the message.
    struct Cycle {
        std::uint32_t rule = 0;  // Rule::number
        std::size_t offset = 0, length = 0;
        std::string message;
    };
    std::vector<Cycle> cycles;
};

Strata computeStrata(const std::vector<Rule>& rules);
