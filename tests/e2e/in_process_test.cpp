// Compiles of different models one after another in one process give the bytes that separate
// processes give: nothing of one compile (op numbers, settings, the reference book) leaks into
// the next.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "chain_model.h"
#include "example_model.h"
#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/fileio.h"
#include "velkor/v100/dotline.h"
#include "velkor/v122/compiler.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

std::string stamp_free(const std::string& bytes) {
    static const std::regex stamp(R"(\(\d{14}\))");
    return std::regex_replace(bytes, stamp, "(YYYYMMDDhhmmss)");
}

TEST(InProcess, CompilesInOneProcessMatchSeparateProcesses) {
    TempDir dir;
    examples::write_example_model(dir.path());
    const fs::path example_config = fs::path(VELKOR_SOURCE_DIR) / "examples/example.yaml";
    const fs::path chain_config = tools::write_chain_model(dir / "chain", {10, 16, 4, "int8", "raw"}).config;
    const fs::path dense_config = tools::write_chain_model(dir / "dense", {3, 8, 3, "int16", "raw", "v100"}).config;
    // The example as a container (its op numbers stand in the record), then a chain on the v150
    // road, a chain on the v100 road, the example again and the v100 chain again.
    struct Compile {
        fs::path config;
        std::vector<std::string> sets;
        std::string output;
    };
    const std::string base = "CONFIG_DIR=" + dir.path().string();
    const Compile compiles[] = {
        {example_config, {base, "OUTPUT_TYPE=raw", "OUTPUT_FILE=first.bin", "QUIET=true"}, "first.bin"},
        {chain_config, {"CONFIG_DIR=" + (dir / "chain").string(), "GENERATION=v150", "OUTPUT_FILE=../second.bin", "QUIET=true"},
         "second.bin"},
        {dense_config, {"CONFIG_DIR=" + (dir / "dense").string(), "OUTPUT_FILE=../fourth.bin", "QUIET=true"}, "fourth.bin"},
        {example_config, {base, "OUTPUT_TYPE=raw", "OUTPUT_FILE=third.bin", "QUIET=true"}, "third.bin"},
        {dense_config, {"CONFIG_DIR=" + (dir / "dense").string(), "OUTPUT_FILE=../fifth.bin", "QUIET=true"}, "fifth.bin"},
    };
    std::vector<std::string> separate;
    for (const Compile& c : compiles) {
        std::string args = "run -c '" + c.config.string() + "'";
        for (const std::string& set : c.sets) args += " --set '" + set + "'";
        const auto result = run_velkor(args, dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
        separate.push_back(stamp_free(read_file_bytes((dir / c.output).string())));
        fs::remove(dir / c.output);
    }
    {
        const fs::path cwd = fs::current_path();
        fs::current_path(dir.path());
        for (const Compile& c : compiles) {
            ConfigScope scope(Config::load_file(c.config.string(), c.sets));
            ::testing::internal::CaptureStdout();
            v122::compiler::run();
            // Said by the compile itself once its files are in place, there being no command line.
            EXPECT_TRUE(::testing::internal::GetCapturedStdout().ends_with("Compile OK.\n\n")) << c.output;
        }
        v100::dotline::SubInfo::shutdown();
        fs::current_path(cwd);
    }
    for (size_t i = 0; i < std::size(compiles); ++i)
        EXPECT_EQ(stamp_free(read_file_bytes((dir / compiles[i].output).string())), separate[i]) << compiles[i].output;
    EXPECT_EQ(separate[0], separate[3]);
    EXPECT_EQ(separate[2], separate[4]);
}

}  // namespace
}  // namespace velkor::testing
