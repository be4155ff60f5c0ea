// Element-wise graphs from the command line: a constant vector added per channel, a tensor times a
// constant scalar, the difference of two inputs, and a maximum that runs on the MCU with its
// parameter record in the container and the C source.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/scale_rows.h"
#include "support/small_models.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/bn_cmd.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/element_wise_cmd.h"
#include "velkor/v180/bitloom/matmul_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::bitloom::FieldTable;
using Words = std::vector<uint32_t>;
using v180::numkit::Format;

const Shape kShape = {1, 4, 4, 8};
const char* const kOneInput = "  input: [1, 4, 4, 8]\n";

uint32_t field(const FieldTable& table, const Words& cmd, const char* name) {
    return v180::bitloom::CmdAssist::get_cmd_domain(table, name, cmd);
}

// A graph with its scale file and the inputs it is compiled from.
struct ScaledModel {
    ModelBuilder build;
    std::vector<ScaleRow> scales;
    std::string inputs;  // the lines below INPUT_OPS
};

// Compiles `model` in `dir` with the `extra` settings to a container, and to C source that cc
// accepts; what the compile printed goes to `output`.
Container compile(const TempDir& dir, const ScaledModel& model, std::string* output = nullptr,
                  const std::string& extra = "") {
    write_scale_rows(dir, model.scales);
    const ModelRun run = run_model(dir, model.build,
                                   "SCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\nINPUT_OPS:\n" + model.inputs +
                                       "OUTPUT_OPS: [out]\n" + extra,
                                   Emit::CAndContainer);
    if (output) *output = run.cli.output;
    EXPECT_TRUE(run.container);
    return run.container ? *run.container : Container{};
}

// "input" of kShape and `type` "out" of it and the constant `operand`.
ModelBuilder with_constant(const std::string& type, const std::string& operand, const Shape& shape,
                           const std::vector<double>& values) {
    return [=](GraphBuilder& b) {
        b.placeholder("input", DT_FLOAT, kShape);
        constant_operand(b, type, "out", "input", operand, shape, values);
    };
}

// One binary op "out" compiled: how many commands the compile writes, which of them is the op's,
// the fields it holds in the op's layout, and what else the row checks.
struct BinaryCase {
    const char* what;
    ScaledModel model;
    size_t commands;
    size_t at;
    const FieldTable& table;
    std::vector<std::pair<const char*, uint32_t>> fields;
    std::function<void(const Container&, const std::vector<Words>&)> more;
};

