#include "velkor/v150/byteutil.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "velkor/common/cpu.h"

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

#if defined(__x86_64__)
// A whole row past the first, ",\n  0x.., 0x.., ..." (74 characters), from the row's twelve bytes
// in a register: the hex digits of all twelve made at once by table lookups, then moved to their
// places among the fixed characters. Three stores, two of 32 characters and the last 16
// overlapping the second, write the row and nothing past it.
constexpr size_t kRowText = 4 + 6 * kPerRow - 2;

// For each 16 characters of the row (the fifth at offset 58): the fixed characters, with 0 where
// a digit goes, and where each digit comes from in the first eight values' digits (a) and in
// the last four's (b); 0x80 takes none.
struct RowPlan {
    alignas(16) char fixed[5][16];
    alignas(16) uint8_t from_a[5][16];
    alignas(16) uint8_t from_b[5][16];
};

constexpr RowPlan make_row_plan() {
    RowPlan plan{};
    char text[kRowText]{};
    int digit[kRowText]{};  // index among the 24 digits, or -1
    for (size_t i = 0; i < kRowText; ++i) digit[i] = -1;
    const char prefix[4] = {',', '\n', ' ', ' '};
    for (size_t i = 0; i < 4; ++i) text[i] = prefix[i];
    for (size_t k = 0; k < kPerRow; ++k) {
        const size_t at = 4 + 6 * k;
        text[at] = '0';
        text[at + 1] = 'x';
        digit[at + 2] = static_cast<int>(2 * k);
        digit[at + 3] = static_cast<int>(2 * k + 1);
        if (k + 1 < kPerRow) {
            text[at + 4] = ',';
            text[at + 5] = ' ';
        }
    }
    const size_t offsets[5] = {0, 16, 32, 48, kRowText - 16};
    for (size_t c = 0; c < 5; ++c)
        for (size_t j = 0; j < 16; ++j) {
            const size_t i = offsets[c] + j;
            plan.fixed[c][j] = digit[i] < 0 ? text[i] : 0;
            plan.from_a[c][j] = digit[i] >= 0 && digit[i] < 16 ? static_cast<uint8_t>(digit[i]) : 0x80;
            plan.from_b[c][j] = digit[i] >= 16 ? static_cast<uint8_t>(digit[i] - 16) : 0x80;
        }
    return plan;
}

constexpr RowPlan kRowPlan = make_row_plan();

// The plans of 16-character chunks c and c + 1, which stand one after the other.
__attribute__((target("avx2"), always_inline)) inline __m256i plan_pair(const void* at) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(at));
}

// Characters c * 16 on, 32 of them (c even). A shuffle stays within its 128-bit lane, so a and b
// hold the row's digits in both lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i row_pair(__m256i a, __m256i b, int c) {
    return _mm256_or_si256(plan_pair(kRowPlan.fixed[c]), _mm256_or_si256(_mm256_shuffle_epi8(a, plan_pair(kRowPlan.from_a[c])),
                                                                         _mm256_shuffle_epi8(b, plan_pair(kRowPlan.from_b[c]))));
}

// Characters 58 on, the row's last sixteen.
__attribute__((target("avx2"), always_inline)) inline __m128i row_tail(__m128i a, __m128i b) {
    const auto load = [](const void* at) { return _mm_load_si128(static_cast<const __m128i*>(at)); };
    return _mm_or_si128(load(kRowPlan.fixed[4]),
                        _mm_or_si128(_mm_shuffle_epi8(a, load(kRowPlan.from_a[4])), _mm_shuffle_epi8(b, load(kRowPlan.from_b[4]))));
}

__attribute__((target("avx2"))) char* avx2_rows(const uint8_t*& next, const uint8_t* last, char* p) {
    const __m128i hex = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
    const __m128i low = _mm_set1_epi8(0x0F);
    const uint8_t* byte = next;
    for (; static_cast<size_t>(last - byte) >= kPerRow; byte += kPerRow) {
        // Sixteen bytes read only where the data hold them.
        __m128i v;
        if (last - byte >= 16) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(byte));
        } else {
            alignas(16) uint8_t row[16]{};
            std::memcpy(row, byte, kPerRow);
            v = _mm_load_si128(reinterpret_cast<const __m128i*>(row));
        }
        const __m128i high_digits = _mm_shuffle_epi8(hex, _mm_and_si128(_mm_srli_epi16(v, 4), low));
        const __m128i low_digits = _mm_shuffle_epi8(hex, _mm_and_si128(v, low));
        const __m128i a = _mm_unpacklo_epi8(high_digits, low_digits);
        const __m128i b = _mm_unpackhi_epi8(high_digits, low_digits);
        const __m256i a2 = _mm256_broadcastsi128_si256(a), b2 = _mm256_broadcastsi128_si256(b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), row_pair(a2, b2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), row_pair(a2, b2, 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + kRowText - 16), row_tail(a, b));
        p += kRowText;
    }
    next = byte;
    return p;
}
#endif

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
#if defined(__x86_64__)
    if (has_avx2()) p = avx2_rows(byte, last, p);
#endif
    for (; static_cast<size_t>(last - byte) >= kPerRow; byte += kPerRow) {
        row(byte[0]);
        for (size_t k = 1; k < kPerRow; ++k) inner(byte[k]);
    }
    if (byte != last) row(*byte++);
    while (byte != last) inner(*byte++);
    return p;
}

}  // namespace velkor::v150::byteutil
