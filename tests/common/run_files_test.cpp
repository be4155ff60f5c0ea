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

// An output named as an input or another output of its folder but for case is refused as that file
// is, in a folder that tells case apart too: an input through its links (the link's own name and
// its file's), an output by the entry it takes. The same name in another folder is no other, nor is
// an output checked again under its own name.
TEST(RunFiles, NamesAlikeButForCaseInOneFolderAreOneFile) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    dir.write("models/Real.pb", "model");
    fs::create_symlink("models/Real.pb", dir / "m.pb");
    fs::create_directory(dir / "h");
    fs::create_directory(dir / "other");
    Config cfg;
    cfg.set("MODEL_FILE", (dir / "m.pb").string());
    const std::string model = (dir / "m.pb").string();
    const auto overwrites = [&](const std::string& output) {
        return "[ERROR] OUTPUT_FILE " + output + " is MODEL_FILE " + model + ": writing it would overwrite an input";
    };
    const auto refusal = [&](const std::string& path, const std::string& what) {
        try {
            check_output_path(cfg, path, what);
            return std::string();
        } catch (const Error& e) {
            return std::string(e.what());
        }
    };
    for (const char* output : {"M.PB", "models/REAL.PB", "models/real.pb"}) {
        SCOPED_TRACE(output);
        EXPECT_EQ(refusal((dir / output).string(), "OUTPUT_FILE"), overwrites((dir / output).string()));
    }
    EXPECT_EQ(refusal((dir / "other/real.pb").string(), "OUTPUT_FILE"), "");
    EXPECT_EQ(refusal((dir / "other/M.pb").string(), "OUTPUT_FILE"), "");

    RunOutputs run;
    const std::string histogram = (dir / "h/fc1_W_read.jpg").string(), output = (dir / "h/FC1_W_READ.JPG").string();
    EXPECT_EQ(refusal(histogram, "the histogram"), "");
    EXPECT_EQ(refusal(histogram, "the histogram"), "");
    EXPECT_EQ(refusal(output, "OUTPUT_FILE"),
              "[ERROR] the histogram " + histogram + " and OUTPUT_FILE " + output + " are one file: one would replace the other");
    EXPECT_EQ(refusal((dir / "other/FC1_W_READ.JPG").string(), "OUTPUT_FILE"), "");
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
