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

// A file written a piece at a time appears whole at commit, and not at all before; dropped
// without commit, it leaves the old file as it was and nothing beside it.
TEST(AtomicFile, AppearsWholeAtCommitOrNotAtAll) {
    TempDir dir;
    const std::string path = (dir / "out.c").string();
    write_file_atomic(path, "old");
    {
        AtomicFile file(path);
        file.write("new ");
        file.write("text");
        EXPECT_EQ(read_file_bytes(path), "old");
        file.commit();
        EXPECT_THROW(file.write("more"), Bug);
    }
    EXPECT_EQ(read_file_bytes(path), "new text");
    {
        AtomicFile file(path);
        file.write("half");
    }
    EXPECT_EQ(read_file_bytes(path), "new text");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace velkor::testing
