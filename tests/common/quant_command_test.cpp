// The calibration command a message gives: words a POSIX shell reads back as they were given.
#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/quant_command.h"

namespace velkor {
namespace {

TEST(QuantCommand, QuotesOnlyWhatTheShellWouldChange) {
    const struct {
        const char* word;
        const char* quoted;
    } cases[] = {
        {"SCALE_FILE=scales_v150.json", "SCALE_FILE=scales_v150.json"},
        {"CONFIG_DIR=/a/b-c@d%e+f:g,h", "CONFIG_DIR=/a/b-c@d%e+f:g,h"},
        {"OUTPUT_OPS=[add]", "'OUTPUT_OPS=[add]'"},
        {"MODEL_INFO=it's", "'MODEL_INFO=it'\\''s'"},
        {"SCALE_FILE=my scales.json", "'SCALE_FILE=my scales.json'"},
        {"MODEL_INFO=$HOME", "'MODEL_INFO=$HOME'"},
        {"", "''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell_word(c.word), c.quoted) << c.word;
        // The shell gives the word back as it was.
        if (*c.word) {
            EXPECT_EQ(testing::run_shell("printf %s " + shell_word(c.word)).output, c.word) << c.word;
        }
    }
}

// The file, --generation for another than the default, then the overrides in order; the one
// the command line makes of --generation, and a key never shown, are not repeated as they are.
TEST(QuantCommand, RepeatsTheRunsFileGenerationAndOverrides) {
    testing::TempDir dir;
    const auto file = dir.write("my model.yaml", "MODEL_FILE: m.pb\n");
    const Config cfg = Config::load_file(
        file.string(), {"SCALE_FILE=s.json", "MODEL_DECRYPT_KEY=secret.pem", "OUTPUT_OPS=[a]", "GENERATION=v150"});
    EXPECT_EQ(quant_command(cfg), "velkor quant -c '" + file.string() +
                                      "' --generation v150 --set SCALE_FILE=s.json --set MODEL_DECRYPT_KEY=... --set "
                                      "'OUTPUT_OPS=[a]'");
    EXPECT_EQ(quant_command(Config::load_file(file.string())), "velkor quant -c '" + file.string() + "'");
    EXPECT_EQ(quant_command(Config()), "velkor quant -c <config>");
}

// A word that a message may not show as it stands (past 80 bytes, escaped, key material) is shown
// as every text a user gave is: the command is then one to complete by hand.
TEST(QuantCommand, AWordNotShownAsItStandsIsShownAsEveryText) {
    testing::TempDir dir;
    const std::string file = dir.write("m.yaml", "MODEL_FILE: m.pb\n").string();
    const std::string line = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
    const Config cfg = Config::load_file(file, {"MODEL_INFO=" + std::string(100, 'x'), "CORENAME=caf\xc3\xa9", "QUANT_METHOD=kld",
                                                "SCALE_FILE=" + line});
    EXPECT_EQ(quant_command(cfg), "velkor quant -c " + file + " --set MODEL_INFO=" + std::string(80, 'x') +
                                      "... (100 bytes) --set CORENAME=caf\\u00E9 --set QUANT_METHOD=kld --set SCALE_FILE=(a text of "
                                      "64 bytes that may be key material)");
}

}  // namespace
}  // namespace velkor