TEST(ElementWise, BinaryOpsWriteOneCommandOfTheirLayout) {
    using namespace v180::bitloom;
    const BinaryCase cases[] = {
        {"add of a constant vector: input conversion, the add, output conversion",
         {with_constant("Add", "v", Shape{8}, {1, 2, 3, 4, 5, 6, 7, 8}),
          {{"input", 1.0 / 64, 2.0}, {"v", 1.0 / 16, 8.0}, {"out", 1.0 / 8, 16.0}},
          kOneInput},
         3, 1, TENSOR_VECTOR_CMD_LIST,
         {{"proc_type", 4}, {"tensor_vector_proc_mode", 0}, {"channel", 8}, {"height", 1}, {"width", 16}, {"in_c_stride", 8}},
         [](const Container& c, const std::vector<Words>& cmds) {
             const Words& add = cmds[1];
             EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, add, "data1_addr") >> 28, 6u) << "the vector lies in the weight image";
             // The vector's int8 codes at scale 1/16.
             const uint32_t offset = field(TENSOR_VECTOR_CMD_LIST, add, "data1_addr") & 0x0FFFFFFF;
             ASSERT_GE(c.weight.size(), offset + 8);
             EXPECT_EQ(std::vector<uint8_t>(c.weight.begin() + offset, c.weight.begin() + offset + 8),
                       (std::vector<uint8_t>{16, 32, 48, 64, 80, 96, 112, 127}));
             float out_scale;
             std::memcpy(&out_scale, &add[13], sizeof out_scale);
             EXPECT_EQ(out_scale, 8.0f) << "the reciprocal of the output's step 1/8";
         }},
        {"product with a scalar",
         {with_constant("Mul", "k", Shape{}, {0.5}),
          {{"input", 1.0 / 64, 2.0}, {"k", 1.0 / 254, 0.5}, {"out", 1.0 / 128, 1.0}},
          kOneInput},
         3, 1, TENSOR_SCALAR_CMD_LIST,
         // 128 elements: two pixels of 64; the scalar 0.5 in half precision.
         {{"proc_type", 6}, {"tensor_proc_mode", 2}, {"para", 0x3800}, {"in_format", 1}, {"width", 2}, {"channel", 64}},
         nullptr},
        {"difference of two inputs: two input conversions, the difference, output conversion",
         {[](GraphBuilder& b) {
              b.placeholder("x", DT_FLOAT, kShape);
              b.placeholder("y", DT_FLOAT, kShape);
              float_op(b, "Sub", "out", {"x", "y"});
          },
          {{"x", 1.0 / 64, 2.0}, {"y", 1.0 / 32, 4.0}, {"out", 1.0 / 16, 8.0}},
          "  x: [1, 4, 4, 8]\n  y: [1, 4, 4, 8]\n"},
         4, 2, ELEMENT_WISE_CMD_LIST,
         {{"proc_type", 5}, {"tensor_tensor_proc_mode", 1}, {"width", 2}},
         [](const Container&, const std::vector<Words>& cmds) {
             const Words& sub = cmds[2];
             // Each operand is what its input's conversion wrote, x first.
             EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, sub, "data0_addr"), field(COPY_CMD_LIST, cmds[0], "out_addr"));
             EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, sub, "data1_addr"), field(COPY_CMD_LIST, cmds[1], "out_addr"));
             float scales[3];
             std::memcpy(scales, &sub[13], sizeof scales);
             EXPECT_EQ(scales[0], 16.0f) << "the reciprocal of the output's step 1/16";
             EXPECT_EQ(scales[1], 1.0f / 64);
             EXPECT_EQ(scales[2], 1.0f / 32);
         }},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const Container container = compile(dir, c.model);
        const auto cmds = full_form_cmds(container);
        ASSERT_EQ(cmds.size(), c.commands);
        for (const auto& [name, value] : c.fields) EXPECT_EQ(field(c.table, cmds[c.at], name), value) << name;
        if (c.more) c.more(container, cmds);
    }
}

// x [4, 8, 8, 16] times the run-time s [4, 1, 1, 1], `count` times over: s is broadcast by a
// product with a row of ones for each.
ScaledModel broadcast_products(int count) {
    ScaledModel model{[count](GraphBuilder& b) {
                          b.placeholder("x", DT_FLOAT, Shape{4, 8, 8, 16});
                          b.placeholder("s", DT_FLOAT, Shape{4, 1, 1, 1});
                          std::string last = "x";
                          for (int i = 1; i <= count; ++i) {
                              const std::string name = i == count ? "out" : "m";
                              float_op(b, "Mul", name, {last, "s"});
                              last = name;
                          }
                      },
                      {{"x", 1.0 / 64, 2.0}, {"s", 1.0 / 64, 2.0}},
                      "  x: [4, 8, 8, 16]\n  s: [4, 1, 1, 1]\n"};
    if (count > 1) model.scales.push_back({"m", 1.0 / 16, 8.0});
    model.scales.push_back({"out", 1.0 / 16, 8.0});
    return model;
}

// The fc commands that broadcast s, in chain order.
std::vector<Words> expansions(const Container& c) {
    std::vector<Words> fcs;
    for (const Words& cmd : full_form_cmds(c))
        if (cmd.size() == 9 && (cmd[0] & 0xFF) == v180::bitloom::MATMUL_CMD_LIST.type_id) fcs.push_back(cmd);
    return fcs;
}

