// The roads of the crypto library's RSA arithmetic that a test can make it take on this processor,
// by the features it is told the processor lacks (OPENSSL_ia32cap, whose second word is leaf 7's
// EBX). The library reads them once, at its load: each road is a process of its own.
#pragma once

namespace velkor::testing {

struct CryptoRoad {
    const char* name;
    const char* capabilities;  // OPENSSL_ia32cap, or null for the processor as it comes
};

// As it comes; without AVX-512 IFMA; without IFMA, ADX and BMI2, the multiply-and-carry
// instructions its other fast road takes.
inline constexpr CryptoRoad kCryptoRoads[] = {
    {"as the processor comes", nullptr},
    {"without AVX-512 IFMA", ":~0x200000"},
    {"without IFMA, ADX and BMI2", ":~0x280100"},
};

}  // namespace velkor::testing
