#include "chain_model.h"

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/ops.h"

namespace velkor::tools {

namespace {

// Small filter values of both signs within 7/32, varied from one filter to the next so that
// no two weight images are alike.
std::vector<double> filter_values(int64_t count, int64_t seed) {
    std::vector<double> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<double>((seed * 37 + i * 11) % 15 - 7) / 32.0;
    return values;
}

// input [1, channels] -> `layers` fully-connected layers of constant weights, for the v100 road.
ChainFiles write_dense_chain(const std::filesystem::path& dir, const ChainOptions& options) {
    using namespace velkor::tf;
    const int64_t c = options.channels;
    GraphBuilder b;
    std::string last = b.placeholder("input", DT_FLOAT, Shape{1, c});
    ChainFiles files;
    for (int64_t i = 1; i <= options.pairs; ++i) {
        const std::string fc = fmt::format("fc_{}", i);
        auto weights = b.constant(fc + "/weights", DT_FLOAT, {c, c}, filter_values(c * c, i));
        b.op("MatMul", fc, {last, weights}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
        files.weights += c * c;
        last = fc;
    }
    const std::string stem = fmt::format("chain_v100_{}", options.pairs);
    files.model = dir / (stem + ".pb");
    files.config = dir / (stem + ".yaml");
    b.write(files.model.string());
    write_file_atomic(files.config.string(),
                      fmt::format("MODEL_FILE: {0}.pb\nGENERATION: v100\nINPUT_OPS:\n  input: [1, {1}]\nOUTPUT_OPS: [{2}]\n"
                                  "OUTPUT_TYPE: {3}\nOUTPUT_FILE: {0}.{4}\n",
                                  stem, c, last, options.output, options.output == "raw" ? "bin" : "c"));
    return files;
}

// `inputs` placeholders [1, channels] summed by a chain of Adds into one output: a model whose
// inputs outnumber its ops, for the costs that grow with the inputs; of kind outputs, each
// input through a Relu of its own to an output of its own, for those that grow with the outputs.
ChainFiles write_input_chain(const std::filesystem::path& dir, const ChainOptions& options) {
    using namespace velkor::tf;
    const int64_t c = options.channels;
    const bool v100 = options.generation == "v100";
    std::vector<v180::ops::ScaleRecord> records;
    auto record = [&](const std::string& name, double max) {
        records.push_back({name, static_cast<int64_t>(records.size()), max / 32768, max, v180::numkit::Format::Int16});
    };
    GraphBuilder b;
    std::string inputs, outputs, last;
    const bool own_outputs = options.kind == "outputs";
    for (int64_t i = 1; i <= options.pairs; ++i) {
        const std::string input = b.placeholder(fmt::format("x_{}", i), DT_FLOAT, Shape{1, c});
        inputs += fmt::format("  {}: [1, {}]\n", input, c);
        record(input, 4);
        if (own_outputs) {
            const std::string relu = fmt::format("relu_{}", i);
            b.op("Relu", relu, {input}).attr("T", DT_FLOAT);
            record(relu, 4);
            outputs += (outputs.empty() ? "" : ", ") + relu;
            continue;
        }
        if (i == 1) {
            last = input;
            continue;
        }
        const std::string add = fmt::format("add_{}", i);
        b.op("Add", add, {last, input}).attr("T", DT_FLOAT);
        record(add, 4.0 * static_cast<double>(i));
        last = add;
    }
    // A single input is its own output: the model needs one op.
    if (!own_outputs && options.pairs == 1) {
        b.op("Relu", "relu", {last}).attr("T", DT_FLOAT);
        record("relu", 4);
        last = "relu";
    }
    if (!own_outputs) outputs = last;
    const std::string stem = fmt::format("{}_{}_{}", own_outputs ? "outputs" : "inputs", options.generation, options.pairs);
    ChainFiles files;
    files.model = dir / (stem + ".pb");
    files.config = dir / (stem + ".yaml");
    b.write(files.model.string());
    std::string config = fmt::format("MODEL_FILE: {0}.pb\nINPUT_OPS:\n{1}OUTPUT_OPS: [{2}]\nOUTPUT_TYPE: {3}\nOUTPUT_FILE: {0}.{4}\n",
                                     stem, inputs, outputs, options.output, options.output == "raw" ? "bin" : "c");
    if (v100 || options.generation == "v150") config += fmt::format("GENERATION: {}\n", options.generation);
    if (!v100) {
        files.scales = dir / (stem + "_scales.json");
        v180::ops::write_scale_file(files.scales.string(), records);
        config += fmt::format("SCALE_FILE: {}_scales.json\n", stem);
    }
    write_file_atomic(files.config.string(), config);
    return files;
}

}  // namespace

ChainFiles write_chain_model(const std::filesystem::path& dir, const ChainOptions& options) {
    using namespace velkor::tf;
    if (options.generation != "v180" && options.generation != "v150" && options.generation != "v100")
        error("chain generation {} not supported: v180, v150 or v100", options.generation);
    if (options.pairs < 1 || options.channels < 1 || options.size < 3)
        error("a chain needs at least one pair, one channel and an input of at least 3 x 3");
    if (options.kind != "conv" && options.kind != "conv_bias" && options.kind != "relu" && options.kind != "inputs" &&
        options.kind != "outputs")
        error("chain kind {} not supported: conv, conv_bias, relu, inputs or outputs", options.kind);
    const std::optional<v180::numkit::Format> format = v180::numkit::parse_format(options.format);
    if (format != v180::numkit::Format::Int8 && format != v180::numkit::Format::Int16)
        error("chain format {} not supported: int8 or int16", options.format);
    if (options.output != "c_code" && options.output != "raw")
        error("chain output {} not supported: c_code or raw", options.output);
    std::filesystem::create_directories(dir);
    if (options.kind == "inputs" || options.kind == "outputs") return write_input_chain(dir, options);
    if (options.generation == "v100") return write_dense_chain(dir, options);

    const int64_t c = options.channels;
    // 1x1 depthwise filters: the depthwise command pads nothing, so a larger kernel would
    // shrink the map away within a few pairs.
    const Shape input_shape{1, options.size, options.size, c}, dw_shape{1, 1, c, 1}, pw_shape{1, 1, c, c};
    // Inputs in [-4, 4), filters within 1/4, every layer output within 8.
    const bool int8 = format == v180::numkit::Format::Int8;
    const double q = int8 ? 128 : 32768;
    std::vector<v180::ops::ScaleRecord> records;
    auto record = [&](const std::string& name, double max) {
        records.push_back({name, static_cast<int64_t>(records.size()), max / q, max, *format});
    };

    GraphBuilder b;
    ChainFiles files;
    // A 1x1 convolution of `input` by the filter `name`/weights, with its scale records; of kind
    // conv_bias, with a BiasAdd behind it, as trained graphs have their layers (the compile folds
    // it into the convolution). The name of the layer's output.
    const bool biased = options.kind == "conv_bias";
    auto layer = [&](const char* type, const std::string& name, const std::string& input, const Shape& filter,
                     int64_t seed) {
        auto weights = b.constant(name + "/weights", DT_FLOAT, filter, filter_values(num_elements(filter), seed));
        b.op(type, name, {input, weights})
            .attr("T", DT_FLOAT)
            .attr("strides", {1, 1, 1, 1})
            .attr("padding", "VALID")
            .attr("data_format", "NHWC")
            .attr("dilations", {1, 1, 1, 1});
        record(name + "/weights", 0.25);
        record(name, 8);
        files.weights += num_elements(filter);
        if (!biased) return name;
        const std::string add = name + "/bias_add";
        auto bias = b.constant(add + "/bias", DT_FLOAT, {c}, filter_values(c, seed + 1));
        b.op("BiasAdd", add, {name, bias}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
        record(add + "/bias", 0.25);
        record(add, 8);
        files.weights += c;
        return add;
    };
    std::string last = b.placeholder("input", DT_FLOAT, input_shape);
    record("input", 4);
    for (int64_t i = 1; i <= options.pairs; ++i) {
        if (options.kind == "relu") {
            const std::string relu = fmt::format("relu_{}", i);
            b.op("Relu", relu, {last}).attr("T", DT_FLOAT);
            record(relu, 4);
            last = relu;
            continue;
        }
        const std::string dw = layer("DepthwiseConv2dNative", fmt::format("dw_{}", i), last, dw_shape, 2 * i);
        last = layer("Conv2D", fmt::format("pw_{}", i), dw, pw_shape, 2 * i + 1);
    }

    const bool v150 = options.generation == "v150";
    const std::string stem = fmt::format("{}chain_{}{}", options.kind == "relu" ? "relu_" : biased ? "bias_" : "",
                                         v150 ? "v150_" : "", options.pairs);
    files.model = dir / (stem + ".pb");
    files.scales = dir / (stem + "_scales.json");
    files.config = dir / (stem + ".yaml");
    b.write(files.model.string());
    v180::ops::write_scale_file(files.scales.string(), records);
    write_file_atomic(files.config.string(),
                      std::string(v150 ? "GENERATION: v150\n" : "") +
                      fmt::format("MODEL_FILE: {0}.pb\nSCALE_FILE: {0}_scales.json\nINPUT_OPS:\n  input: [1, {1}, {1}, {2}]\n"
                                  "OUTPUT_OPS: [{3}]\nOUTPUT_TYPE: {5}\nOUTPUT_FILE: {0}.{6}\nDATA_COMPRESS_ENABLE: {4}\n",
                                  stem, options.size, c, last, int8 ? "true" : "false", options.output,
                                  options.output == "raw" ? "bin" : "c"));
    return files;
}

}  // namespace velkor::tools
