// A program whose one test throws, and catches, an error without the promised prefix: the throw
// scan must fail it (tests/CMakeLists.txt expects its report), or the scan has come loose from
// the throws it is meant to see.
#include <gtest/gtest.h>

#include "velkor/common/error.h"

TEST(ThrowScanProbe, ThrowsAnUnprefixedError) {
    EXPECT_THROW(throw velkor::Error("no prefix here"), velkor::Error);
}
