#include "values/ExactSum.h"

#include <bit>
#include <cmath>

namespace {

constexpr int kLowest = -1074;  // the exponent of the lowest bit

}  // namespace

void ExactSum::addShifted(__int128 value, unsigned shift) {
    // The value's bits from limb shift / 64 on, then its sign carried up.
    const bool negative = value < 0;
    const auto magnitude = static_cast<unsigned __int128>(negative ? -value : value);
    std::size_t at = shift / 64;
    const unsigned within = shift % 64;
    // The magnitude shifted spans at most three limbs.
    const std::uint64_t parts[3] = {static_cast<std::uint64_t>(magnitude << within),
                                    static_cast<std::uint64_t>((magnitude << within) >> 64),
                                    within == 0 ? 0 : static_cast<std::uint64_t>(magnitude >> (128 - within))};
    if (!negative) {
        unsigned carry = 0;
        for (std::size_t k = 0; at < kLimbs && (k < 3 || carry != 0); ++k, ++at) {
            const std::uint64_t part = k < 3 ? parts[k] : 0;
            const unsigned __int128 total = static_cast<unsigned __int128>(limbs_[at]) + part + carry;
            limbs_[at] = static_cast<std::uint64_t>(total);
            carry = static_cast<unsigned>(total >> 64);
        }
        return;
    }
    unsigned borrow = 0;
    for (std::size_t k = 0; at < kLimbs && (k < 3 || borrow != 0); ++k, ++at) {
        const std::uint64_t part = k < 3 ? parts[k] : 0;
        const std::uint64_t before = limbs_[at];
        const std::uint64_t after = before - part - borrow;
        borrow = (before < part || (before == part && borrow != 0)) ? 1 : 0;
        limbs_[at] = after;
    }
}

void ExactSum::add(double value) {
    if (value == 0) return;
    int exponent = 0;
    // value = mantissa * 2^(exponent - 53), the mantissa a 53-bit integer.
    const double fraction = std::frexp(value, &exponent);
    auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
    int at = exponent - 53 - kLowest;
    if (at < 0) {
        // Below the normal range the low bits are zeros.
        mantissa /= std::int64_t{1} << -at;
        at = 0;
    }
    addShifted(mantissa, static_cast<unsigned>(at));
}

void ExactSum::add(__int128 value) {
    if (value != 0) addShifted(value, static_cast<unsigned>(-kLowest));
}

bool ExactSum::rounded(std::uint64_t divisor, double& out) const {
    // The magnitude, divided by the divisor from the highest limb down.
    const bool negative = (limbs_[kLimbs - 1] >> 63) != 0;
    std::array<std::uint64_t, kLimbs> q = limbs_;
    if (negative) {
        unsigned carry = 1;
        for (std::uint64_t& limb : q) {
            const unsigned __int128 total = static_cast<unsigned __int128>(~limb) + carry;
            limb = static_cast<std::uint64_t>(total);
            carry = static_cast<unsigned>(total >> 64);
        }
    }
    unsigned __int128 remainder = 0;
    for (std::size_t k = kLimbs; k-- > 0;) {
        const unsigned __int128 current = (remainder << 64) | q[k];
        q[k] = static_cast<std::uint64_t>(current / divisor);
        remainder = current % divisor;
    }
    std::size_t top = kLimbs;
    while (top > 0 && q[top - 1] == 0) --top;
    // The quotient's bits from `from` on, as an integer (at most 64 bits).
    auto bitsFrom = [&](std::size_t from, unsigned count) {
        std::uint64_t bits = 0;
        for (unsigned i = 0; i < count; ++i) {
            const std::size_t bit = from + i;
            bits |= ((q[bit / 64] >> (bit % 64)) & 1) << i;
        }
        return bits;
    };
    const std::size_t highest =
        top == 0 ? 0 : (top - 1) * 64 + 63 - static_cast<std::size_t>(std::countl_zero(q[top - 1]));
    // Below 2^53 units the spacing of doubles is the unit itself: the
    // remainder alone decides the rounding.
    std::uint64_t mantissa = 0;
    std::size_t shift = 0;
    bool roundBit = false, sticky = remainder != 0;
    if (top == 0 || highest < 53) {
        mantissa = top == 0 ? 0 : q[0];
        roundBit = 2 * remainder >= divisor;
        sticky = 2 * remainder != divisor;
        if (!roundBit) sticky = remainder != 0;
    } else {
        shift = highest - 52;
        mantissa = bitsFrom(shift, 53);
        roundBit = ((q[(shift - 1) / 64] >> ((shift - 1) % 64)) & 1) != 0;
        for (std::size_t bit = 0; bit + 1 < shift && !sticky; ++bit) sticky = ((q[bit / 64] >> (bit % 64)) & 1) != 0;
    }
    // To nearest, ties to even.
    if (roundBit && (sticky || (mantissa & 1) != 0)) ++mantissa;
    const double magnitude = std::ldexp(static_cast<double>(mantissa), static_cast<int>(shift) + kLowest);
    if (!std::isfinite(magnitude)) return false;
    out = negative ? -magnitude : magnitude;
    return true;
}
