// Probes of what compiles: a text a template can take as a parameter, and a type that names a
// constant expression only where the expression is one. A concept over them says whether a
// consteval check accepts a literal, so a test can state what does not build.
#pragma once

#include <cstddef>

namespace velkor::testing {

template <size_t N>
struct LiteralText {
    char text[N];
    constexpr LiteralText(const char (&literal)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = literal[i];
    }
};

template <int>
struct ConstantProbe {};

}  // namespace velkor::testing
