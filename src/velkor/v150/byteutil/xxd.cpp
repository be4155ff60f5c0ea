#include "velkor/v150/byteutil.h"

#include <cstring>

namespace velkor::v150::byteutil {

std::string xxd(std::span<const uint8_t> data) {
    std::string text;
    xxd(data, text);
    return text;
}

void xxd(std::span<const uint8_t> data, std::string& out) {
    constexpr size_t kPerRow = 12;
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t n = data.size();
    if (n == 0) return;
    // "\n  " first, "0x.." per byte, ", " between bytes and ",\n  " between rows.
    const size_t start = out.size();
    out.resize(start + 3 + 4 * n + 2 * (n - 1) + 2 * ((n - 1) / kPerRow));
    char* p = out.data() + start;
    for (size_t i = 0; i < n; ++i) {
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
        *p++ = kHex[data[i] >> 4];
        *p++ = kHex[data[i] & 0xF];
    }
}

}  // namespace velkor::v150::byteutil
