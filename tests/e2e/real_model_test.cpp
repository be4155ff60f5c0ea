// The real models through the v180 road from the command line: DNN_S and CNN_S compiled with a
// scale file of the test's own, calibrated by `velkor quant` from a features file alone, and
// their op dump. Every test skips when the models folder is absent.
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/real_models.h"
#include "support/container.h"
#include "support/npu_check.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/matmul_cmd.h"
#include "velkor/v180/ops.h"
#include "velkor/v180/scalewise.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::bitloom::CmdAssist;
using v180::numkit::Format;



// The settings of `model` read from the models folder, with SCALE_FILE scales.json and the
// features feats.csv.
std::string settings(const RealModel& model) {
    return "MODEL_FILE: " + model_path(model.file).string() + "\nINPUT_OPS: {" + model.input + ": " +
           shape_text(model.shape) + "}\nOUTPUT_OPS: [" + model.output +
           "]\nSCALE_FILE: scales.json\nIN_FEATS_FILE: feats.csv\n";
}

// Writes feats.csv: four samples of the model's input.
void write_features(const TempDir& dir, const RealModel& model) {
    dir.write("feats.csv", lcg_features(4, v180::numkit::get_shape_num(model.shape), 11));
}

// The nodes the output needs, back to the input (both included; control inputs left out), and
// among them the layers: the input and every node that reads a layer.
struct ModelNodes {
    std::map<std::string, const NodeDef*> all;
    std::set<std::string> layers;
};

ModelNodes model_nodes(const GraphDef& graph, const RealModel& model) {
    std::map<std::string, const NodeDef*> by_name;
    for (const NodeDef& node : graph.node()) by_name[node.name()] = &node;
    auto inputs_of = [&](const NodeDef& node) {
        std::vector<std::string> names;
        for (const std::string& input : node.input())
            if (!input.starts_with("^")) names.push_back(input.substr(0, input.find(':')));
        return names;
    };
    ModelNodes nodes;
    std::vector<std::string> pending = {model.output};
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (!nodes.all.emplace(name, by_name.at(name)).second || name == model.input) continue;
        for (const std::string& input : inputs_of(*by_name.at(name))) pending.push_back(input);
    }
    nodes.layers = {model.input};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [name, node] : nodes.all)
            if (name != model.input && !nodes.layers.contains(name))
                for (const std::string& input : inputs_of(*node))
                    if (nodes.layers.contains(input)) grew = nodes.layers.insert(name).second;
    }
    return nodes;
}

double abs_max(const Tensor& tensor) {
    double top = 0;
    for (const float v : tensor.view<float>()) top = std::max(top, double{std::abs(v)});
    return top;
}

// The largest magnitude of every float layer output of the model over the samples of
// feats.csv, by the reference evaluator.
std::map<std::string, double> layer_maxima(const TempDir& dir, const RealModel& model) {
    const GraphDef graph = read_graph_def(model_path(model.file).string());
    const ModelNodes nodes = model_nodes(graph, model);
    const std::vector<std::string> fetches(nodes.layers.begin(), nodes.layers.end());
    Evaluator evaluator(graph);
    std::map<std::string, double> maxima;
    for (const auto& sample : v180::scalewise::read_features((dir / "feats.csv").string(), model.shape)) {
        const auto values = evaluator.run({{model.input, sample[0]}}, fetches);
        for (size_t k = 0; k < fetches.size(); ++k)
            if (values[k].dtype() == DT_FLOAT) maxima[fetches[k]] = std::max(maxima[fetches[k]], abs_max(values[k]));
    }
    return maxima;
}

// A scale file written by the test itself: every tensor int16, scaled to its largest magnitude
// over the features (a batch norm's scale and offset to its multiplier and addend).
void write_reference_scales(const TempDir& dir, const RealModel& model) {
    std::vector<std::vector<Feed>> samples;
    for (const auto& sample : v180::scalewise::read_features((dir / "feats.csv").string(), model.shape))
        samples.push_back({{model.input, model.shape, sample[0].to_doubles()}});
    const GraphDef graph = read_graph_def(model_path(model.file).string());
    v180::ops::write_scale_file((dir / "scales.json").string(),
                                reference_scales(graph, samples, {model.output}, Format::Int16));
}

