// withWidth: the one place where a row width known only at run time becomes
// a compile-time constant, so that code over rows of CellIds (sorting, hashing,
// copying) can be compiled for the widths that are common, with loops the
// compiler unrolls and rows it moves as whole words, and once more for any
// other width. A pure function; any thread.
//
//     withWidth<4>(width, [&](auto w) { ... decltype(w)::value ... });
//
// calls fn with std::integral_constant<std::uint32_t, W> where W == width for
// the widths 1..Max, and with W = 0 for every other width (0 included), which
// code then reads as "the width is the run-time one". Max says how many
// widths are worth a copy of the code at that place.
#pragma once

#include <cstdint>
#include <type_traits>

// The width to use in code compiled for W: W itself, or the run-time width
// when W is 0.
template <std::uint32_t W>
constexpr std::uint32_t rowWidth(std::uint32_t runtimeWidth) {
    return W != 0 ? W : runtimeWidth;
}

template <std::uint32_t Max, class Fn>
decltype(auto) withWidth(std::uint32_t width, Fn&& fn) {
    if constexpr (Max == 0) {
        return fn(std::integral_constant<std::uint32_t, 0>{});
    } else {
        if (width == Max) return fn(std::integral_constant<std::uint32_t, Max>{});
        return withWidth<Max - 1>(width, fn);
    }
}
