// Limits of a run that come from naming values and rows with 32-bit numbers:
// at most kMaxIds distinct values in a run (one id stays reserved to mark "no
// value"), and at most kMaxRowNumbers rows in a relation that keeps its rows
// numbered (loaded relations, and derived ones read through an index).
//
// Passing a limit throws LimitExceeded, which the program entry reports as an
// error of the run (exit status 1, the output untouched): a wrapped id would
// silently join or lose the wrong rows. Plain constants; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "values/Text.h"

inline constexpr std::uint64_t kMaxIds = 0xfffffffeu;
inline constexpr std::uint64_t kMaxRowNumbers = 0xfffffffeu;

struct LimitExceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws unless a relation named `name` that holds `rows` numbered rows may
// take one more.
inline void checkRowRoom(std::uint64_t rows, const std::string& name) {
    if (rows >= kMaxRowNumbers)
        throw LimitExceeded("relation \"" + name + "\" would hold more than " + grouped(kMaxRowNumbers) +
                            " rows, the most one relation can hold");
}

// Throws unless a pool that holds `ids` distinct values may take one more.
inline void checkIdRoom(std::uint64_t ids) {
    if (ids >= kMaxIds)
        throw LimitExceeded("the input holds more than " + grouped(kMaxIds) +
                            " distinct values, the most one run can hold");
}
