// The benches of the shared real models refuse a folder that lacks them, naming it and how to give
// another: a bench that measured nothing must not end as one that did.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

TEST(BenchModels, AFolderWithoutTheSharedModelsIsRefusedByName) {
    const TempDir dir;
    fs::create_directory(dir / "partial");
    dir.write("partial/DNN_S.pb", "");
    const std::string none = (dir / "none").string(), partial = (dir / "partial").string();
    const auto remedy = [](const char* option) {
        return fmt::format("; give the folder of the shared real models as {}, or configure the build with "
                           "-DVELKOR_MODELS_DIR=/path/to/models",
                           option);
    };
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {VELKOR_BENCH_TF, {none}, fmt::format("[ERROR] bench_tf: the models folder {} does not exist", none) + remedy("MODELS_DIR")},
        {VELKOR_BENCH_TF, {partial},
         fmt::format("[ERROR] bench_tf: the models folder {} holds no DS_CNN_S.pb, CNN_S.pb, LSTM_S.pb", partial) + remedy("MODELS_DIR")},
        // Without generated models either, bench_quant has nothing to measure.
        {VELKOR_BENCH_QUANT, {"--models", partial, "--kws", ""},
         fmt::format("[ERROR] bench_quant: the models folder {} holds no CNN_S.pb, DS_CNN_S.pb (and --kws names no generated "
                     "model)",
                     partial) + remedy("--models DIR")},
    };
    for (const auto& c : cases) {
        const ChildResult result = run_child(c.program, c.args, dir.path(), {}, std::chrono::seconds(60));
        EXPECT_EQ(result.status, 1) << c.line;
        EXPECT_EQ(result.out, "") << c.line;
        EXPECT_EQ(result.err, c.line + "\n");
    }
}

}  // namespace
}  // namespace velkor::testing
