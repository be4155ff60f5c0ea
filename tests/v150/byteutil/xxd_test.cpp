#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "velkor/v150/byteutil.h"

namespace velkor::v150::byteutil {
namespace {

TEST(Xxd, RowsOfTwelveLowerCaseHexValues) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "\n  0x00"},
        {{0x4e, 0x50, 0xAB, 0xff}, "\n  0x4e, 0x50, 0xab, 0xff"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "\n  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         "\n  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,\n  0x0c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xxd(c.bytes), c.text);
        std::string out = "= {";
        xxd(c.bytes, out);
        EXPECT_EQ(out, "= {" + c.text);
    }
    // Row breaks past the first row.
    std::vector<uint8_t> bytes(25, 0x5a);
    const std::string row = "0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a";
    EXPECT_EQ(xxd(bytes), "\n  " + row + ",\n  " + row + ",\n  0x5a");
    // Every byte value, against a plain formatting of it.
    std::vector<uint8_t> all(256);
    std::string expected;
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<uint8_t>(i);
        expected += (i == 0 ? "\n  " : i % 12 == 0 ? ",\n  " : ", ") + fmt::format("0x{:02x}", i);
    }
    EXPECT_EQ(xxd(all), expected);
}

// A list written piece by piece is the list written at once, wherever the pieces break.
TEST(Xxd, PiecesJoinIntoTheWholeList) {
    std::vector<uint8_t> bytes(40);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37);
    const std::string whole = xxd(bytes);
    for (const size_t piece : {1, 5, 12, 13, 24, 39}) {
        std::string out, buffered;
        // The buffer form writes each piece within its bound; the guard bytes after it stay.
        std::vector<char> buffer(xxd_buffer_size(piece) + 4, '#');
        for (size_t first = 0; first < bytes.size(); first += piece) {
            const auto part = std::span(bytes).subspan(first, std::min(piece, bytes.size() - first));
            xxd(part, out, first);
            buffered.append(buffer.data(), xxd(part, buffer.data(), first));
            EXPECT_EQ(std::string(buffer.end() - 4, buffer.end()), "####") << piece;
        }
        EXPECT_EQ(out, whole) << piece;
        EXPECT_EQ(buffered, whole) << piece;
    }
}

}  // namespace
}  // namespace velkor::v150::byteutil
