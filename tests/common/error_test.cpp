// A failure is printed whole: a NUL byte that a name from a model may hold ends what() but not the
// line, and every control character is escaped.
#include <string>

#include <gtest/gtest.h>

#include "velkor/common/error.h"

namespace velkor {
namespace {

TEST(Failure, ItsTextIsPrintedWholePastANulByte) {
    const char raw[] = "[ERROR] node a\0b\x1b is not supported!";
    const std::string text(raw, sizeof raw - 1);
    EXPECT_EQ(failure_text(Error(text)), "[ERROR] node a\\x00b\\x1b is not supported!");
    EXPECT_EQ(failure_text(TypeError(text)), "[ERROR] node a\\x00b\\x1b is not supported!");
    // A library's exception is no failure of ours, and says so.
    EXPECT_EQ(failure_text(std::runtime_error("boom")), "[BUG] boom");
}

}  // namespace
}  // namespace velkor
