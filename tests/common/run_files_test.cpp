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

}  // namespace
}  // namespace velkor