// The block of ones compresses like any weight and reads back as the row it was.
TEST(ElementWise, CompressedExpansionWeightsReadBack) {
    // The fc command that broadcasts s, and the block it reads, as 16-bit words.
    const auto expansion = [](const Container& c) {
        const std::vector<Words> fcs = expansions(c);
        EXPECT_EQ(fcs.size(), 1u);
        const uint32_t addr = fcs.empty() ? 0 : field(v180::bitloom::MATMUL_CMD_LIST, fcs[0], "weight_addr");
        EXPECT_EQ(addr >> 28, 6u) << "the block lies in the weight image";
        return std::pair{fcs.empty() ? Words{} : fcs[0], std::vector<uint8_t>(c.weight.begin() + (addr & 0x0FFFFFFF), c.weight.end())};
    };
    TempDir plain_dir, packed_dir;
    const auto [plain_fc, plain] = expansion(compile(plain_dir, broadcast_products(1)));
    const auto [packed_fc, packed] = expansion(compile(packed_dir, broadcast_products(1), nullptr, "COMPRESS_ENABLE: true\n"));
    ASSERT_FALSE(plain_fc.empty());
    ASSERT_FALSE(packed_fc.empty());
    EXPECT_EQ(field(v180::bitloom::MATMUL_CMD_LIST, packed_fc, "w_total_col"), 1024u);
    // Uncompressed, the row is int8 codes of 1 (127) in block order; compressed, the same row
    // is 16-bit words that decompress to 1 wherever the code is not 0.
    const std::vector<uint16_t> words(reinterpret_cast<const uint16_t*>(packed.data()),
                                      reinterpret_cast<const uint16_t*>(packed.data() + packed.size() / 2 * 2));
    const std::vector<double> row = v180::bitloom::decompress(words, static_cast<int64_t>(plain.size()));
    ASSERT_EQ(row.size(), plain.size());
    int64_t ones = 0;
    for (size_t i = 0; i < row.size(); ++i) {
        if (plain[i] == 0) {
            EXPECT_EQ(row[i], 0.0) << i;
            continue;
        }
        EXPECT_EQ(plain[i], 127u) << i;
        EXPECT_NEAR(row[i], 1.0, 1e-3) << i;
        ++ones;
    }
    EXPECT_EQ(ones, 1024);
}

// Two products that broadcast s: each expansion block lies in the weight image, the second right
// behind the first, with or without compression.
TEST(ElementWise, ExpansionBlocksLieOneBehindTheOther) {
    for (const char* extra : {"", "COMPRESS_ENABLE: true\n"}) {
        SCOPED_TRACE(extra);
        TempDir dir;
        const Container c = compile(dir, broadcast_products(2), nullptr, extra);
        std::vector<uint32_t> blocks;
        for (const Words& cmd : expansions(c)) blocks.push_back(field(v180::bitloom::MATMUL_CMD_LIST, cmd, "weight_addr"));
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(blocks[0] >> 28, 6u);
        EXPECT_EQ(blocks[1] >> 28, 6u);
        // Both blocks are the same row, so the image holds it twice, back to back.
        const size_t first = blocks[0] & 0x0FFFFFFF, second = blocks[1] & 0x0FFFFFFF;
        ASSERT_GT(second, first);
        const size_t length = second - first;
        ASSERT_GE(c.weight.size(), second + length);
        EXPECT_TRUE(std::equal(c.weight.begin() + first, c.weight.begin() + second, c.weight.begin() + second));
    }
}

TEST(ElementWise, MaximumWritesItsMcuRecord) {
    TempDir dir;
    std::string output;
    const Container c = compile(dir,
                                {with_constant("Maximum", "floor", Shape{}, {0.25}),
                                 {{"input", 1.0 / 64, 2.0}, {"floor", 1.0 / 508, 0.25}, {"out", 1.0 / 64, 2.0}},
                                 kOneInput},
                                &output);
    EXPECT_EQ(c.info.at("mcu_content_len"), 16);
    EXPECT_NE(output.find("Mem0(ops): 16\n"), std::string::npos) << output;
    EXPECT_NE(output.find("MCU Configuration:\nCONFIG_NPU_MAXIMUM_SCALAR\n"), std::string::npos) << output;
    EXPECT_FALSE(c.info.contains("mcu_types")) << "the types are printed, not written: " << c.info.dump();
    ASSERT_EQ(c.mcu.size(), 16u);
    const auto cmds = full_form_cmds(c);
    // The input conversion, its copy to half precision for the MCU, the mcu command, the copy of
    // its half-precision result back to int8, the output conversion.
    ASSERT_EQ(cmds.size(), 5u);
    // The mcu command: type 2 with the cache cleared, the record at offset 0, type id 16.
    const Words& mcu = cmds[2];
    ASSERT_EQ(mcu.size(), 4u);
    EXPECT_EQ(mcu[0], 0x102u);
    EXPECT_EQ(mcu[2], 0u);
    EXPECT_EQ(mcu[3], 16u);
    // The record: the scalar as a float, then the input's and the output's data, and the count.
    uint32_t words[4];
    std::memcpy(words, c.mcu.data(), sizeof words);
    float scalar;
    std::memcpy(&scalar, &words[0], sizeof scalar);
    EXPECT_EQ(scalar, 0.25f);
    const FieldTable& copy = v180::bitloom::COPY_CMD_LIST;
    EXPECT_EQ(words[1], field(copy, cmds[1], "out_addr")) << "the input in half precision";
    EXPECT_EQ(field(copy, cmds[1], "out_format"), 0u);
    EXPECT_EQ(words[2], field(copy, cmds[3], "data_addr")) << "what the copy back to int8 reads";
    EXPECT_EQ(field(copy, cmds[3], "in_format"), 0u);
    EXPECT_EQ(words[3], 128u);
    // The C source carries the same record.
    const std::string source = read_file_bytes((dir / "model.c").string());
    EXPECT_NE(source.find("0x00, 0x00, 0x80, 0x3e"), std::string::npos) << "0.25 as a float, little-endian";
}

