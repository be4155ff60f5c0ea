// A setting that names a node the compile does not use, or a node of another kind than the key
// is for, does nothing: the compile says so in one "[WARN] " line and goes on. (Names of no
// node, and weights named by their constant in place of their reader, are refused: those rows
// are in the bad-input table.)
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "example_model.h"
#include "support/cli.h"
#include "support/scale_rows.h"
#include "support/small_models.h"
#include "velkor/tf/graph_builder.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Prepares the directory beside the bundled example; returns the command-line words.
using NamedWarnSetup = std::function<std::string(const TempDir&)>;

struct NamedWarnCase {
    const char* name;
    NamedWarnSetup setup;
    std::string warned;  // what the one "[WARN] " line holds
    const char* written;  // the file the command writes
};

NamedWarnSetup example_words(const std::string& words) {
    return [words](const TempDir&) { return "run -c cfg.yaml " + words; };
}
NamedWarnSetup example_quant(const std::string& words) {
    return [words](const TempDir& dir) {
        dir.write("feats.csv", testing::lcg_features(2, 400, 7));
        return "quant -c cfg.yaml --set IN_FEATS_FILE=feats.csv --set SCALE_FILE=q.json " + words;
    };
}
// x [1, 8] -> MatMul "fc" by w [8, 4] -> Mean "out" over axis 1, on the v100 road.
NamedWarnSetup v100_mean(const std::string& words) {
    return [words](const TempDir& dir) {
        tf::GraphBuilder b;
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8});
        auto fc = b.op("MatMul", "fc", {x, b.constant("w", tf::DT_FLOAT, {8, 4}, {0.5})}).attr("T", tf::DT_FLOAT);
        b.op("Mean", "out", {fc, b.constant("axis", tf::DT_INT32, {1}, {1})}).attr("T", tf::DT_FLOAT).attr("keep_dims", true);
        b.write((dir / "example_model.pb").string());
        return "run -c cfg.yaml --generation v100 --set 'INPUT_OPS={x: [1, 8]}' --set OUTPUT_OPS=[out] " + words;
    };
}

const NamedWarnCase kNamedWarnCases[] = {
    {"weight setting naming its op", example_words("--set 'PRUNE_OPS_RATIO={pointwise: 10}'"),
     "[WARN] config PRUNE_OPS_RATIO: \"pointwise\" is a Conv2D node, not the weight of a Conv2D, MatMul or "
     "BatchMatMulV2; the setting does nothing for it (its weight is \"pointwise/weights\"), in --set",
     "model.c"},
    // A depthwise filter is neither pruned nor plotted: its settings would change no byte.
    {"weight setting naming a depthwise filter", example_words("--set 'PRUNE_OPS_RATIO={depthwise/weights: 90}'"),
     "[WARN] config PRUNE_OPS_RATIO: \"depthwise/weights\" is a Const node, not the weight of a Conv2D, MatMul or "
     "BatchMatMulV2; the setting does nothing for it, in --set",
     "model.c"},
    {"v150 convolution setting naming a depthwise weight",
     example_words("--generation v150 --set EXCLUDE_CONV2D_COMPRESS_OPS=[depthwise/weights]"),
     "[WARN] config EXCLUDE_CONV2D_COMPRESS_OPS: \"depthwise/weights\" is a Const node, not the weight of a Conv2D",
     "model.c"},
    {"weight cut away by the outputs",
     example_words("--set OUTPUT_OPS=[depthwise] --set 'WEIGHT_MIN_MAX={pointwise/weights: [-1, 1]}'"),
     "[WARN] config WEIGHT_MIN_MAX: \"pointwise/weights\" is not in the compiled graph (cut away by INPUT_OPS and "
     "OUTPUT_OPS, or folded); the setting does nothing for it, in --set",
     "model.c"},
    {"timed op cut away", example_words("--generation v150 --set OUTPUT_OPS=[depthwise] --set DEBUG_TIME_OPS=[pointwise]"),
     "[WARN] config DEBUG_TIME_OPS: \"pointwise\" is not in the compiled graph", "model.c"},
    {"v120 batch-norm setting naming a convolution", example_quant("--generation v120 --set EXCLUDE_FUSE_BN_OPS=[pointwise]"),
     "[WARN] config EXCLUDE_FUSE_BN_OPS: \"pointwise\" is a Conv2D node, not a batch norm", "q.json"},
    {"v180 calibration, batch norm cut away", example_quant("--set OUTPUT_OPS=[depthwise] --set EXCLUDE_FUSE_BN_OPS=[pointwise]"),
     "[WARN] config EXCLUDE_FUSE_BN_OPS: \"pointwise\" is not in the compiled graph", "q.json"},
    {"v100 mean setting naming a MatMul", v100_mean("--set 'MEAN_SHRINK_OPS=[fc, fc]'"),
     "[WARN] config MEAN_SHRINK_OPS: \"fc\" is a MatMul node, not a Mean", "model.c"},
};

TEST(NamedSettings, ANameTheCompileDoesNotUseGetsOneWarningAndTheCompileGoesOn) {
    for (const NamedWarnCase& c : kNamedWarnCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        examples::write_example_model(dir.path());
        dir.write("cfg.yaml", "MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\n"
                              "OUTPUT_OPS: [pointwise]\n");
        const auto result = testing::run_velkor(c.setup(dir), dir.path());
        EXPECT_EQ(result.exit_code, 0) << result.output;
        std::istringstream lines(result.output);
        int warnings = 0;
        for (std::string line; std::getline(lines, line);) warnings += line.rfind("[WARN] ", 0) == 0;
        EXPECT_EQ(warnings, 1) << result.output;
        EXPECT_NE(result.output.find(c.warned), std::string::npos) << result.output;
        EXPECT_TRUE(fs::exists(dir / c.written)) << result.output;
    }
}

// The weight of a frozen variable goes by its reader's name, and that name prunes it.
TEST(NamedSettings, AVariableIsPrunedUnderItsReadersName) {
    // The rows are int8, as a calibration with DATA_COMPRESS_ENABLE writes them.
    const std::string settings =
        "SCALE_FILE: scales.json\nINPUT_OPS: {x: [1, 8]}\nOUTPUT_OPS: [fc1]\nDATA_COMPRESS_ENABLE: true\n";
    TempDir plain_dir, pruned_dir;
    for (const TempDir* dir : {&plain_dir, &pruned_dir})
        testing::write_scale_rows(*dir, {{"x", 1.0 / 64, 2}, {"fc1/W/read", 1.0 / 4, 32}, {"fc1", 1.0, 128}});
    const auto plain = testing::run_model(plain_dir, testing::read_variable, settings);
    const auto pruned = testing::run_model(pruned_dir, testing::read_variable, settings + "PRUNE_OPS_RATIO: {fc1/W/read: 50}\n");
    ASSERT_TRUE(plain.container && pruned.container) << plain.cli.output << pruned.cli.output;
    EXPECT_EQ(pruned.cli.output.find("[WARN] "), std::string::npos) << pruned.cli.output;
    EXPECT_EQ(plain.container->weight.size(), pruned.container->weight.size());
    EXPECT_NE(plain.container->weight, pruned.container->weight);
}

}  // namespace
}  // namespace velkor
