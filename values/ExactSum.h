// ExactSum: the exact sum of integers and floats, however many and in
// whatever order they come, rounded to a float only when asked: a fixed-point
// number wide enough for any sum of up to 2^64 doubles and 64-bit integers
// (its lowest bit is the smallest double, 2^-1074), so that no addition
// rounds or overflows.
//
// A plain value of 288 bytes; one thread at a time. Used where a sum must
// not depend on the order of its values (sum and mean of floats).
#pragma once

#include <array>
#include <cstdint>

class ExactSum {
public:
    void add(double value);
    void add(__int128 value);
    // The sum divided by `divisor` (at least 1), rounded once to the nearest
    // double (ties to even); false when that is past the double range.
    bool rounded(std::uint64_t divisor, double& out) const;

private:
    // Two's complement over the limbs, the lowest first; bit 0 is 2^-1074.
    static constexpr std::size_t kLimbs = 36;
    // Adds `value` (as a signed number of at most 127 bits) shifted left by `shift` bits.
    void addShifted(__int128 value, unsigned shift);
    std::array<std::uint64_t, kLimbs> limbs_{};
};
