// Two names are one entry of a folder that ignores case and Unicode normalisation where their keys
// are equal; any other two stay apart.
#include <string>

#include <gtest/gtest.h>

#include "velkor/common/name_fold.h"

namespace velkor {
namespace {

TEST(FoldedName, NamesAlikeButForCaseAndNormalisationHaveOneKey) {
    const struct {
        const char* what;
        std::string a, b;
        bool alike;
    } cases[] = {
        {"ASCII capitals", "DNN_S.PB", "dnn_s.pb", true},
        {"a precomposed capital and its letter and accent", "MOD\xC3\x88LE.pb", "mode\xCC\x80le.pb", true},
        {"the Angstrom sign, the ring above and a", "\xE2\x84\xAB", "a\xCC\x8A", true},
        {"the Kelvin sign and k", "\xE2\x84\xAA", "k", true},
        {"a capital I with a dot and i with a combining dot", "\xC4\xB0", "i\xCC\x87", true},
        {"sigma, capital and final", "\xCE\xA3\xCE\xBF\xCF\x82", "\xCF\x83\xCE\x9F\xCE\xA3", true},
        {"capital sharp s and sharp s", "\xE1\xBA\x9E", "\xC3\x9F", true},
        {"a Greek capital with a breathing, an accent and an iota, and its small letters",
         "\xE1\xBE\x8A", "\xCE\xB1\xCC\x93\xCC\x80\xCE\xB9", true},
        {"a Hangul syllable and its jamo", "\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},
        {"marks of two classes in either order", "a\xCC\xA3\xCC\x87", "a\xCC\x87\xCC\xA3", true},
        {"a capital and bytes that are no UTF-8", "X\xFF\xC3", "x\xFF\xC3", true},
        {"sharp s and ss", "\xC3\x9F", "ss", false},
        {"a letter and the letter with an accent", "a", "\xC3\xA1", false},
        {"marks of one class in either order", "a\xCC\x81\xCC\x80", "a\xCC\x80\xCC\x81", false},
        {"a full-width capital and a", "\xEF\xBC\xA1", "a", false},
        {"two bytes that are no UTF-8", "\xFF", "\xFE", false},
        {"a byte that is no UTF-8 and the letter of its number", "\xE9", "\xC3\xA9", false},
        {"one name and a longer one", "fc1_W_read.jpg", "fc1_W_read.jpeg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(folded_name(c.a) == folded_name(c.b), c.alike);
        // A key is its own key: a name compared twice over compares the same.
        EXPECT_EQ(folded_name(folded_name(c.a)), folded_name(c.a));
    }
}

}  // namespace
}  // namespace velkor
