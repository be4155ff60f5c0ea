#include "velkor/v150/byteutil.h"

namespace velkor::v150::byteutil {

std::string xxd(std::span<const uint8_t> data) {
    constexpr size_t kPerRow = 12;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 6 + data.size() / kPerRow * 3 + 1);
    for (size_t i = 0; i < data.size(); ++i) {
        text += i == 0 ? "\n  " : (i % kPerRow == 0 ? ",\n  " : ", ");
        text += "0x";
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 0xF];
    }
    return text;
}

}  // namespace velkor::v150::byteutil
