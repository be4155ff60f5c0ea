// A failure is printed whole: a NUL byte that a name from a model may hold ends what() but not the
// line, and every control character is escaped.
#include <string>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/common/shown.h"

namespace velkor {
namespace {

TEST(Failure, ItsTextIsPrintedWholePastANulByte) {
    const char raw[] = "[ERROR] node a\0b\x1b is not supported!";
    const std::string text(raw, sizeof raw - 1);
    EXPECT_EQ(failure_text(Error(text)), "[ERROR] node a\\u0000b\\u001B is not supported!");
    EXPECT_EQ(failure_text(TypeError(text)), "[ERROR] node a\\u0000b\\u001B is not supported!");
    // A name of the model shows as on every line: a letter of another alphabet, a C1 control, a
    // bidi override, a zero-width space escaped; a byte that is no UTF-8 stands escaped alone.
    const std::string line = "[ERROR] node \xd0\x95\xc2\x9b" "2J\xe2\x80\xae" "a\xe2\x80\x8b" "b\xc3 is not supported!";
    EXPECT_EQ(failure_text(Error(line)), "[ERROR] node \\u0415\\u009B2J\\u202Ea\\u200Bb\\xc3 is not supported!");
    EXPECT_EQ(failure_text(Error(line)), model_name_text(line));
    // What was shown already passes unchanged, a backslash in a name too.
    EXPECT_EQ(failure_text(failure_text(Error(line))), failure_text(Error(line)));
    EXPECT_EQ(failure_text("[ERROR] node a\\b"), "[ERROR] node a\\b");
    // A library's exception is no failure of ours, and says so.
    EXPECT_EQ(failure_text(std::runtime_error("boom")), "[BUG] boom");
}

}  // namespace
}  // namespace velkor
