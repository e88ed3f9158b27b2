// Number: a value that is a number, either an integer (signed 64-bit) or a
// float (IEEE binary64, always finite, never -0.0).
//
// Numbers order by value, integers and floats together and exactly (the
// integer 2^53+1 is greater than the float 2^53), an integer before a float
// of the same value. Two numbers are the same value only when they are of one
// kind and equal: 1 and 1.0 are two values.
//
// A plain value of 16 bytes; safe from any thread.
#pragma once

#include <bit>
#include <charconv>
#include <compare>
#include <cstdint>
#include <string>

// The largest text Number::write() writes.
inline constexpr std::size_t kNumberTextMax = 32;

class Number {
public:
    Number() = default;
    static Number integer(std::int64_t value) { return Number(value, false); }
    // `value` must be finite; -0.0 becomes 0.0.
    static Number real(double value) { return Number(std::bit_cast<std::int64_t>(value == 0 ? 0.0 : value), true); }

    bool isFloat() const { return isFloat_; }
    std::int64_t asInteger() const { return bits_; }
    double asFloat() const { return std::bit_cast<double>(bits_); }
    // The integer's value, or the float's bits: with isFloat(), the whole key.
    std::int64_t bits() const { return bits_; }
    // Whether it is an integer of 32 bits.
    bool isNarrow() const { return !isFloat_ && bits_ >= INT32_MIN && bits_ <= INT32_MAX; }

    friend bool operator==(const Number& a, const Number& b) { return a.isFloat_ == b.isFloat_ && a.bits_ == b.bits_; }
    // The value order (see above); two integers inline.
    friend std::strong_ordering operator<=>(const Number& a, const Number& b) {
        if (!a.isFloat_ && !b.isFloat_) return a.bits_ <=> b.bits_;
        return orderWithFloat(a, b);
    }
    // By value alone, as comparisons in rules compare: 1 and 1.0 are equal.
    friend std::strong_ordering compareValues(const Number& a, const Number& b);

    // The text a value file and the output hold: an integer in decimal; a
    // float as the shortest text that reads back as the same double (fixed or
    // scientific, whichever is shorter), with ".0" added when that text has
    // neither "." nor "e".
    void appendTo(std::string& out) const {
        char text[kNumberTextMax];
        out.append(text, write(text));
    }
    std::string text() const;
    // The length of that text.
    std::size_t textLength() const {
        char text[kNumberTextMax];
        return static_cast<std::size_t>(write(text) - text);
    }
    // Writes that text at `out`, which has room for kNumberTextMax bytes;
    // returns its end. Integers are written inline: rows of them are most
    // of what the output holds.
    char* write(char* out) const {
        if (!isFloat_) return std::to_chars(out, out + kNumberTextMax, bits_).ptr;
        return writeFloat(out);
    }

private:
    char* writeFloat(char* out) const;
    static std::strong_ordering orderWithFloat(const Number& a, const Number& b);
    Number(std::int64_t bits, bool isFloat) : bits_(bits), isFloat_(isFloat) {}
    std::int64_t bits_ = 0;
    bool isFloat_ = false;
};

// How an integer and a float compare, exactly.
std::strong_ordering compareExactly(std::int64_t integer, double real);
