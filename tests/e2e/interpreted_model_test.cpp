// The real models calibrated by `velkor quant` (minmax) from a features file, compiled by
// `velkor run`, run by the test interpreter on the first sample and compared with the reference
// evaluator on that sample as the commands read it (rounded to half precision, then to the input's
// integer format). Every test skips when the models folder is absent.
//
// Bound: every MAC layer (fully-connected, convolution, depthwise) rounds its output and hands
// the error on, so a model's output stays within a number of its own output steps (its largest
// magnitude / 127 or / 32767) per MAC layer: 2 for int8, 4 for int16, where the requantiser's
// multiplier keeps as few as 13 bits once the combined scale falls below 2^-15.
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/npu_check.h"
#include "support/real_models.h"
#include "velkor/tf/graph.h"
#include "velkor/v180/ops.h"
#include "velkor/v180/scalewise.h"

namespace velkor::testing {
namespace {

using v180::numkit::Format;

// A shared real model with the MAC layers its bound counts and its further settings.
struct CheckedModel : RealModel {
    int mac_layers;
    const char* extra;
};

const CheckedModel kDnnS{DNN_S, 4, ""};
const CheckedModel kCnnS{CNN_S, 5, ""};
const CheckedModel kDsCnnS{DS_CNN_S, 9, "FUSE_BN: true\n"};

struct Road {
    const char* generation;
    Format format;
    double steps_per_layer;  // the bound, in output steps per MAC layer
};

// Calibrates `model` on four samples, compiles it on `road` and compares its output on the first
// sample with the reference evaluator's.
void expect_model_computes_its_graph(const CheckedModel& model, const Road& road) {
    TempDir dir;
    dir.write("feats.csv", lcg_features(4, sample_size(model), 11));
    const std::string settings =
        fmt::format("MODEL_FILE: {}\nINPUT_OPS: {{{}: [{}]}}\nOUTPUT_OPS: [{}]\nSCALE_FILE: scales.json\n"
                    "IN_FEATS_FILE: feats.csv\nQUANT_METHOD: minmax\nGENERATION: {}\nDATA_COMPRESS_ENABLE: {}\n{}",
                    model_path(model.file).string(), model.input, fmt::join(model.shape, ", "), model.output,
                    road.generation, road.format == Format::Int8 ? "true" : "false", model.extra);
    dir.write("quant.yaml", settings);
    const CliResult quant = run_velkor("quant -c quant.yaml", dir.path());
    ASSERT_EQ(quant.exit_code, 0) << quant.output;

    const auto samples = v180::scalewise::read_features((dir / "feats.csv").string(), model.shape);
    const std::vector<double> fed = half_rounded(samples.at(0).at(0).to_doubles());
    const std::optional<Run> run = compile_and_run(dir, settings, {{model.input, model.shape, fed}});
    ASSERT_TRUE(run);

    const std::vector<Feed> read = as_converted({{model.input, model.shape, fed}},
                                                v180::ops::read_scale_file((dir / "scales.json").string()));
    const std::vector<double> want =
        reference_outputs(tf::read_graph_def(model_path(model.file).string()), read, {model.output})[0];
    const auto& row = v180::numkit::format_row(road.format);
    const double range = largest_magnitude(want);
    const double steps = road.steps_per_layer * model.mac_layers;
    const double bound = steps * range / static_cast<double>(row.max);
    const Gap gap = largest_gap(run->outputs[0], want);
    std::cout << fmt::format("{} {} {}: {} commands, gap {:.3g} = {:.2f} steps of {:.3g} (bound {} steps)\n",
                             model.file, road.generation, v180::numkit::format_name(road.format),
                             [&] {
                                 int64_t n = 0;
                                 for (const auto& [kind, k] : run->kinds) n += k;
                                 return n;
                             }(),
                             gap.largest, gap.largest / (range / static_cast<double>(row.max)),
                             range / static_cast<double>(row.max), steps);
    EXPECT_LE(gap.largest, bound) << "element " << gap.at << ": " << run->outputs[0][gap.at]
                                  << " where the model gives " << want[gap.at];
}

const Road kRoads[] = {
    {"v180", Format::Int8, 2}, {"v180", Format::Int16, 4}, {"v150", Format::Int8, 2}, {"v150", Format::Int16, 4}};

TEST(InterpretedModels, DnnSAndCnnSComputeTheirGraphsOnBothRoads) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    for (const CheckedModel& model : {kDnnS, kCnnS})
        for (const Road& road : kRoads) {
            SCOPED_TRACE(fmt::format("{} {} {}", model.file, road.generation, v180::numkit::format_name(road.format)));
            expect_model_computes_its_graph(model, road);
        }
}

TEST(InterpretedModels, DsCnnSComputesItsGraphToItsLastPointwiseLayerOnTheV150Road) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    for (const Road& road : kRoads) {
        if (std::string(road.generation) != "v150") continue;
        SCOPED_TRACE(v180::numkit::format_name(road.format));
        expect_model_computes_its_graph(kDsCnnS, road);
    }
}

}  // namespace
}  // namespace velkor::testing
