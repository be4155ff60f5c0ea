#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/run_files.h"

namespace velkor {
namespace {

// The message of check_output_path's refusal, empty when it lets `path` through.
std::string output_refusal(const std::string& path, const std::string& what) {
    try {
        check_output_path(Config(), path, what);
        return "";
    } catch (const Error& e) {
        return e.what();
    }
}

// The outputs one run checked are told apart while it is open, and those of a run around it
// too: an inner run that commits hands them on, one closed without a commit takes them away
// with its files. Outside any run nothing is kept.
TEST(RunFiles, OutputsAreKeptApartForAsLongAsTheirRunHoldsThem) {
    testing::TempDir dir;
    const std::string out = (dir / "out.c").string(), hist = (dir / "w.jpg").string();
    const std::string refused = "[ERROR] OUTPUT_FILE " + out + " and the histogram " + out + " are one file: one would replace the other";
    EXPECT_EQ(output_refusal(out, "OUTPUT_FILE"), "");
    EXPECT_EQ(output_refusal(out, "the histogram"), "");
    RunOutputs run;
    {
        RunOutputs dropped;
        EXPECT_EQ(output_refusal(hist, "the histogram"), "");
    }
    {
        RunOutputs inner;
        EXPECT_EQ(output_refusal(out, "OUTPUT_FILE"), "");
        // The same output checked again where it is written is no other.
        EXPECT_EQ(output_refusal(out, "OUTPUT_FILE"), "");
        EXPECT_EQ(output_refusal(out, "the histogram"), refused);
        inner.commit();
    }
    EXPECT_EQ(output_refusal(out, "the histogram"), refused);
    EXPECT_EQ(output_refusal(hist, "OUTPUT_FILE"), "");
}

// The writer of an output checked before takes the place the check found: the folder its path led
// to then, and the entry there, which is replaced as an entry. Outside a run nothing was recorded,
// and the path is checked as it is now.
TEST(RunFiles, AWriterTakesThePlaceItsCheckFound) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    dir.write("m/out.c", "older m");
    dir.write("elsewhere.c", "older elsewhere");
    fs::create_directory(dir / "b");
    fs::create_directory_symlink("b", dir / "s");
    const std::string out = (dir / "s/out.c").string(), linked = (dir / "b/linked.c").string();
    {
        RunOutputs run;
        check_output_path(Config(), out, "OUTPUT_FILE");
        check_output_path(Config(), linked, "SCALE_FILE");
        fs::remove(dir / "s");
        fs::create_directory_symlink("m", dir / "s");
        fs::create_symlink("../elsewhere.c", dir / "b/linked.c");
        write_file_atomic(output_place(Config(), out, "OUTPUT_FILE"), "new out");
        write_file_atomic(output_place(Config(), linked, "SCALE_FILE"), "new linked");
        run.commit();
    }
    EXPECT_EQ(read_file_bytes((dir / "b/out.c").string()), "new out");
    EXPECT_EQ(read_file_bytes((dir / "m/out.c").string()), "older m");
    EXPECT_FALSE(fs::is_symlink(dir / "b/linked.c"));
    EXPECT_EQ(read_file_bytes(linked), "new linked");
    EXPECT_EQ(read_file_bytes((dir / "elsewhere.c").string()), "older elsewhere");
    write_file_atomic(output_place(Config(), out, "OUTPUT_FILE"), "newer out");
    EXPECT_EQ(read_file_bytes((dir / "m/out.c").string()), "newer out");
    EXPECT_EQ(read_file_bytes((dir / "b/out.c").string()), "new out");
}

}  // namespace
}  // namespace velkor
