#include "support/small_models.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/ramp.h"

namespace velkor::testing {

int64_t element_count(const Shape& shape) {
    int64_t count = 1;
    for (const int64_t d : shape) count *= d;
    return count;
}

tf::NodeBuilder float_op(tf::GraphBuilder& b, const std::string& type, const std::string& name,
                         const std::vector<std::string>& inputs) {
    return b.op(type, name, inputs).attr("T", tf::DT_FLOAT);
}

tf::NodeBuilder window_op(tf::GraphBuilder& b, const std::string& type, const std::string& name,
                          const std::vector<std::string>& inputs, const std::vector<int64_t>& strides,
                          const std::string& padding, const std::string& format) {
    return float_op(b, type, name, inputs).attr("strides", strides).attr("padding", padding).attr("data_format", format);
}

tf::NodeBuilder pool_op(tf::GraphBuilder& b, const std::string& type, const std::string& name, const std::string& input,
                        const std::vector<int64_t>& ksize, const std::vector<int64_t>& strides,
                        const std::string& padding, const std::string& format) {
    return float_op(b, type, name, {input})
        .attr("ksize", ksize)
        .attr("strides", strides)
        .attr("padding", padding)
        .attr("data_format", format);
}

tf::NodeBuilder conv_layer(tf::GraphBuilder& b, const std::string& name, const std::string& input, const ConvLayer& layer) {
    b.constant(layer.weight, tf::DT_FLOAT, layer.filter, ramp(element_count(layer.filter), 7, layer.step));
    return window_op(b, layer.type, name, {input, layer.weight}, layer.strides, layer.padding, layer.format);
}

tf::NodeBuilder dense_layer(tf::GraphBuilder& b, const std::string& name, const std::string& input,
                            const std::string& weight, const Shape& shape, const std::vector<double>& values) {
    b.constant(weight, tf::DT_FLOAT, shape, values);
    return float_op(b, "MatMul", name, {input, weight}).attr("transpose_a", false).attr("transpose_b", false);
}

tf::NodeBuilder constant_operand(tf::GraphBuilder& b, const std::string& type, const std::string& name,
                                 const std::string& input, const std::string& operand, const Shape& shape,
                                 const std::vector<double>& values) {
    b.constant(operand, tf::DT_FLOAT, shape, values);
    return float_op(b, type, name, {input, operand});
}

void read_variable(tf::GraphBuilder& b) {
    std::vector<double> values(32);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i + 1);
    auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8});
    auto read = float_op(b, "Identity", "fc1/W/read", {b.constant("fc1/W", tf::DT_FLOAT, {8, 4}, values)});
    float_op(b, "MatMul", "fc1", {x, read}).attr("transpose_a", false).attr("transpose_b", false);
}

ModelRun run_model(const TempDir& dir, const ModelBuilder& build, const std::string& settings, Emit emit) {
    tf::GraphBuilder b;
    build(b);
    b.write((dir / "model.pb").string());
    const std::string model = "MODEL_FILE: model.pb\n" + settings;
    ModelRun run;
    if (emit == Emit::CAndContainer) {
        run.container = compile_c_and_container(dir, model, "cc", &run.cli.output);
        run.cli.exit_code = run.container ? 0 : 1;
        return run;
    }
    dir.write("raw.yaml", model + "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
    run.cli = run_velkor("run -c raw.yaml", dir.path());
    if (run.cli.exit_code == 0) run.container = read_container(dir / "model.bin");
    return run;
}

void expect_stopped(const TempDir& dir, const ModelRun& run, const std::string& message) {
    EXPECT_EQ(run.cli.exit_code, 1) << run.cli.output;
    EXPECT_NE(run.cli.output.find(message), std::string::npos) << run.cli.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "model.bin"));
}

}  // namespace velkor::testing
