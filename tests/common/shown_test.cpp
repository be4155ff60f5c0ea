// A name of the model shows one way on every line: whole, unquoted, and every character past
// printable ASCII in the form a user's text takes, so that one character never shows two ways.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velkor/common/shown.h"

namespace velkor {
namespace {

TEST(ModelName, ShowsEveryCharacterAsAUsersTextShowsIt) {
    const struct {
        const char* what;
        std::string name, shows;
    } cases[] = {
        {"plain", "MobileNet/conv_1/BiasAdd", "MobileNet/conv_1/BiasAdd"},
        {"a colour escape", "fc\x1b[31m", "fc\\u001B[31m"},
        {"a bidi override, a zero-width space, a C1 line break", "fc\xe2\x80\xae\xe2\x80\x8b\xc2\x85", "fc\\u202E\\u200B\\u0085"},
        {"a control", "fc\x01", "fc\\u0001"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u0000b\\u007F"},
        {"line breaks and tabs", "a\nb\tc\r", "a\\nb\\tc\\r"},
        {"a letter of another alphabet", "\xd0\x95" "fc", "\\u0415fc"},
        {"past the BMP", "fc\xf0\x9f\x98\x80", "fc\\U0001F600"},
        {"bytes that are no UTF-8", "caf\xc3 \xe2\x80", "caf\\xc3 \\xe2\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(model_name_text(c.name), c.shows);
        EXPECT_EQ(fmt::format("[INFO] {} is not folded", model_name(c.name)), "[INFO] " + c.shows + " is not folded");
        // The form a user's text takes, but for the quotes.
        EXPECT_EQ(c.shows, shown(c.name, {.quote = 0}));
        EXPECT_EQ(printable_ascii(c.name), c.name == c.shows);
    }
}

// Uncut, and its backslash as it is, so that a line shown once passes again unchanged.
TEST(ModelName, StaysWholeAndKeepsItsBackslash) {
    const std::string long_name(100000, 'n');
    EXPECT_EQ(model_name_text(long_name), long_name);
    EXPECT_EQ(model_name_text("a\\u0001b\\c"), "a\\u0001b\\c");
    EXPECT_EQ(model_name_text(model_name_text("a\x01")), "a\\u0001");
    std::string line = "name: ";
    append_model_name(line, "a\xe2\x80\xae");
    EXPECT_EQ(line, "name: a\\u202E");
}

}  // namespace
}  // namespace velkor
