#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <stdlib.h>

#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/run_files.h"

namespace velkor {
namespace {

// The message of check_output_path's refusal, empty when it lets `path` through.
std::string output_refusal(const std::string& path, const std::string& what, const Config& cfg = Config()) {
    try {
        check_output_path(cfg, path, what);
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

// An existing output of another file system that holds the bytes of an input, as one file shown
// again through FUSE does, is refused as that input, through a link too; one of the same size with
// other bytes is not, nor a copy on the input's own file system, where the inode tells.
TEST(RunFiles, AnOutputOfAnotherFileSystemHoldingTheBytesOfAnInputIsThatInput) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    std::string other_folder = "/dev/shm/velkor-test-XXXXXX";
    struct stat here {}, there {};
    if (::stat("/dev/shm", &there) != 0 || ::stat(dir.path().c_str(), &here) != 0 || here.st_dev == there.st_dev ||
        !::mkdtemp(other_folder.data()))
        GTEST_SKIP() << "no folder of another file system than " << dir.path() << " at /dev/shm";
    const fs::path other = other_folder;
    const std::string bytes = "a model's bytes";
    dir.write("m.pb", bytes);
    dir.write("copy.pb", bytes);
    std::ofstream(other / "m.pb") << bytes;
    std::ofstream(other / "o.pb") << std::string(bytes).replace(0, 1, "A");
    fs::create_symlink(other / "m.pb", other / "link.c");
    Config cfg;
    cfg.set("MODEL_FILE", (dir / "m.pb").string());
    const auto refusal = [&](const fs::path& path) { return output_refusal(path.string(), "OUTPUT_FILE", cfg); };
    for (const char* name : {"m.pb", "link.c"})
        EXPECT_EQ(refusal(other / name), "[ERROR] OUTPUT_FILE " + (other / name).string() + " holds the bytes of MODEL_FILE " +
                                             (dir / "m.pb").string() +
                                             ", as the same file seen through another mount would: writing it would overwrite an input");
    EXPECT_EQ(refusal(other / "o.pb"), "");
    EXPECT_EQ(refusal(dir / "copy.pb"), "");
    fs::remove_all(other);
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
    const auto refusal = [&](const std::string& path, const std::string& what) { return output_refusal(path, what, cfg); };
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

// A folder that ignores case may give each spelling of a folder an inode of its own, so two paths
// of one file system that are alike but for case and Unicode normalisation in any component, past
// their links, are one file: here, where case is told apart, the rule is conservative. Paths alike
// only in other components, or not alike, are written.
TEST(RunFiles, PathsAlikeButForCaseInAnyFolderAreOneFile) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    dir.write("models/Real.pb", "model");
    fs::create_symlink("models/Real.pb", dir / "m.pb");
    for (const char* folder : {"MODELS", "Models2", "h", "H", "caf\xC3\xA9", "CAFE\xCC\x81/sub"}) fs::create_directories(dir / folder);
    fs::create_directory_symlink("MODELS", dir / "L");
    dir.write("caf\xC3\xA9/feats.csv", "1,2");
    Config cfg;
    cfg.set("MODEL_FILE", (dir / "m.pb").string());
    cfg.set("IN_FEATS_FILE", (dir / "caf\xC3\xA9/feats.csv").string());
    const auto refusal = [&](const std::string& path, const std::string& what) { return output_refusal(path, what, cfg); };
    const auto overwrites = [&](const std::string& output, const std::string& input) {
        return "[ERROR] OUTPUT_FILE " + (dir / output).string() + " is " + input + ": writing it would overwrite an input";
    };
    const std::string model = "MODEL_FILE " + (dir / "m.pb").string();
    const std::string features = "IN_FEATS_FILE " + (dir / "caf\\u00E9/feats.csv").string();
    const struct {
        const char* output;
        std::string refused;  // empty: written
    } cases[] = {
        {"MODELS/real.pb", overwrites("MODELS/real.pb", model)},
        {"L/REAL.PB", overwrites("L/REAL.PB", model)},
        {"MODELS/../MODELS/Real.pb", overwrites("MODELS/../MODELS/Real.pb", model)},
        {"CAFE\xCC\x81/sub/../FEATS.CSV", overwrites("CAFE\\u0301/sub/../FEATS.CSV", features)},
        {"Models2/Real.pb", ""},
        {"MODELS/M.PB", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(refusal((dir / c.output).string(), "OUTPUT_FILE"), c.refused);
    }

    RunOutputs run;
    const std::string histogram = (dir / "h/fc1_W_read.jpg").string(), output = (dir / "H/FC1_w_read.jpg").string();
    EXPECT_EQ(refusal(histogram, "the histogram"), "");
    EXPECT_EQ(refusal(output, "OUTPUT_FILE"),
              "[ERROR] the histogram " + histogram + " and OUTPUT_FILE " + output + " are one file: one would replace the other");
    EXPECT_EQ(refusal((dir / "Models2/fc1_W_read.jpg").string(), "OUTPUT_FILE"), "");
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
