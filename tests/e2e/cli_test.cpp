#include <filesystem>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::testing {
namespace {

// The last two lines of a failed road: the reason, then the exit notice.
void expect_error_exit(const CliResult& result, const std::string& reason) {
    EXPECT_EQ(result.exit_code, 1) << result.output;
    const auto at = result.output.find("[ERROR] ");
    ASSERT_NE(at, std::string::npos) << result.output;
    EXPECT_NE(result.output.find(reason, at), std::string::npos) << result.output;
    const std::string tail = "Error! Now Exit...\n";
    ASSERT_GE(result.output.size(), tail.size());
    EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail) << result.output;
}

TEST(Cli, HelpExplainsTheFourCommands) {
    const auto result = run_velkor("--help");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.output.find("Four commands; run and quant are driven by one YAML configuration:\n"), std::string::npos)
        << result.output;
    for (const char* command : {"\n  run    compile", "\n  quant  calibrate", "\n  keys   list", "\n  ops    list"})
        EXPECT_NE(result.output.find(command), std::string::npos) << command << "\n" << result.output;
}

TEST(Cli, BadConfigurationsEndWithAnErrorLine) {
    TempDir dir;
    dir.write("unknown.yaml", "MODEL_FILE: m.pb\nOUTPUT_OPZ: [y]\n");
    dir.write("malformed.yaml", "OUTPUT_OPS: [m.pb]]\n");
    dir.write("typed.yaml", "OP_FP16_UNIT_CHANNEL: wide\n");
    dir.write("ok.yaml", "OP_FP16_UNIT_CHANNEL: 32\n");
    expect_error_exit(run_velkor("run -c missing.yaml", dir.path()), "missing.yaml");
    // An empty path names no file, which "configuration file  not found" would leave to guess.
    for (const char* args : {"run -c ''", "quant -c '' --set OP_FP16_UNIT_CHANNEL=16"})
        expect_error_exit(run_velkor(args, dir.path()), "[ERROR] the configuration file's path is empty\n");
    // Nor does one of a space, which "configuration file   not found" left unseen.
    expect_error_exit(run_velkor("run -c ' '", dir.path()), "[ERROR] configuration file \\u0020 not found\n");
    expect_error_exit(run_velkor("run -c unknown.yaml", dir.path()), "OUTPUT_OPZ");
    expect_error_exit(run_velkor("run -c malformed.yaml", dir.path()), "malformed");
    expect_error_exit(run_velkor("quant -c typed.yaml", dir.path()), "OP_FP16_UNIT_CHANNEL");
    expect_error_exit(run_velkor("run -c ok.yaml --set OP_FP16_UNIT_CHANNEL=16 --set NOPE=1", dir.path()), "NOPE");
}

// The progress dots start with the session, and a driver that cannot be made fails at once:
// the dot and the error line race. Run often enough that a lost race would show.
TEST(Cli, AnEarlyFailureStartsItsErrorLineOnALineOfItsOwn) {
    TempDir dir;
    dir.write("cfg.yaml", "MODEL_FILE: m.pb\n");
    const char* const rows[] = {"run -c cfg.yaml --set GENERATION=v999", "quant -c cfg.yaml --set GENERATION=v999",
                                "run -c cfg.yaml --set GENERATION=v120"};
    constexpr int kRepeats = 100;
    for (const char* row : rows) {
        int torn = 0;
        std::string example;
        for (int i = 0; i < kRepeats; ++i) {
            const auto result = run_velkor(row, dir.path());
            const size_t at = result.output.find("[ERROR] ");
            if (result.exit_code != 1 || at == std::string::npos || (at > 0 && result.output[at - 1] != '\n')) {
                ++torn;
                example = result.output;
            }
        }
        EXPECT_EQ(torn, 0) << row << ": " << torn << " of " << kRepeats << " runs, such as:\n" << example;
    }
}