TEST(ElementWise, RefusedClearly) {
    TempDir dir;
    write_scale_rows(dir, {});
    const auto bias_add = [](GraphBuilder& b) {
        b.placeholder("input", DT_FLOAT, kShape);
        constant_operand(b, "BiasAdd", "out", "input", "bias", Shape{4}, {1, 2, 3, 4}).attr("data_format", "NHWC");
    };
    expect_stopped(dir,
                   run_model(dir, bias_add, std::string("SCALE_FILE: scales.json\nINPUT_OPS:\n") + kOneInput + "OUTPUT_OPS: [out]\n"),
                   "[ERROR] node out (BiasAdd): the bias of shape [4] must hold one value for each of the 8 "
                   "channels (NHWC) of the input of shape [1, 4, 4, 8]");
}

// Writes `build`'s graph as `dir`/model.pb and calibrates it on features of `seed` to
// scales.json.
void calibrate(const TempDir& dir, const ModelBuilder& build, uint64_t seed) {
    GraphBuilder b;
    build(b);
    b.write((dir / "model.pb").string());
    dir.write("feats.csv", lcg_features(8, 128, seed));
    dir.write("q.yaml", std::string("MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nIN_FEATS_FILE: feats.csv\n"
                                    "INPUT_OPS:\n") + kOneInput + "OUTPUT_OPS: [out]\n");
    const auto quant = run_velkor("quant -c q.yaml", dir.path());
    ASSERT_EQ(quant.exit_code, 0) << quant.output;
}

// Calibrated, then compiled: input + vector, times a scalar, at least a floor on the MCU.
TEST(ElementWise, CalibratedChainCompiles) {
    TempDir dir;
    const auto chain = [](GraphBuilder& b) {
        b.placeholder("input", DT_FLOAT, kShape);
        constant_operand(b, "Add", "add", "input", "v", Shape{8}, {1, 2, 3, 4, 5, 6, 7, 8});
        constant_operand(b, "Mul", "mul", "add", "k", Shape{}, {0.5});
        constant_operand(b, "Maximum", "out", "mul", "f", Shape{}, {0.25});
    };
    ASSERT_NO_FATAL_FAILURE(calibrate(dir, chain, 3));
    const ModelRun run = run_model(dir, chain,
                                   std::string("SCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\nINPUT_OPS:\n") +
                                       kOneInput + "OUTPUT_OPS: [out]\n",
                                   Emit::CAndContainer);
    ASSERT_TRUE(run.container);
    const Container& c = *run.container;
    const auto cmds = full_form_cmds(c);
    // The MCU's half-precision data are copied in and out around its command.
    ASSERT_EQ(cmds.size(), 7u) << run.cli.output;
    EXPECT_EQ(field(v180::bitloom::TENSOR_VECTOR_CMD_LIST, cmds[1], "proc_type"), 4u);
    EXPECT_EQ(field(v180::bitloom::TENSOR_SCALAR_CMD_LIST, cmds[2], "proc_type"), 6u);
    EXPECT_EQ(cmds[4].size(), 4u) << "the mcu command";
    EXPECT_EQ(c.mcu.size(), 16u);
}

