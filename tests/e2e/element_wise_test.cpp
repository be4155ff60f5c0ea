// Element-wise graphs from the command line: a constant vector added per channel, a tensor times a
// constant scalar, the difference of two inputs, and a maximum that runs on the MCU with its
// parameter record in the container and the C source.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/container.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/bn_cmd.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/element_wise_cmd.h"
#include "velkor/v180/bitloom/matmul_cmd.h"
#include "velkor/v180/numkit.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::bitloom::FieldTable;
using Words = std::vector<uint32_t>;
using v180::numkit::Format;

const Shape kShape = {1, 4, 4, 8};

// The compile's commands in full form, in order, the model's last one (already full) included.
std::vector<Words> full_commands(const Container& c) {
    std::vector<Words> cmds;
    const std::span<const uint32_t> all(c.cmd);
    // The last command is the output conversion, 17 words in full form.
    for (const auto& span : v180::bitloom::split_cmds(all.first(all.size() - 17), true)) {
        Words full(all.begin() + static_cast<std::ptrdiff_t>(span.pos),
                   all.begin() + static_cast<std::ptrdiff_t>(span.pos + span.length));
        full[0] &= ~v180::bitloom::NEXT_ADDR_MODE_MASK;
        full.insert(full.begin() + 1, 0u);
        cmds.push_back(std::move(full));
    }
    cmds.emplace_back(all.end() - 17, all.end());
    return cmds;
}

uint32_t field(const FieldTable& table, const Words& cmd, const char* name) {
    return v180::bitloom::CmdAssist::get_cmd_domain(table, name, cmd);
}

// Compiles `dir`/model.pb with `inputs` and the `extra` settings to a container, and to C source
// that cc accepts; what the compile printed goes to `output`.
Container compile(const TempDir& dir, const std::string& inputs, std::string* output = nullptr,
                  const std::string& extra = "") {
    const std::string settings = "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n"
                                 "INPUT_OPS:\n" + inputs + "OUTPUT_OPS: [out]\n" + extra;
    const auto container = compile_c_and_container(dir, settings, "cc", output);
    return container ? *container : Container{};
}

const char* const kOneInput = "  input: [1, 4, 4, 8]\n";

TEST(ElementWise, AddOfAConstantVector) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, kShape);
    auto v = b.constant("v", DT_FLOAT, Shape{8}, {1, 2, 3, 4, 5, 6, 7, 8});
    b.op("Add", "out", {input, v}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"input", 0, 1.0 / 64, 2.0, Format::Int8},
                                                                 {"v", 1, 1.0 / 16, 8.0, Format::Int8},
                                                                 {"out", 2, 1.0 / 8, 16.0, Format::Int8}});
    const Container c = compile(dir, kOneInput);
    const auto cmds = full_commands(c);
    ASSERT_EQ(cmds.size(), 3u) << "input conversion, the add, output conversion";
    const Words& add = cmds[1];
    const FieldTable& table = v180::bitloom::TENSOR_VECTOR_CMD_LIST;
    EXPECT_EQ(field(table, add, "proc_type"), 4u);
    EXPECT_EQ(field(table, add, "tensor_vector_proc_mode"), 0u);
    EXPECT_EQ(field(table, add, "channel"), 8u);
    EXPECT_EQ(field(table, add, "height"), 1u);
    EXPECT_EQ(field(table, add, "width"), 16u);
    EXPECT_EQ(field(table, add, "in_c_stride"), 8u);
    EXPECT_EQ(field(table, add, "data1_addr") >> 28, 6u) << "the vector lies in the weight image";
    // The vector's int8 codes at scale 1/16.
    const uint32_t offset = field(table, add, "data1_addr") & 0x0FFFFFFF;
    ASSERT_GE(c.weight.size(), offset + 8);
    EXPECT_EQ(std::vector<uint8_t>(c.weight.begin() + offset, c.weight.begin() + offset + 8),
              (std::vector<uint8_t>{16, 32, 48, 64, 80, 96, 112, 127}));
    float out_scale;
    const uint32_t bits = add[13];
    std::memcpy(&out_scale, &bits, sizeof out_scale);
    EXPECT_EQ(out_scale, 8.0f) << "the reciprocal of the output's step 1/8";
}