// The generations on offer are the registered drivers, on the command line, in its help and in
// the configuration's refusal.
TEST(Cli, GenerationsAreTheRegisteredDrivers) {
    TempDir dir;
    dir.write("cfg.yaml", "GENERATION: bogus\n");
    // On the command line it is a usage error: one "[ERROR] " line naming the registered
    // generations, the usage with them, status 2.
    const auto flag = run_velkor("run -c cfg.yaml --generation bogus", dir.path());
    EXPECT_EQ(flag.exit_code, 2) << flag.output;
    EXPECT_EQ(flag.output.rfind("[ERROR] velkor run: --generation: bogus not in {v180,v150,v100}\n", 0), 0) << flag.output;
    EXPECT_NE(flag.output.find("usage: velkor run   -c model.yaml [--set KEY=VALUE ...] [--generation v180|v150|v100]\n"),
              std::string::npos)
        << flag.output;
    EXPECT_EQ(flag.output.find("Error! Now Exit..."), std::string::npos) << flag.output;
    const auto help = run_velkor("run --help");
    EXPECT_NE(help.output.find("compile driver: v180, v150 or v100 (default v180)"), std::string::npos) << help.output;
    // `quant` takes the drivers with a calibration road, and v120: v100 has none.
    const auto quant_help = run_velkor("quant --help");
    EXPECT_NE(quant_help.output.find("--generation TEXT:{v180,v150,v120}"), std::string::npos) << quant_help.output;
    EXPECT_NE(quant_help.output.find("v180 or v150 scales (default v180); v120 fraction bits"), std::string::npos)
        << quant_help.output;
    const auto v100 = run_velkor("quant -c cfg.yaml --generation v100", dir.path());
    EXPECT_EQ(v100.exit_code, 2) << v100.output;
    EXPECT_EQ(v100.output.rfind("[ERROR] velkor quant: --generation: v100 has no calibration road: it reads no scale "
                                "file, so compile with velkor run alone\nusage: ",
                                0),
              0)
        << v100.output;
    EXPECT_NE(v100.output.find("velkor quant -c model.yaml [--set KEY=VALUE ...] [--generation v180|v150|v120]\n"),
              std::string::npos)
        << v100.output;
    expect_error_exit(run_velkor("run -c cfg.yaml", dir.path()),
                      "[ERROR] GENERATION bogus names no compile driver (v180, v150 or v100)");
}

// A report that cannot be written fails its command, whatever the command: the reason on
// standard error, the one channel left, and status 1. A road or a report file whose notice was
// lost leaves no file. A usage error writes nothing there and is left as it was.
TEST(Cli, ACommandWhoseStandardOutputFailsSaysWhyAndFails) {
    using namespace velkor::tf;
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 16});
    b.op("Relu", "relu", {input}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    dir.write("cfg.yaml", "MODEL_FILE: model.pb\nINPUT_OPS:\n  input: [1, 8, 8, 16]\nOUTPUT_OPS: [relu]\n"
                          "OUTPUT_FILE: out.c\nGENERATION: v150\n");
    const auto compiled = run_velkor("run -c cfg.yaml", dir.path());
    ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
    std::filesystem::remove(dir / "out.c");

    const std::string full = "[ERROR] cannot write the standard output: No space left on device\n";
    const std::string closed = "[ERROR] cannot write the standard output: Bad file descriptor\n";
    const struct {
        const char* args;
        std::string output;
    } rows[] = {
        {"keys >/dev/full", full},
        {"ops >/dev/full", full},
        {"ops --generation v100 >&-", closed},
        {"ops --yaml >/dev/full", full},
        {"--help >/dev/full", full},
        {"run -c cfg.yaml >/dev/full", full},
        {"run -c cfg.yaml >&-", closed},
    };
    for (const auto& row : rows) {
        const auto result = run_velkor(row.args, dir.path());
        EXPECT_EQ(result.exit_code, 1) << row.args;
        EXPECT_EQ(result.output, row.output) << row.args;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.c")) << row.args;
        EXPECT_FALSE(std::filesystem::exists(dir / "orta_op_info.yaml")) << row.args;
    }
    const auto usage = run_velkor("run >&-", dir.path());
    EXPECT_EQ(usage.exit_code, 2) << usage.output;
    EXPECT_EQ(usage.output.find("standard output"), std::string::npos) << usage.output;
}

TEST(Cli, KeysListsTheConfiguration) {
    const auto result = run_velkor("keys");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.output.find("MODEL_FILE"), std::string::npos);
    EXPECT_NE(result.output.find("OP_FP16_UNIT_CHANNEL"), std::string::npos);
    // The roads column: the key, its type, then the roads whose code reads it.
    for (const char* row : {"NRE                          a boolean                                v100                     true",
                            "BANDWIDTH_REPORT             a boolean                                v180, v150               false",
                            "SCALE_FILE                   a path                                   v180, v150, v120         scales.json",
                            "IN_FEATS_FILE                a path                                   v180, v150, v120         (empty)",
                            "MODEL_DECRYPT_KEY            a text                                   v150                     (empty)",
                            "INPUT_DATA                   a map of names to lists of numbers       v100                     {}"})
        EXPECT_NE(result.output.find(row), std::string::npos) << row << "\n" << result.output;
}

}  // namespace
}  // namespace velkor::testing
