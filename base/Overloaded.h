// Overloaded: one callable made of several lambdas, for std::visit over a
// variant: Overloaded{[](const A&) {...}, [](const B&) {...}}. A visit with
// one lambda per alternative and no catch-all fails to compile when the
// variant gains an alternative, which is how the passes over a variant learn
// of a new kind.
//
// Plain aggregate of the lambdas; no state of its own.
#pragma once

template <typename... Lambdas>
struct Overloaded : Lambdas... {
    using Lambdas::operator()...;
};

template <typename... Lambdas>
Overloaded(Lambdas...) -> Overloaded<Lambdas...>;
