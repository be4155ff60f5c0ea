// The reports the README quotes under "## Reading the reports", as the runs it names print them:
// each block indented by four spaces in those sections is found whole in the output of its run.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/readme.h"

namespace velkor::testing {
namespace {

TEST(ReadmeReports, TheQuotedReportsAreWhatTheirRunsPrint) {
    const auto models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no real models folder at " << VELKOR_MODELS_DIR;
    TempDir dir;
    // The quick start's cut of DNN_S, and LSTM_S as the family table cuts it.
    dir.write("dnn.yaml", fmt::format("MODEL_FILE: {}\nINPUT_OPS: {{Reshape: [1, 250]}}\nOUTPUT_OPS: [add]\n"
                                      "IN_FEATS_FILE: features.csv\n",
                                      model_path("DNN_S.pb").string()));
    dir.write("features.csv", lcg_features(20, 250, 1));
    dir.write("lstm.yaml", fmt::format("MODEL_FILE: {}\nINPUT_OPS: {{Reshape_1: [1, 25, 10]}}\nOUTPUT_OPS: [Output-Layer/add]\n",
                                       model_path("LSTM_S.pb").string()));
    const CliResult quant = run_velkor("quant -c dnn.yaml", dir.path());
    ASSERT_EQ(quant.exit_code, 0) << quant.output;
    const CliResult dnn = run_velkor("run -c dnn.yaml --set VERBOSE=true", dir.path());
    ASSERT_EQ(dnn.exit_code, 0) << dnn.output;
    const CliResult lstm = run_velkor("run -c lstm.yaml --generation v100", dir.path());
    ASSERT_EQ(lstm.exit_code, 0) << lstm.output;

    const struct {
        const char* heading;
        std::string output;
    } sections[] = {
        {"### The memory allocation summary", without_dots(dnn.output)},
        {"### FLOPs and the op dump", without_dots(dnn.output)},
        {"### v100's MCU configuration", without_dots(lstm.output)},
    };
    for (const auto& section : sections) {
        const std::vector<std::string> blocks = readme_indented_blocks(section.heading);
        EXPECT_EQ(blocks.size(), 1u) << section.heading;
        for (const std::string& block : blocks)
            EXPECT_NE(section.output.find(block), std::string::npos)
                << section.heading << ": the README's\n" << block << "is not in\n" << section.output;
    }
}

}  // namespace
}  // namespace velkor::testing
