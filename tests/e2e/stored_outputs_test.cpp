// Compiles the bundled example, generated chains and stored Conv2D and depthwise graphs and
// compares every output byte, and the printed reports, with stored files. Those files come from
// a compiler known to be right, so a change meant to make the compile cheaper, or a reshaping
// of the code, shows here the moment it changes a byte.
//
// VELKOR_WRITE_FIXTURES=1 rewrites the stored files from this build (then review the diff).
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "chain_model.h"
#include "example_model.h"
#include "support/cli.h"
#include "velkor/common/fileio.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VELKOR_SOURCE_DIR) / "tests/e2e/fixtures/outputs";
const fs::path kGolden = fs::path(VELKOR_SOURCE_DIR) / "tests/e2e/golden_outputs";

// The info record holds the compile time; everything else must match byte for byte.
std::string without_time(const std::string& bytes) {
    static const std::regex stamp(R"(\(\d{14}\))");
    return std::regex_replace(bytes, stamp, "(YYYYMMDDhhmmss)");
}

// The progress dots come once a second, wherever the report has got to, and end their row
// before the next line: the comparison drops every dot and every empty line.
std::string without_progress(std::string text) {
    std::erase(text, '.');
    std::string lines;
    for (const char c : text)
        if (c != '\n' || (!lines.empty() && lines.back() != '\n')) lines += c;
    return lines;
}

void expect_stored(const fs::path& stored, const std::string& output, bool printed = false) {
    const std::string name = stored.filename().string();
    if (std::getenv("VELKOR_WRITE_FIXTURES")) write_file_atomic(stored.string(), output);
    ASSERT_TRUE(fs::exists(stored)) << stored;
    // Files stored with their time stamp compare as those stored without.
    std::string expected = without_time(read_file_bytes(stored.string())), actual = output;
    if (printed) {
        expected = without_progress(expected);
        actual = without_progress(actual);
    }
    if (expected == actual) return;
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    ADD_FAILURE() << name << " differs from the stored output at byte " << at << " of " << expected.size() << " (now "
                  << actual.size() << " bytes)";
}

struct Case {
    std::string name;
    tools::ChainOptions chain;  // pairs 0: the bundled example
    std::string settings;       // appended to the configuration
    std::string output;         // the file the configuration writes
};

TEST(StoredOutputs, CompilesMatchByteForByte) {
    const Case cases[] = {
        {"example", {0}, "", "example_model.c"},
        // int16 data and weights, as a binary container.
        {"chain100_int16", {100, 16, 4, "int16", "raw"}, "", "chain_100.bin"},
        // int8, compressed and pruned filters, C source with the op dump.
        {"chain100_int8",
         {100, 16, 4, "int8", "c_code"},
         "CONV2D_COMPRESS_ENABLE: true\nEXCLUDE_CONV2D_COMPRESS_OPS: [pw_2]\nVERBOSE: true\n"
         "PRUNE_OPS_RATIO: {pw_1/weights: 50, pw_2/weights: 12.5, pw_3/weights: 0, dw_4/weights: 25}\n",
         "chain_100.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path config;
        if (c.chain.pairs == 0) {
            examples::write_example_model(dir.path());
            config = fs::path(VELKOR_SOURCE_DIR) / "examples/example.yaml";
        } else {
            config = tools::write_chain_model(dir.path(), c.chain).config;
            write_file_atomic(config.string(), read_file_bytes(config.string()) + c.settings);
        }
        const auto result = run_velkor("run -c '" + config.string() + "' --set CONFIG_DIR=" + dir.path().string(), dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
        // The example's outputs are stored once, with its stored graph: the generator must still
        // write that graph.
        const fs::path printed = c.chain.pairs == 0 ? kGolden / "example/stdout.txt" : kFixtures / (c.name + ".out");
        const fs::path written = c.chain.pairs == 0 ? kGolden / "example" / c.output
                                                    : kFixtures / (c.name + "." + fs::path(c.output).extension().string().substr(1));
        // A message that says where a setting was given names the configuration by its path.
        std::string output = without_time(result.output);
        for (size_t at; (at = output.find(dir.path().string())) != std::string::npos;) output.replace(at, dir.path().string().size(), "{dir}");
        expect_stored(printed, output, true);
        expect_stored(written, without_time(read_file_bytes((dir / c.output).string())));
    }
}

// Stored graphs with their configuration and scale records, compiled again from the stored
// inputs to C source and to a container.
TEST(StoredOutputs, StoredGraphsCompileAgainByteForByte) {
    const struct {
        const char* dir;
        const char* config;       // relative to the case directory; "" for the bundled example's
        const char* c_file;       // written with OUTPUT_TYPE c_code
        const char* binary_file;  // written with OUTPUT_TYPE raw
    } cases[] = {
        {"example", "", "example_model.c", "example_model.bin"},
        {"conv2d", "settings.yaml", "model.c", "model.bin"},
        {"depthwise", "settings.yaml", "model.c", "model.bin"},
    };
    for (const auto& c : cases) {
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

        expect_stored(stored / "stdout.txt", c_run.output, true);
        for (const char* output : {c.c_file, c.binary_file})
            expect_stored(stored / output, without_time(read_file_bytes((dir / output).string())));
    }
}

}  // namespace
}  // namespace velkor::testing
