// Byte helpers of the output packers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velkor::v150::byteutil {

// The bytes as the body of a C initial-value list, in the style of `xxd -i`: a line break,
// then rows of twelve "0x.." values indented by two blanks, values joined by ", " and rows by
// ",\n". No bytes give the empty text.
std::string xxd(std::span<const uint8_t> data);
// The same text, appended to `out`: a large image is written once, where it ends up. A long
// list can come piece by piece: `first` is the index of data[0] in the whole list.
void xxd(std::span<const uint8_t> data, std::string& out, size_t first = 0);
// The same text written at `out`, which holds xxd_buffer_size(data.size()) bytes; returns the
// end of the text. A buffer reused piece after piece is never cleared first.
char* xxd(std::span<const uint8_t> data, char* out, size_t first = 0);
// Bytes that the text of `n` bytes, wherever in the list they stand, and its scratch need.
size_t xxd_buffer_size(size_t n);

}  // namespace velkor::v150::byteutil