TEST(ElementWise, MulByAScalar) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, kShape);
    auto k = b.constant("k", DT_FLOAT, Shape{}, {0.5});
    b.op("Mul", "out", {input, k}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"input", 0, 1.0 / 64, 2.0, Format::Int8},
                                                                 {"k", 1, 1.0 / 254, 0.5, Format::Int8},
                                                                 {"out", 2, 1.0 / 128, 1.0, Format::Int8}});
    const auto cmds = full_commands(compile(dir, kOneInput));
    ASSERT_EQ(cmds.size(), 3u);
    const Words& mul = cmds[1];
    const FieldTable& table = v180::bitloom::TENSOR_SCALAR_CMD_LIST;
    EXPECT_EQ(field(table, mul, "proc_type"), 6u);
    EXPECT_EQ(field(table, mul, "tensor_proc_mode"), 2u);
    EXPECT_EQ(field(table, mul, "para"), 0x3800u) << "0.5 in half precision";
    EXPECT_EQ(field(table, mul, "in_format"), 1u);
    EXPECT_EQ(field(table, mul, "width"), 2u);  // 128 elements: two pixels of 64
    EXPECT_EQ(field(table, mul, "channel"), 64u);
}

TEST(ElementWise, SubOfTwoInputs) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, kShape);
    auto y = b.placeholder("y", DT_FLOAT, kShape);
    b.op("Sub", "out", {x, y}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"x", 0, 1.0 / 64, 2.0, Format::Int8},
                                                                 {"y", 1, 1.0 / 32, 4.0, Format::Int8},
                                                                 {"out", 2, 1.0 / 16, 8.0, Format::Int8}});
    const Container c = compile(dir, "  x: [1, 4, 4, 8]\n  y: [1, 4, 4, 8]\n");
    const auto cmds = full_commands(c);
    ASSERT_EQ(cmds.size(), 4u) << "two input conversions, the difference, output conversion";
    const Words& sub = cmds[2];
    const FieldTable& table = v180::bitloom::ELEMENT_WISE_CMD_LIST;
    EXPECT_EQ(field(table, sub, "proc_type"), 5u);
    EXPECT_EQ(field(table, sub, "tensor_tensor_proc_mode"), 1u);
    // Each operand is what its input's conversion wrote, x first.
    const FieldTable& copy = v180::bitloom::COPY_CMD_LIST;
    EXPECT_EQ(field(table, sub, "data0_addr"), field(copy, cmds[0], "out_addr"));
    EXPECT_EQ(field(table, sub, "data1_addr"), field(copy, cmds[1], "out_addr"));
    EXPECT_EQ(field(table, sub, "width"), 2u);
    float scales[3];
    std::memcpy(scales, &sub[13], sizeof scales);
    EXPECT_EQ(scales[0], 16.0f) << "the reciprocal of the output's step 1/16";
    EXPECT_EQ(scales[1], 1.0f / 64);
    EXPECT_EQ(scales[2], 1.0f / 32);
}

