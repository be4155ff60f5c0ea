#include "velkor/v150/byteutil.h"

#include <cstring>

namespace velkor::v150::byteutil {

std::string xxd(std::span<const uint8_t> data) {
    std::string text;
    xxd(data, text);
    return text;
}

void xxd(std::span<const uint8_t> data, std::string& out, size_t first) {
    constexpr size_t kPerRow = 12;
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t n = data.size();
    if (n == 0) return;
    // "\n  " first, "0x.." per byte, ", " between bytes and ",\n  " between rows.
    const size_t end = first + n;
    const size_t rows_begun = (end - 1) / kPerRow - (first == 0 ? 0 : (first - 1) / kPerRow);
    const size_t start = out.size();
    out.resize(start + (first == 0 ? 3 : 2) + 4 * n + 2 * (n - 1) + 2 * rows_begun);
    char* p = out.data() + start;
    for (size_t i = first; i < end; ++i) {
        if (i == 0) {
            std::memcpy(p, "\n  ", 3);
            p += 3;
        } else if (i % kPerRow == 0) {
            std::memcpy(p, ",\n  ", 4);
            p += 4;
        } else {
            std::memcpy(p, ", ", 2);
            p += 2;
        }
        *p++ = '0';
        *p++ = 'x';
        const uint8_t byte = data[i - first];
        *p++ = kHex[byte >> 4];
        *p++ = kHex[byte & 0xF];
    }
}

}  // namespace velkor::v150::byteutil
