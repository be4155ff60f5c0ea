// Stored outputs are the reference: the bundled example and the Conv2D and depthwise graphs,
// compiled again from their stored inputs, give the same C source, container and report, byte
// for byte. Only the compile time stamp and the progress dots may differ between two runs.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/cli.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(VELKOR_SOURCE_DIR) / "tests/e2e/golden_outputs";

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The time stamp of "model_info" has a fixed width, so the container's lengths do not move.
std::string without_time_stamp(const std::string& bytes) {
    static const std::regex stamp(R"(\(\d{14}\))");
    return std::regex_replace(bytes, stamp, "(YYYYMMDDhhmmss)");
}

// The progress indicator writes dots at any moment, between and inside report lines, and ends
// its row before the first report line.
std::string without_dots(std::string text) {
    std::erase(text, '.');
    text.erase(0, text.find_first_not_of('\n'));
    return text;
}

struct GoldenCase {
    const char* dir;
    const char* config;       // relative to the case directory; "" for the bundled example's
    const char* c_file;       // written with OUTPUT_TYPE c_code
    const char* binary_file;  // written with OUTPUT_TYPE raw
};

const GoldenCase kCases[] = {
    {"example", "", "example_model.c", "example_model.bin"},
    {"conv2d", "settings.yaml", "model.c", "model.bin"},
    {"depthwise", "settings.yaml", "model.c", "model.bin"},
};

TEST(GoldenOutputs, CompileAgainByteForByte) {
    for (const GoldenCase& c : kCases) {
        SCOPED_TRACE(c.dir);
        TempDir dir;
        const fs::path stored = kGolden / c.dir;
        for (const auto& entry : fs::directory_iterator(stored)) fs::copy(entry.path(), dir / entry.path().filename().string());
        for (const char* output : {c.c_file, c.binary_file}) fs::remove(dir / output);

        const std::string config = *c.config ? std::string(c.config)
                                             : (fs::path(VELKOR_SOURCE_DIR) / "examples/example.yaml").string();
        const std::string run = "run -c '" + config + "' --set 'CONFIG_DIR=" + dir.path().string() + "'";
        const auto c_run = run_velkor(run + " --set OUTPUT_TYPE=c_code --set OUTPUT_FILE=" + c.c_file, dir.path());
        ASSERT_EQ(c_run.exit_code, 0) << c_run.output;
        const auto raw_run = run_velkor(run + " --set OUTPUT_TYPE=raw --set OUTPUT_FILE=" + c.binary_file, dir.path());
        ASSERT_EQ(raw_run.exit_code, 0) << raw_run.output;

        EXPECT_EQ(without_dots(c_run.output), without_dots(read_bytes(stored / "stdout.txt")));
        for (const char* output : {c.c_file, c.binary_file})
            EXPECT_TRUE(without_time_stamp(read_bytes(dir / output)) == without_time_stamp(read_bytes(stored / output)))
                << output << " differs from the stored output";
    }
}

}  // namespace
}  // namespace velkor::testing