// x [4, 8, 8, 16] times a run-time s [4, 1, 1, 1]: s is broadcast by a product with a row of
// ones, whose block compresses like any weight and reads back as the row it was.
TEST(ElementWise, CompressedExpansionWeightsReadBack) {
    const char* const inputs = "  x: [4, 8, 8, 16]\n  s: [4, 1, 1, 1]\n";
    // The fc command that broadcasts s, and the block it reads, as 16-bit words.
    const auto expansion = [](const Container& c) {
        std::vector<Words> fcs;
        for (const Words& cmd : full_commands(c))
            if (cmd.size() == 9 && (cmd[0] & 0xFF) == v180::bitloom::MATMUL_CMD_LIST.type_id) fcs.push_back(cmd);
        EXPECT_EQ(fcs.size(), 1u);
        const uint32_t addr = fcs.empty() ? 0 : field(v180::bitloom::MATMUL_CMD_LIST, fcs[0], "weight_addr");
        EXPECT_EQ(addr >> 28, 6u) << "the block lies in the weight image";
        return std::pair{fcs.empty() ? Words{} : fcs[0], std::vector<uint8_t>(c.weight.begin() + (addr & 0x0FFFFFFF), c.weight.end())};
    };
    const auto make = [](const TempDir& dir) {
        GraphBuilder b;
        auto x = b.placeholder("x", DT_FLOAT, Shape{4, 8, 8, 16});
        auto s = b.placeholder("s", DT_FLOAT, Shape{4, 1, 1, 1});
        b.op("Mul", "out", {x, s}).attr("T", DT_FLOAT);
        b.write((dir / "model.pb").string());
        v180::ops::write_scale_file((dir / "scales.json").string(), {{"x", 0, 1.0 / 64, 2.0, Format::Int8},
                                                                     {"s", 1, 1.0 / 64, 2.0, Format::Int8},
                                                                     {"out", 2, 1.0 / 16, 8.0, Format::Int8}});
    };
    TempDir plain_dir, packed_dir;
    make(plain_dir);
    make(packed_dir);
    const auto [plain_fc, plain] = expansion(compile(plain_dir, inputs));
    std::string output;
    const Container packed_c = compile(packed_dir, inputs, &output, "COMPRESS_ENABLE: true\n");
    const auto [packed_fc, packed] = expansion(packed_c);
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
        GraphBuilder b;
        auto x = b.placeholder("x", DT_FLOAT, Shape{4, 8, 8, 16});
        auto s = b.placeholder("s", DT_FLOAT, Shape{4, 1, 1, 1});
        auto m = b.op("Mul", "m", {x, s}).attr("T", DT_FLOAT);
        b.op("Mul", "out", {m, s}).attr("T", DT_FLOAT);
        b.write((dir / "model.pb").string());
        v180::ops::write_scale_file((dir / "scales.json").string(), {{"x", 0, 1.0 / 64, 2.0, Format::Int8},
                                                                     {"s", 1, 1.0 / 64, 2.0, Format::Int8},
                                                                     {"m", 2, 1.0 / 16, 8.0, Format::Int8},
                                                                     {"out", 3, 1.0 / 16, 8.0, Format::Int8}});
        const Container c = compile(dir, "  x: [4, 8, 8, 16]\n  s: [4, 1, 1, 1]\n", nullptr, extra);
        std::vector<uint32_t> blocks;
        for (const Words& cmd : full_commands(c))
            if (cmd.size() == 9 && (cmd[0] & 0xFF) == v180::bitloom::MATMUL_CMD_LIST.type_id)
                blocks.push_back(field(v180::bitloom::MATMUL_CMD_LIST, cmd, "weight_addr"));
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
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, kShape);
    auto floor = b.constant("floor", DT_FLOAT, Shape{}, {0.25});
    b.op("Maximum", "out", {input, floor}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"input", 0, 1.0 / 64, 2.0, Format::Int8},
                                                                 {"floor", 1, 1.0 / 508, 0.25, Format::Int8},
                                                                 {"out", 2, 1.0 / 64, 2.0, Format::Int8}});
    std::string output;
    const Container c = compile(dir, kOneInput, &output);
    EXPECT_EQ(c.info.at("mcu_content_len"), 16);
    EXPECT_NE(output.find("Mem0(ops): 16\n"), std::string::npos) << output;
    EXPECT_NE(output.find("MCU Configuration:\nCONFIG_NPU_MAXIMUM_SCALAR\n"), std::string::npos) << output;
    ASSERT_EQ(c.mcu.size(), 16u);
    const auto cmds = full_commands(c);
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
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, kShape);
    auto bias = b.constant("bias", DT_FLOAT, Shape{4}, {1, 2, 3, 4});
    b.op("BiasAdd", "out", {input, bias}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {});
    dir.write("cfg.yaml", std::string("MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n") + kOneInput +
                              "OUTPUT_OPS: [out]\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("[ERROR] node out (BiasAdd): the bias of shape [4] must hold one value for each of the 8 "
                                 "channels (NHWC) of the input of shape [1, 4, 4, 8]"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "model.bin"));
}

}  // namespace
}  // namespace velkor::testing

