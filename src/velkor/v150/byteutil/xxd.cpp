#include "velkor/v150/byteutil.h"

#include <cstring>

namespace velkor::v150::byteutil {

namespace {

constexpr size_t kPerRow = 12;

// For every byte value, ", 0x.." (within a row) and ",\n  0x.." (a row's first), each in eight
// bytes, so that one fixed-size copy writes a value with what comes before it.
struct HexTables {
    char inner[256][8]{};
    char row[256][8]{};
};

constexpr HexTables make_hex_tables() {
    constexpr char kHex[] = "0123456789abcdef";
    HexTables t;
    for (int b = 0; b < 256; ++b) {
        const char value[4] = {'0', 'x', kHex[b >> 4], kHex[b & 0xF]};
        const char row[4] = {',', '\n', ' ', ' '};
        t.inner[b][0] = ',';
        t.inner[b][1] = ' ';
        for (int k = 0; k < 4; ++k) {
            t.inner[b][2 + k] = value[k];  // the last two bytes are slack, overwritten next
            t.row[b][k] = row[k];
            t.row[b][4 + k] = value[k];
        }
    }
    return t;
}

constexpr HexTables kTables = make_hex_tables();

}  // namespace

size_t xxd_buffer_size(size_t n) {
    // A row begins at most every kPerRow bytes and once more; an inner value's copy runs two
    // bytes past its text.
    return 3 + 6 * n + 2 * (n / kPerRow + 1) + 2;
}

std::string xxd(std::span<const uint8_t> data) {
    std::string text;
    xxd(data, text);
    return text;
}

// Characters of the text of `n` bytes from index `first` of the list.
static size_t text_size(size_t n, size_t first) {
    if (n == 0) return 0;
    // "\n  " first, "0x.." per byte, ", " between bytes and ",\n  " between rows.
    const size_t end = first + n;
    const size_t rows_begun = (end - 1) / kPerRow - (first == 0 ? 0 : (first - 1) / kPerRow);
    return (first == 0 ? 3 : 2) + 4 * n + 2 * (n - 1) + 2 * rows_begun;
}

void xxd(std::span<const uint8_t> data, std::string& out, size_t first) {
    if (data.empty()) return;
    const size_t start = out.size();
    const size_t size = text_size(data.size(), first);
    out.resize(start + size + 2);  // an inner value's copy runs two bytes past its text
    xxd(data, out.data() + start, first);
    out.resize(start + size);
}

char* xxd(std::span<const uint8_t> data, char* p, size_t first) {
    const size_t n = data.size();
    if (n == 0) return p;
    const uint8_t* byte = data.data();
    const uint8_t* const last = byte + n;
    const auto inner = [&](uint8_t b) {
        std::memcpy(p, kTables.inner[b], 8);
        p += 6;
    };
    const auto row = [&](uint8_t b) {
        std::memcpy(p, kTables.row[b], 8);
        p += 8;
    };
    size_t column = first % kPerRow;
    if (first == 0) {
        std::memcpy(p, kTables.row[*byte] + 1, 7);  // "\n  0x.."
        p += 7;
        ++byte;
        column = 1;
    }
    // The rest of a row begun before, then whole rows without a test per byte, then a last
    // short row.
    if (column != 0)
        for (; column < kPerRow && byte != last; ++column) inner(*byte++);
    for (; static_cast<size_t>(last - byte) >= kPerRow; byte += kPerRow) {
        row(byte[0]);
        for (size_t k = 1; k < kPerRow; ++k) inner(byte[k]);
    }
    if (byte != last) row(*byte++);
    while (byte != last) inner(*byte++);
    return p;
}

}  // namespace velkor::v150::byteutil
