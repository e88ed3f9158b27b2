/*
 * Orders integers and floats together without converting the integer to a double, which would
 * round past 2^53, and writes floats so that their text differs from an integer's. The order by
 * value decides first, and the kind matters only on a tie.
 */
#include "values/Number.h"

#include <charconv>
#include <cmath>
#include <cstring>

std::strong_ordering compareExactly(std::int64_t integer, double real) {
    // Every double at or past 2^63 in size is beyond every integer; below,
    // its integral part is an integer, and its fraction decides a tie.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (real >= kTwo63) return std::strong_ordering::less;
    // Strict, because -2^63 is itself an integer; past both tests the cast below cannot overflow.
    if (real < -kTwo63) return std::strong_ordering::greater;
    const double whole = std::trunc(real);
    const auto truncated = static_cast<std::int64_t>(whole);
    if (integer != truncated) return integer <=> truncated;
    if (real > whole) return std::strong_ordering::less;
    // Truncation goes toward zero, so negative fractions land here: -2 against -2.5 ties at -2 and
    // is greater.
    if (real < whole) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

std::strong_ordering compareValues(const Number& a, const Number& b) {
    if (!a.isFloat_ && !b.isFloat_) return a.bits_ <=> b.bits_;
    if (a.isFloat_ && b.isFloat_) {
        const double x = a.asFloat(), y = b.asFloat();
        return x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    if (!a.isFloat_) return compareExactly(a.bits_, b.asFloat());
    // The integer is b here, so comparing 0 with the result reverses it.
    return 0 <=> compareExactly(b.bits_, a.asFloat());
}

std::strong_ordering Number::orderWithFloat(const Number& a, const Number& b) {
    // By value; of equal values, the integer first.
    const std::strong_ordering c = compareValues(a, b);
    return c != 0 ? c : a.isFloat_ <=> b.isFloat_;
}

char* Number::writeFloat(char* out) const {
    char* end = std::to_chars(out, out + kNumberTextMax, asFloat()).ptr;
    const auto length = static_cast<std::size_t>(end - out);
    // 100.0 comes out as "100" and gains ".0"; "1e+20" stays as it is.
    if (std::memchr(out, '.', length) == nullptr && std::memchr(out, 'e', length) == nullptr) {
        *end++ = '.';
        *end++ = '0';
    }
    return end;
}

std::string Number::text() const {
    std::string out;
    appendTo(out);
    return out;
}
