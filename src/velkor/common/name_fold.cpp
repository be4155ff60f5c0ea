#include "velkor/common/name_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "velkor/common/name_fold_table.h"
#include "velkor/common/utf8.h"

namespace velkor {

namespace {

// A byte that is no UTF-8, kept among the code points above every one of Unicode's.
constexpr uint32_t kRawByte = 0x110000;

constexpr uint32_t kHangulFirst = 0xAC00, kHangulCount = 11172;
constexpr uint32_t kJamoL = 0x1100, kJamoV = 0x1161, kJamoT = 0x11A7, kJamoVCount = 21, kJamoTCount = 28;

uint32_t combining_class(uint32_t code) {
    const auto* end = std::end(name_fold::kCombining);
    const auto* range = std::upper_bound(std::begin(name_fold::kCombining), end, code,
                                         [](uint32_t c, const name_fold::CombiningRange& r) { return c < r.first; });
    if (range == std::begin(name_fold::kCombining)) return 0;
    --range;
    return code <= range->last ? range->ccc : 0;
}

void append_key(uint32_t code, std::vector<uint32_t>& out) {
    if (code - kHangulFirst < kHangulCount) {
        const uint32_t s = code - kHangulFirst;
        out.push_back(kJamoL + s / (kJamoVCount * kJamoTCount));
        out.push_back(kJamoV + s % (kJamoVCount * kJamoTCount) / kJamoTCount);
        if (s % kJamoTCount) out.push_back(kJamoT + s % kJamoTCount);
        return;
    }
    const auto* from = std::lower_bound(std::begin(name_fold::kFrom), std::end(name_fold::kFrom), code);
    if (from == std::end(name_fold::kFrom) || *from != code) return out.push_back(code);
    const uint32_t to = name_fold::kTo[from - std::begin(name_fold::kFrom)];
    if (!(to & name_fold::kRun)) return out.push_back(to);
    const uint32_t* run = name_fold::kRuns + (to & 0xFFFFFF);
    out.insert(out.end(), run, run + (to >> 24 & 0x7F));
}

void append_utf8(uint32_t code, std::string& out) {
    if (code >= kRawByte) out += static_cast<char>(code - kRawByte);
    else if (code < 0x80) out += static_cast<char>(code);
    else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string folded_name(std::string_view name) {
    // Most names are ASCII: folded in place.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string key(name);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return key;
    }
    std::vector<uint32_t> codes;
    codes.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        const auto [code, length] = utf8_at(name, at);
        if (code == kNoUtf8) codes.push_back(kRawByte + static_cast<unsigned char>(name[at]));
        else append_key(code, codes);
        at += length;
    }
    // Canonical order: each run of combining marks sorted by class, marks of one class as they came.
    for (size_t first = 0; first < codes.size();) {
        if (codes[first] >= kRawByte || combining_class(codes[first]) == 0) {
            ++first;
            continue;
        }
        size_t last = first;
        while (last < codes.size() && codes[last] < kRawByte && combining_class(codes[last]) != 0) ++last;
        std::stable_sort(codes.begin() + static_cast<ptrdiff_t>(first), codes.begin() + static_cast<ptrdiff_t>(last),
                         [](uint32_t a, uint32_t b) { return combining_class(a) < combining_class(b); });
        first = last;
    }
    std::string key;
    key.reserve(name.size() + 8);
    for (const uint32_t code : codes) append_utf8(code, key);
    return key;
}

}  // namespace velkor