// What a command is: "fc", "conv", "dwconv", "transpose", or "unitN" for an op-unit command of
// process type N.
std::string cmd_kind(const std::vector<uint32_t>& cmd) {
    switch (cmd[0] & 0xFF) {
        case 1: return "unit" + std::to_string(cmd[6] & 0xF);
        case 64: return "fc";
        case 65: return "conv";
        case 66: return "dwconv";
        case 67: return "transpose";
        default: return "type" + std::to_string(cmd[0] & 0xFF);
    }
}

// The kinds of the container's commands in chain order, the tiles of one op (a run of one kind)
// counted once.
std::vector<std::string> cmd_kinds(const Container& c) {
    std::vector<std::string> kinds;
    for (const auto& cmd : full_form_cmds(c))
        if (kinds.empty() || kinds.back() != cmd_kind(cmd)) kinds.push_back(cmd_kind(cmd));
    return kinds;
}

// DNN_S with a scale file of the test's own: C source that gcc accepts, and a container of four
// fully-connected layers with their bias adds and activations.
TEST(RealModels, DnnSCompilesWithAScaleFile) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    TempDir dir;
    write_features(dir, DNN_S);
    write_reference_scales(dir, DNN_S);
    const auto compiled = compile_c_and_container(dir, settings(DNN_S), "gcc");
    ASSERT_TRUE(compiled);
    const Container& c = *compiled;
    EXPECT_EQ(c.check, 0xFFFFFFFFu);
    EXPECT_EQ(c.info.at("input_ops")[0].at("op_name"), "Reshape");
    EXPECT_EQ(c.info.at("input_ops")[0].at("shape"), nlohmann::json::array({1, 250}));
    EXPECT_EQ(c.info.at("output_ops")[0].at("op_name"), "add");
    EXPECT_EQ(c.info.at("data_in_len"), 250 * 2);
    EXPECT_EQ(c.info.at("data_out_len"), 12 * 4);
    // The int16 weights and biases of the four layers, and nothing else.
    EXPECT_EQ(c.info.at("weight_content_len"), (250 * 144 + 2 * 144 * 144 + 144 * 12 + 3 * 144 + 12) * 2);

    const std::vector<std::string> kinds = cmd_kinds(c);
    const auto cmds = full_form_cmds(c);
    std::vector<std::vector<uint32_t>> fcs;
    for (const auto& cmd : cmds)
        if (cmd_kind(cmd) == "fc") fcs.push_back(cmd);
    ASSERT_EQ(fcs.size(), 4u) << ::testing::PrintToString(kinds);
    const uint32_t rows[] = {250, 144, 144, 144};
    const uint32_t cols[] = {144, 144, 144, 12};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto field = [&](const char* name) { return CmdAssist::get_cmd_domain(v180::bitloom::MATMUL_CMD_LIST, name, fcs[i]); };
        EXPECT_EQ(field("batch"), 1u);
        EXPECT_EQ(field("w_total_row"), rows[i]);
        EXPECT_EQ(field("w_total_col"), cols[i]);
        EXPECT_EQ(field("data_format"), 0u) << "int16";
        EXPECT_EQ(field("out_format"), 0u) << "int16";
    }
    // The input conversion (a copy), fc, bias add (tensor with tensor) and Relu three times, fc
    // and bias add, the output conversion.
    EXPECT_EQ(kinds, (std::vector<std::string>{"unit2", "fc", "unit5", "unit0", "fc", "unit5", "unit0", "fc", "unit5",
                                               "unit0", "fc", "unit5", "unit7"}));
}

