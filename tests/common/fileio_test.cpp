#include "velkor/common/fileio.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/error.h"

namespace velkor::testing {
namespace {

TEST(ReadFileBytes, ReadsEveryByteWhateverTheFileStatesAsItsSize) {
    TempDir dir;
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    for (const std::string& bytes : {std::string(), std::string("\0a\0", 3), big}) {
        std::ofstream(dir / "f", std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(read_file_bytes((dir / "f").string()), bytes) << bytes.size();
    }
    // Files that state no size are read to their end.
    EXPECT_NE(read_file_bytes("/proc/self/status").find("VmRSS:"), std::string::npos);
}

TEST(ReadFileBytes, NamesThePathItCannotRead) {
    TempDir dir;
    for (const std::string& path : {(dir / "missing").string(), dir.path().string()}) {
        try {
            read_file_bytes(path);
            ADD_FAILURE() << path;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "[ERROR] cannot read file " + path);
        }
    }
}

}  // namespace
}  // namespace velkor::testing
