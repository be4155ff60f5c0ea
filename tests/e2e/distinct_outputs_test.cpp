// Two outputs of one run that would be one file, however their paths reach it: the run is
// refused with one "[ERROR] " that names both, and the folder is left as it was.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "example_model.h"
#include "support/cli.h"
#include "support/ramp.h"
#include "support/scale_rows.h"
#include "support/small_models.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

const char* const kHistogramConfig =
    "MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\n"
    "OUTPUT_OPS: [pointwise]\nOUTPUT_TYPE: c_code\nOUTPUT_FILE: example_model.c\n"
    "SAVE_HIST: true\nSAVE_HIST_DIR: hist\n";

// A graph of two weights whose names differ only where the histogram's file name replaces
// characters, with a scale record for every node, in place of the example.
void write_twin_weights(const TempDir& dir, const std::function<void(tf::GraphBuilder&)>& build) {
    tf::GraphBuilder b;
    build(b);
    b.write((dir / "example_model.pb").string());
    std::vector<ScaleRow> rows;
    for (const auto& node : b.graph().node()) rows.push_back({node.name(), 1.0 / 256, 128, v180::numkit::Format::Int16});
    write_scale_rows(dir, rows);
}

// Two convolutions by "pointwise/weights" and "pointwise_weights".
void twin_filters(tf::GraphBuilder& b) {
    b.placeholder("input", tf::DT_FLOAT, Shape{1, 10, 10, 4});
    const std::vector<int64_t> unit = {1, 1, 1, 1};
    conv_layer(b, "first", "input", {"pointwise/weights", {1, 1, 4, 4}, 0.125, unit, "VALID", "NHWC"});
    conv_layer(b, "pointwise", "first", {"pointwise_weights", {1, 1, 4, 4}, 0.25, unit, "VALID", "NHWC"});
}

// Two matrix products by the frozen variables "fc1/W" and "fc1_W", read as "fc1/W/read" and
// "fc1_W/read".
void twin_variables(tf::GraphBuilder& b) {
    auto x = b.placeholder("input", tf::DT_FLOAT, Shape{1, 8});
    const auto variable = [&](const std::string& name) {
        return float_op(b, "Identity", name + "/read", {b.constant(name, tf::DT_FLOAT, {8, 8}, ramp(64, 7, 0.125))});
    };
    float_op(b, "MatMul", "fc1", {x, variable("fc1/W")}).attr("transpose_a", false).attr("transpose_b", false);
    float_op(b, "MatMul", "pointwise", {"fc1", variable("fc1_W")}).attr("transpose_a", false).attr("transpose_b", false);
}

struct SharedFileCase {
    const char* name;
    std::function<void(const TempDir&)> prepare;  // what the case adds to the example and hist/
    std::string args;
    // The two outputs as the message names them, the first checked first; "@" is the folder.
    std::string first, second;
};

const std::string kHistogram = "the SAVE_HIST histogram of pointwise/weights @/hist/pointwise_weights.jpg";

const SharedFileCase kSharedFiles[] = {
    {"output named as a histogram", nullptr, "--set OUTPUT_FILE=hist/pointwise_weights.jpg",
     "OUTPUT_FILE @/hist/pointwise_weights.jpg", kHistogram},
    {"container named as a histogram on v150", nullptr,
     "--generation v150 --set OUTPUT_TYPE=raw --set OUTPUT_FILE=hist/pointwise_weights.jpg",
     "OUTPUT_FILE @/hist/pointwise_weights.jpg", kHistogram},
    {"output through a link to a histogram not made yet",
     [](const TempDir& dir) { fs::create_symlink("hist/pointwise_weights.jpg", dir / "out.c"); },
     "--set OUTPUT_FILE=out.c", "OUTPUT_FILE @/out.c", kHistogram},
    {"output through a link to an older histogram",
     [](const TempDir& dir) {
         dir.write("hist/pointwise_weights.jpg", "older histogram");
         fs::create_symlink(dir / "hist/pointwise_weights.jpg", dir / "out.c");
     },
     "--set OUTPUT_FILE=out.c", "OUTPUT_FILE @/out.c", kHistogram},
    {"output hard-linked to an older histogram",
     [](const TempDir& dir) {
         dir.write("hist/pointwise_weights.jpg", "older histogram");
         fs::create_hard_link(dir / "hist/pointwise_weights.jpg", dir / "out.c");
     },
     "--set OUTPUT_FILE=out.c", "OUTPUT_FILE @/out.c", kHistogram},
    {"output through ..", nullptr, "--set OUTPUT_FILE=hist/sub/../pointwise_weights.jpg",
     "OUTPUT_FILE @/hist/sub/../pointwise_weights.jpg", kHistogram},
    {"histograms through a linked folder", [](const TempDir& dir) { fs::create_directory_symlink("hist", dir / "drawn"); },
     "--set SAVE_HIST_DIR=drawn --set OUTPUT_FILE=hist/pointwise_weights.jpg", "OUTPUT_FILE @/hist/pointwise_weights.jpg",
     "the SAVE_HIST histogram of pointwise/weights @/drawn/pointwise_weights.jpg"},
    {"two filters to one histogram", [](const TempDir& dir) { write_twin_weights(dir, twin_filters); }, "",
     "the SAVE_HIST histogram of pointwise/weights @/hist/pointwise_weights.jpg",
     "the SAVE_HIST histogram of pointwise_weights @/hist/pointwise_weights.jpg"},
    {"two filters to one histogram on v150", [](const TempDir& dir) { write_twin_weights(dir, twin_filters); },
     "--generation v150", "the SAVE_HIST histogram of pointwise/weights @/hist/pointwise_weights.jpg",
     "the SAVE_HIST histogram of pointwise_weights @/hist/pointwise_weights.jpg"},
    {"two variables to one histogram", [](const TempDir& dir) { write_twin_weights(dir, twin_variables); },
     "--set 'INPUT_OPS={input: [1, 8]}'", "the SAVE_HIST histogram of fc1/W/read @/hist/fc1_W_read.jpg",
     "the SAVE_HIST histogram of fc1_W/read @/hist/fc1_W_read.jpg"},
};

std::string in_folder(std::string text, const fs::path& dir) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) text.replace(at, 1, dir.string());
    return text;
}

TEST(DistinctOutputs, TwoOutputsOfOneFileAreRefusedNamingBothAndNothingIsWritten) {
    for (const SharedFileCase& c : kSharedFiles) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        examples::write_example_model(dir.path());
        dir.write("cfg.yaml", kHistogramConfig);
        fs::create_directories(dir / "hist/sub");
        if (c.prepare) c.prepare(dir);
        const auto before = snapshot(dir.path());
        const CliResult result = run_velkor("run -c cfg.yaml " + c.args, dir.path());
        EXPECT_EQ(result.exit_code, 1) << result.output;
        const std::string expected =
            "[ERROR] " + in_folder(c.first, dir.path()) + " and " + in_folder(c.second, dir.path()) +
            " are one file: one would replace the other";
        EXPECT_EQ(lines_starting(result.output, "[ERROR] "), std::vector<std::string>{expected}) << result.output;
        EXPECT_NE(result.output.find(expected + "\nError! Now Exit...\n"), std::string::npos) << result.output;
        EXPECT_EQ(differences(before, snapshot(dir.path())), "");
    }
}

}  // namespace
}  // namespace velkor::testing