// CNN_S with FUSE_BN and a scale file of the test's own: its two batch norms read an Add, not a
// convolution or a BiasAdd, so none folds (the fold says why, by name) and both run as batch-norm
// commands; the C source is one that gcc accepts.
TEST(RealModels, CnnSCompilesWithFuseBnAndAScaleFile) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    TempDir dir;
    write_features(dir, CNN_S);
    write_reference_scales(dir, CNN_S);
    std::string printed;
    const auto compiled = compile_c_and_container(dir, settings(CNN_S) + "FUSE_BN: true\n", "gcc", &printed);
    ASSERT_TRUE(compiled);
    const Container& c = *compiled;
    for (const char* bn : {"bn1/FusedBatchNorm", "bn2/FusedBatchNorm"})
        EXPECT_NE(printed.find(std::string("[INFO] Didn't find expected Conv2D or DepthwiseConv2dNative input to '") + bn +
                               "'"),
                  std::string::npos)
            << printed;
    EXPECT_EQ(printed.find("FUSED_BN_OPS:"), std::string::npos);
    EXPECT_EQ(c.info.at("output_ops")[0].at("op_name"), "add_4");
    EXPECT_EQ(c.info.at("data_out_len"), 12 * 4);
    // The first convolution reads one channel: a depthwise command, its output transposed
    // back. Each convolution's bias add (tensor with vector), batch norm and Relu; three fc
    // layers with their adds (tensor with tensor), the second one's batch norm as a Mul and an
    // Add, and the conversions.
    EXPECT_EQ(cmd_kinds(c), (std::vector<std::string>{"unit2", "dwconv", "transpose", "unit4", "unit8", "unit0", "conv",
                                                      "unit4", "unit8", "unit0", "fc", "unit5", "fc", "unit5", "unit0",
                                                      "fc", "unit5", "unit7"}));

    // [1, 49, 10, 1] by 10x4 filters to 28 channels, then stride 2 in height to 30 channels,
    // both VALID.
    const auto cmds = full_form_cmds(c);
    auto first_of = [&](const char* kind) {
        return *std::find_if(cmds.begin(), cmds.end(), [&](const auto& cmd) { return cmd_kind(cmd) == kind; });
    };
    const struct { const v180::bitloom::CmdLayout& layout; const char* kind; const char* name; uint32_t value; } fields[] = {
        {v180::bitloom::DS_CONV2D_CMD_LIST, "dwconv", "channel", 1},
        {v180::bitloom::DS_CONV2D_CMD_LIST, "dwconv", "multi_channel", 28},
        {v180::bitloom::DS_CONV2D_CMD_LIST, "dwconv", "in_height", 49},
        {v180::bitloom::DS_CONV2D_CMD_LIST, "dwconv", "in_width", 10},
        {v180::bitloom::DS_CONV2D_CMD_LIST, "dwconv", "out_height", 40},
        {v180::bitloom::DS_CONV2D_CMD_LIST, "dwconv", "out_width", 7},
        {v180::bitloom::DS_CONV2D_CMD_LIST, "dwconv", "filter_height", 10},
        {v180::bitloom::DS_CONV2D_CMD_LIST, "dwconv", "filter_width", 4},
        {v180::bitloom::DS_CONV2D_CMD_LIST, "dwconv", "padding_top", 0},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "data_height", 40},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "data_width", 7},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "in_channel", 28},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "out_channel", 30},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "filter_height", 10},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "filter_width", 4},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "stride_height", 2},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "stride_width", 1},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "out_height", 16},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "out_width", 4},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "padding_top", 0},
        {v180::bitloom::CONV2D_CMD_LIST, "conv", "padding_left", 0},
    };
    for (const auto& f : fields)
        EXPECT_EQ(CmdAssist::get_cmd_domain(f.layout, f.name, first_of(f.kind)), f.value) << f.kind << " " << f.name;
}

