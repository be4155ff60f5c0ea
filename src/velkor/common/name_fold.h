// Names of files compared as a folder that ignores case and Unicode normalisation compares them.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// `name` as such a folder may take it: each character canonically decomposed (NFD, Hangul
// syllables into their jamo), simply case-folded ("É" and "é" give "e" and U+0301, "ẞ" gives "ß",
// which stays apart from "ss"), and each run of combining marks in canonical order. Two names are
// one entry there where their keys are equal. Bytes that are no UTF-8 stay as they are.
std::string folded_name(std::string_view name);

}  // namespace velkor