namespace velkor::testing {
namespace {

// Calibrated, then compiled: input + vector, times a scalar, at least a floor on the MCU.
TEST(ElementWise, CalibratedChainCompiles) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, kShape);
    auto v = b.constant("v", DT_FLOAT, Shape{8}, {1, 2, 3, 4, 5, 6, 7, 8});
    auto add = b.op("Add", "add", {input, v}).attr("T", DT_FLOAT);
    auto k = b.constant("k", DT_FLOAT, Shape{}, {0.5});
    auto mul = b.op("Mul", "mul", {add, k}).attr("T", DT_FLOAT);
    auto f = b.constant("f", DT_FLOAT, Shape{}, {0.25});
    b.op("Maximum", "out", {mul, f}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    dir.write("feats.csv", lcg_features(8, 128, 3));
    dir.write("q.yaml", std::string("MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nIN_FEATS_FILE: feats.csv\n"
                                    "INPUT_OPS:\n") + kOneInput + "OUTPUT_OPS: [out]\n");
    const auto quant = run_velkor("quant -c q.yaml", dir.path());
    ASSERT_EQ(quant.exit_code, 0) << quant.output;
    std::string output;
    const Container c = compile(dir, kOneInput, &output);
    const auto cmds = full_commands(c);
    // The MCU's half-precision data are copied in and out around its command.
    ASSERT_EQ(cmds.size(), 7u) << output;
    EXPECT_EQ(v180::bitloom::CmdAssist::get_cmd_domain(v180::bitloom::TENSOR_VECTOR_CMD_LIST, "proc_type", cmds[1]), 4u);
    EXPECT_EQ(v180::bitloom::CmdAssist::get_cmd_domain(v180::bitloom::TENSOR_SCALAR_CMD_LIST, "proc_type", cmds[2]), 6u);
    EXPECT_EQ(cmds[4].size(), 4u) << "the mcu command";
    EXPECT_EQ(c.mcu.size(), 16u);
}

}  // namespace
}  // namespace velkor::testing

namespace velkor::testing {
namespace {

// A batch norm whose scale another op reads too: calibrated and compiled, the batch norm gets
// its own multiplier and addend and the other op keeps reading the model's scale.
TEST(ElementWise, BatchNormWithASharedScale) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, kShape);
    auto gamma = b.constant("gamma", DT_FLOAT, Shape{8}, {1, 2, 1, 2, 1, 2, 1, 2});
    auto beta = b.constant("beta", DT_FLOAT, Shape{8}, {0, 0, 0, 0, 1, 1, 1, 1});
    auto mean = b.constant("mean", DT_FLOAT, Shape{8}, {0, 0, 0, 0, 0, 0, 0, 0});
    auto var = b.constant("var", DT_FLOAT, Shape{8}, {4, 4, 4, 4, 4, 4, 4, 4});
    auto bn = b.op("FusedBatchNorm", "bn", {input, gamma, beta, mean, var})
                  .attr("T", DT_FLOAT)
                  .attr("epsilon", 0.0f)
                  .attr("data_format", "NHWC")
                  .attr("is_training", false);
    auto scaled = b.op("Mul", "scaled", {input, gamma}).attr("T", DT_FLOAT);
    b.op("Add", "out", {bn, scaled}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    dir.write("feats.csv", lcg_features(8, 128, 5));
    dir.write("q.yaml", std::string("MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nIN_FEATS_FILE: feats.csv\n"
                                    "INPUT_OPS:\n") + kOneInput + "OUTPUT_OPS: [out]\n");
    const auto quant = run_velkor("quant -c q.yaml", dir.path());
    ASSERT_EQ(quant.exit_code, 0) << quant.output;
    const std::string scales = read_file_bytes((dir / "scales.json").string());
    EXPECT_NE(scales.find("\"bn/scale\""), std::string::npos) << scales;
    EXPECT_NE(scales.find("\"gamma\""), std::string::npos) << scales;

    dir.write("raw.yaml", std::string("MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n") + kOneInput +
                              "OUTPUT_OPS: [out]\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
    const auto result = run_velkor("run -c raw.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const Container c = read_container(dir / "model.bin");
    const auto cmds = full_commands(c);
    // Input conversion, batch norm, the product with gamma, the sum, output conversion.
    ASSERT_EQ(cmds.size(), 5u) << result.output;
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
