// Compiles the bundled example and generated chains and compares every output byte, and the
// printed reports, with stored files. Those files come from a compiler known to be right, so
// a change meant to make the compile cheaper shows here the moment it changes a byte.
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

void expect_stored(const std::string& name, const std::string& output, bool printed = false) {
    const fs::path stored = kFixtures / name;
    if (std::getenv("VELKOR_WRITE_FIXTURES")) write_file_atomic(stored.string(), output);
    ASSERT_TRUE(fs::exists(stored)) << stored;
    std::string expected = read_file_bytes(stored.string()), actual = output;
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
        expect_stored(c.name + ".out", without_time(result.output), true);
        expect_stored(c.name + "." + fs::path(c.output).extension().string().substr(1),
                      without_time(read_file_bytes((dir / c.output).string())));
    }
}

}  // namespace
}  // namespace velkor::testing