// `velkor quant` writes the scale file from the features alone, and `velkor run` compiles the
// model with it, for every calibration method and block-wise. Against the largest magnitude of
// each layer that the reference evaluator sees: abs-max takes it, KL and ACIQ never exceed it (on
// int8 data, where they clip: a 16-bit range needs none) and KL clips some layer well below it on
// so few samples, and the block-wise partial sums reach it at least.
TEST(RealModels, QuantThenRunFromFeaturesAlone) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    enum class Bound { Equal, Clipped, AtLeast };
    const struct {
        const char* settings;
        Bound bound;
    } methods[] = {
        {"QUANT_METHOD: minmax\n", Bound::Equal},
        {"QUANT_METHOD: kld\nDATA_COMPRESS_ENABLE: true\n", Bound::Clipped},
        {"QUANT_METHOD: aciq\nDATA_COMPRESS_ENABLE: true\n", Bound::Clipped},
        {"BLOCK_QUANT: true\n", Bound::AtLeast},
    };
    for (const RealModel& model : {DNN_S, CNN_S}) {
        const bool dnn = model.file == DNN_S.file;
        TempDir dir;
        write_features(dir, model);
        const auto maxima = layer_maxima(dir, model);
        for (const auto& method : methods) {
            SCOPED_TRACE(std::string(model.file) + " " + method.settings);
            dir.write("cfg.yaml", settings(model) + method.settings + "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
            auto result = run_velkor("quant -c cfg.yaml", dir.path());
            ASSERT_EQ(result.exit_code, 0) << result.output;
            EXPECT_NE(result.output.find("Scale records of " + std::to_string(dnn ? 22 : 38) + " tensors written to "),
                      std::string::npos)
                << result.output;
            const auto records = nlohmann::json::parse(read_file_bytes((dir / "scales.json").string()));
            std::set<std::string> named;
            size_t clipped = 0;
            for (const auto& record : records) {
                const std::string name = record.at("name");
                named.insert(name);
                const double scale = record.at("scale");
                EXPECT_TRUE(std::isfinite(scale) && scale > 0) << record.dump();
                // A constant's record may hold the values its op computes from it: layers only.
                if (!maxima.contains(name)) continue;
                const double max = record.at("max"), seen = maxima.at(name);
                switch (method.bound) {
                    case Bound::Equal: EXPECT_NEAR(max, seen, 1e-5 * seen) << name; break;
                    case Bound::Clipped:
                        EXPECT_LE(max, seen * (1 + 1e-5)) << name;
                        clipped += max < seen * 0.99;
                        break;
                    case Bound::AtLeast: EXPECT_GE(max, seen * (1 - 1e-5)) << name; break;
                }
            }
            if (std::string(method.settings).starts_with("QUANT_METHOD: kld")) {
                EXPECT_GT(clipped, 0u) << "some layer is clipped";
            }
            EXPECT_TRUE(named.contains(model.input) && named.contains(model.output));

            result = run_velkor("run -c cfg.yaml", dir.path());
            ASSERT_EQ(result.exit_code, 0) << result.output;
            EXPECT_NE(result.output.find("Compile OK."), std::string::npos);
            const Container c = read_container(dir / "model.bin");
            EXPECT_EQ(c.info.at("output_ops")[0].at("op_name"), model.output);
            const std::vector<std::string> kinds = cmd_kinds(c);
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "fc"), dnn ? 4 : 3);
        }
    }
}

// The op dump of CNN_S gives every op a FLOPs figure, and the total is the count written out
// here: a multiply-add counts two, an element-wise op one per element, a batch norm two.
TEST(RealModels, CnnSOpDumpCountsTheFlopsOfEveryOp) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    TempDir dir;
    write_features(dir, CNN_S);
    write_reference_scales(dir, CNN_S);
    dir.write("cfg.yaml", settings(CNN_S) + "VERBOSE: true\nOUTPUT_FILE: model.c\n");
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::vector<DumpedOp> dump = read_op_dump(result.output);
    const size_t blocks = [&] {
        size_t n = 0;
        for (size_t at = result.output.find("\nname: "); at != std::string::npos; at = result.output.find("\nname: ", at + 1))
            ++n;
        return n;
    }();
    EXPECT_EQ(dump.size(), blocks) << "every block has its FLOPs";
    EXPECT_NE(result.output.find("total ops: " + std::to_string(dump.size()) + "\n"), std::string::npos);

    const int64_t conv1 = 40 * 7 * 28, conv2 = 16 * 4 * 30;  // output elements
    const std::map<std::string, int64_t> expected = {
        {"Conv2D", 2 * conv1 * (10 * 4 * 1)},
        {"add", conv1},
        {"bn1/FusedBatchNorm", 2 * conv1},
        {"Conv2D_1", 2 * conv2 * (10 * 4 * 28)},
        {"add_1", conv2},
        {"bn2/FusedBatchNorm", 2 * conv2},
        {"MatMul", 2 * 1920 * 16},
        {"add_2", 16},
        {"MatMul_1", 2 * 16 * 128},
        {"add_3", 128},
        {"bn3/batchnorm/mul_1", 128},
        {"bn3/batchnorm/add_1", 128},
        {"MatMul_2", 2 * 128 * 12},
        {"add_4", 12},
    };
    int64_t total = 0;
    for (const auto& [name, flops] : expected) total += flops;
    int64_t dumped = 0;
    for (const DumpedOp& op : dump) {
        dumped += op.flops;
        // The output's conversion bears the output's name and counts nothing.
        const auto it = expected.find(op.name);
        EXPECT_EQ(op.flops, it != expected.end() && op.type != "Int16ToFp32" ? it->second : 0) << op.name << " " << op.type;
    }
    EXPECT_EQ(dumped, total);
    EXPECT_NE(result.output.find(fmt::format("total flops:       {}\n", total)), std::string::npos) << result.output;
}

}  // namespace
}  // namespace velkor::testing
