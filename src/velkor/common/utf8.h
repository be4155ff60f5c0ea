// UTF-8 as the messages read it: one decoder for every text they show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace velkor {

// What utf8_at gives for a byte that starts no UTF-8 sequence.
inline constexpr uint32_t kNoUtf8 = 0xffffffffu;

// The code point of the UTF-8 sequence at `at`, and its length; a lone byte (0xFFFFFFFF) where it
// is none.
inline std::pair<uint32_t, size_t> utf8_at(std::string_view text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (length == 0 || lead > 0xf4 || at + length > text.size()) return {kNoUtf8, 1};
    uint32_t code = lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0) != 0x80) return {kNoUtf8, 1};
        code = (code << 6) | (byte(k) & 0x3f);
    }
    // Overlong forms, surrogates and code points past Unicode's are no UTF-8.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return {kNoUtf8, 1};
    return {code, length};
}

}  // namespace velkor