// A batch norm whose scale another op reads too: calibrated and compiled, the batch norm gets
// its own multiplier and addend and the other op keeps reading the model's scale.
TEST(ElementWise, BatchNormWithASharedScale) {
    TempDir dir;
    const auto shared = [](GraphBuilder& b) {
        auto input = b.placeholder("input", DT_FLOAT, kShape);
        auto gamma = b.constant("gamma", DT_FLOAT, Shape{8}, {1, 2, 1, 2, 1, 2, 1, 2});
        auto beta = b.constant("beta", DT_FLOAT, Shape{8}, {0, 0, 0, 0, 1, 1, 1, 1});
        auto mean = b.constant("mean", DT_FLOAT, Shape{8}, {0, 0, 0, 0, 0, 0, 0, 0});
        auto var = b.constant("var", DT_FLOAT, Shape{8}, {4, 4, 4, 4, 4, 4, 4, 4});
        float_op(b, "FusedBatchNorm", "bn", {input, gamma, beta, mean, var})
            .attr("epsilon", 0.0f)
            .attr("data_format", "NHWC")
            .attr("is_training", false);
        float_op(b, "Mul", "scaled", {input, gamma});
        float_op(b, "Add", "out", {"bn", "scaled"});
    };
    ASSERT_NO_FATAL_FAILURE(calibrate(dir, shared, 5));
    const std::string scales = read_file_bytes((dir / "scales.json").string());
    EXPECT_NE(scales.find("\"bn/scale\""), std::string::npos) << scales;
    EXPECT_NE(scales.find("\"gamma\""), std::string::npos) << scales;

    const ModelRun run = run_model(dir, shared, std::string("SCALE_FILE: scales.json\nINPUT_OPS:\n") + kOneInput +
                                                    "OUTPUT_OPS: [out]\n");
    ASSERT_EQ(run.cli.exit_code, 0) << run.cli.output;
    const Container& c = *run.container;
    const auto cmds = full_form_cmds(c);
    // Input conversion, batch norm, the product with gamma, the sum, output conversion.
    ASSERT_EQ(cmds.size(), 5u) << run.cli.output;
    const FieldTable& table = v180::bitloom::BN_CMD_LIST;
    std::vector<Words> bns;
    for (const Words& cmd : cmds)
        if (cmd.size() == 17 && field(table, cmd, "proc_type") == 8) bns.push_back(cmd);
    ASSERT_EQ(bns.size(), 1u);
    const Words& bn_cmd = bns[0];
    EXPECT_EQ(field(table, bn_cmd, "channel"), 8u);
    EXPECT_EQ(field(table, bn_cmd, "data0_addr"), field(v180::bitloom::COPY_CMD_LIST, cmds[0], "out_addr"))
        << "the converted input";
    // Multiplier and addend lie in the weight image, apart from the gamma the product reads.
    const uint32_t multiplier = field(table, bn_cmd, "data1_addr");
    const uint32_t addend = field(table, bn_cmd, "data2_addr");
    EXPECT_EQ(multiplier >> 28, 6u);
    EXPECT_EQ(addend >> 28, 6u);
    std::vector<uint32_t> gamma_reads;
    for (const Words& cmd : cmds)
        if (cmd.size() == 17 && field(v180::bitloom::TENSOR_VECTOR_CMD_LIST, cmd, "proc_type") == 4)
            gamma_reads.push_back(field(v180::bitloom::TENSOR_VECTOR_CMD_LIST, cmd, "data1_addr"));
    ASSERT_EQ(gamma_reads.size(), 1u);
    EXPECT_NE(multiplier, gamma_reads[0]);
    EXPECT_NE(addend, gamma_reads[0]);
    // The multiplier gamma / sqrt(var) alternates 0.5 and 1 per channel, as int16 codes.
    EXPECT_EQ(field(table, bn_cmd, "in1_format"), static_cast<uint32_t>(v180::numkit::format_row(Format::Int16).op_code));
    const uint32_t offset = multiplier & 0x0FFFFFFF;
    ASSERT_GE(c.weight.size(), offset + 16);
    std::vector<int16_t> codes(8);
    std::memcpy(codes.data(), c.weight.data() + offset, 16);
    for (size_t i = 2; i < 8; ++i) EXPECT_EQ(codes[i], codes[i - 2]) << i;
    EXPECT_EQ(codes[1], 32767);
    EXPECT_EQ(codes[0], 16384);
}

}  // namespace
}  // namespace velkor::testing
