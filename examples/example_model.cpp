#include "example_model.h"

#include "velkor/tf/graph_builder.h"
#include "velkor/v180/ops.h"

namespace velkor::examples {

using v180::numkit::Format;

namespace {
// A filter of `shape` with small values of both signs, in [-3/16, 3/16].
std::vector<double> filter_values(const Shape& shape) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    std::vector<double> values;
    for (int64_t i = 0; i < count; ++i) values.push_back(static_cast<double>((i % 7) - 3) / 16.0);
    return values;
}
}  // namespace

void write_example_model(const std::filesystem::path& dir) {
    using namespace velkor::tf;
    std::filesystem::create_directories(dir);

    // input [1, 10, 10, 4] -> 3x3 depthwise convolution (VALID) -> 1x1 convolution to 8 channels.
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 10, 10, 4});
    const Shape dw_shape{3, 3, 4, 1}, pw_shape{1, 1, 4, 8};
    auto dw_w = b.constant("depthwise/weights", DT_FLOAT, dw_shape, filter_values(dw_shape));
    auto dw = b.op("DepthwiseConv2dNative", "depthwise", {input, dw_w})
                  .attr("T", DT_FLOAT)
                  .attr("strides", {1, 1, 1, 1})
                  .attr("padding", "VALID")
                  .attr("data_format", "NHWC")
                  .attr("dilations", {1, 1, 1, 1});
    auto pw_w = b.constant("pointwise/weights", DT_FLOAT, pw_shape, filter_values(pw_shape));
    b.op("Conv2D", "pointwise", {dw, pw_w})
        .attr("T", DT_FLOAT)
        .attr("strides", {1, 1, 1, 1})
        .attr("padding", "VALID")
        .attr("data_format", "NHWC")
        .attr("dilations", {1, 1, 1, 1});
    b.write((dir / "example_model.pb").string());

    // int16 scales from the ranges: inputs in [-4, 4), filters within 1/4, outputs within 8.
    const double q = 32768;
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"input", 0, 4 / q, 4, Format::Int16},
                                                                 {"depthwise/weights", 1, 0.25 / q, 0.25, Format::Int16},
                                                                 {"depthwise", 2, 8 / q, 8, Format::Int16},
                                                                 {"pointwise/weights", 3, 0.25 / q, 0.25, Format::Int16},
                                                                 {"pointwise", 4, 8 / q, 8, Format::Int16}});
}

Config example_config(const std::filesystem::path& dir) {
    Config cfg;
    cfg.set("CONFIG_DIR", dir.string());
    cfg.set("MODEL_FILE", "example_model.pb");
    cfg.set("SCALE_FILE", "scales.json");
    cfg.set("INPUT_OPS", "{input: [1, 10, 10, 4]}");
    cfg.set("OUTPUT_OPS", "[pointwise]");
    cfg.set("OUTPUT_FILE", "example_model.c");
    cfg.set("QUIET", "true");
    return cfg;
}

}  // namespace velkor::examples
