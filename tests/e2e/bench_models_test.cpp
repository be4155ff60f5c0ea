// The benches of the shared real models refuse a folder that lacks them, naming it and how to give
// another: a bench that measured nothing must not end as one that did. A folder may hold the models
// flat or as they are published, one folder per family: the tests and the benches find them in
// either.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared_models.h"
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

// Two folders of links to the shared models: one flat, one as they are published.
TEST(BenchModels, TheSharedModelsAreFoundFlatAndInAFolderPerFamily) {
    const fs::path models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no real models folder at " << VELKOR_MODELS_DIR;
    const TempDir dir;
    const fs::path flat = dir / "flat", published = dir / "Pretrained_models";
    std::vector<std::string> names;
    for (const char* family : {"DNN", "CNN", "DS_CNN", "LSTM", "GRU", "Basic_LSTM", "CRNN"})
        for (const char* size : {"S", "M", "L"}) {
            const std::string name = fmt::format("{}_{}.pb", family, size);
            const fs::path graph = model_path(name);
            ASSERT_TRUE(fs::is_regular_file(graph)) << graph;
            fs::create_directories(flat);
            fs::create_directories(published / family);
            fs::create_symlink(graph, flat / name);
            fs::create_symlink(graph, published / family / name);
            EXPECT_EQ(shared_models::model_file(flat, name), flat / name);
            EXPECT_EQ(shared_models::model_file(published, name), published / family / name);
            names.push_back(name);
        }
    // A graph in neither place is named where the flat folder would hold it.
    EXPECT_EQ(shared_models::model_file(published, "DNN_XL.pb"), published / "DNN_XL.pb");
    std::sort(names.begin(), names.end());
    for (const fs::path& folder : {flat, published}) {
        std::vector<std::string> listed;
        for (const fs::path& graph : shared_models::model_files(folder)) listed.push_back(graph.filename().string());
        EXPECT_EQ(listed, names) << folder;
    }
    // The bench reads its four graphs from the published layout as from the flat one.
    for (const fs::path& folder : {flat, published}) {
        const ChildResult bench =
            run_child(VELKOR_BENCH_TF, {"-n", "1", folder.string()}, dir.path(), {}, std::chrono::seconds(120));
        EXPECT_EQ(bench.status, 0) << bench.err;
        for (const char* graph : {"DS_CNN_S.pb", "CNN_S.pb", "DNN_S.pb", "LSTM_S.pb"})
            EXPECT_NE(bench.out.find(fmt::format("\n{}: ", graph)), std::string::npos) << bench.out;
    }
}

}  // namespace
}  // namespace velkor::testing
