// The element-wise op-unit kinds: tensor-tensor, tensor-scalar, reversed tensor-scalar,
// tensor-vector and the squared difference.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd_words.h"
#include "expect_error.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/element_wise_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {
namespace {

using Ints = std::vector<int64_t>;
using std::string;

constexpr int64_t kCmd = 0x20000100;
constexpr uint32_t kOne = 0x3F800000;  // 1.0f

CmdAttrs tensor_tensor(Ints shape, string calc_type, Format f0 = Format::Fp16, Format f1 = Format::Fp16, Format fo = Format::Fp16) {
    return {{"cmd_addr", kCmd},         {"data0_addr", int64_t{0x10000000}}, {"data1_addr", int64_t{0x10001000}},
            {"out_addr", int64_t{0x10002000}}, {"shape", std::move(shape)},     {"calc_type", std::move(calc_type)},
            {"data0_format", f0},   {"data1_format", f1}, {"out_format", fo},
            {"data0_scale", 1.0},              {"data1_scale", 1.0},            {"out_scale", 1.0}};
}

CmdAttrs tensor_scalar(Ints shape, string calc_type, int64_t scalar, Format fd = Format::Fp16, Format fo = Format::Fp16) {
    return {{"cmd_addr", kCmd},          {"data_addr", int64_t{0x10000000}}, {"out_addr", int64_t{0x10002000}},
            {"shape", std::move(shape)}, {"calc_type", std::move(calc_type)}, {"scalar", scalar},
            {"out_format", fo}, {"data_format", fd},   {"out_scale", 1.0},
            {"data_scale", 1.0}};
}

CmdAttrs tensor_vector(Ints shape, string calc_type, Format f0 = Format::Fp16, Format f1 = Format::Fp16, Format fo = Format::Fp16) {
    CmdAttrs attrs = tensor_tensor(std::move(shape), std::move(calc_type), f0, f1, fo);
    return attrs;
}

// Command i of a stream of 17-word commands.
TEST(ElementWiseCmd, GoldenWords) {
    const CmdResult result = gen_op_cmd(CmdKind::ElementWise, tensor_tensor({2, 5}, "Add"), EncoderContext{});
    EXPECT_EQ(result.names, std::vector<string>{"op"});
    const Words golden = {0x301, kCmd + 68, 0x10000000, 0x10001000, 0, 0x10002000, 0x5, 0x0010010A, 0x000A000A,
                          10,    10,        0,          0,          kOne, kOne, kOne, 0};
    EXPECT_EQ(result.words, golden);
}

TEST(ElementWiseCmd, TilesAndChains) {
    // 524,357 elements: two rows of 4095 pixels, one row of 3, one pixel of 5.
    const CmdResult result = gen_op_cmd(CmdKind::ElementWise, tensor_tensor({524357}, "Sub", Format::Int8, Format::Fp16, Format::Int16), EncoderContext{});
    ASSERT_EQ(result.names.size(), 3u);
    struct Tile { int64_t offset, height, width, channel; };
    const Tile tiles[] = {{0, 2, 4095, 64}, {524160, 1, 3, 64}, {524352, 1, 1, 5}};
    for (size_t i = 0; i < 3; ++i) {
        const Words cmd = command(result, i);
        const Tile& t = tiles[i];
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "next_cmd_addr"), kCmd + 68 * (i + 1));
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "clr_cache0"), i == 0 ? 1u : 0u);
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "clr_cache1"), i == 0 ? 1u : 0u);
        // Each operand advances by its own element size; the strides count elements.
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "data0_addr"), 0x10000000 + t.offset);
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "data1_addr"), 0x10001000 + 2 * t.offset);
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "out_addr"), 0x10002000 + 2 * t.offset);
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "height"), t.height);
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "width"), t.width);
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "channel"), t.channel);
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "in_wc_stride"), t.width * t.channel);
        EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, cmd, "out_c_stride"), t.channel);
        EXPECT_EQ(cmd[4] | cmd[11] | cmd[12] | cmd[16], 0u);
    }
}

TEST(ElementWiseCmd, ModesAndFormats) {
    struct Case { const char* calc_type; uint32_t word6; };
    // int8 data0, fp16 data1, int16 output: formats 1, 0, 2 in bits 28:27, 26:25, 30:29.
    const Case cases[] = {{"Add", 0x48000005}, {"AddV2", 0x48000005}, {"BiasAdd", 0x48000005},
                          {"Sub", 0x48002005}, {"Mul", 0x48004005},   {"Div", 0x48006005}};
    for (const Case& c : cases) {
        const CmdResult result = gen_op_cmd(CmdKind::ElementWise, tensor_tensor({10}, c.calc_type, Format::Int8, Format::Fp16, Format::Int16), EncoderContext{});
        EXPECT_EQ(result.words[6], c.word6) << c.calc_type;
    }
    for (const char* bad : {"RealDiv", "sub", ""})
        expect_error<Bug>([&] { gen_op_cmd(CmdKind::ElementWise, tensor_tensor({10}, bad), EncoderContext{}); },
                          fmt::format("[BUG] calc_type {} not supported", bad));
    expect_error<Bug>([] { gen_op_cmd(CmdKind::ElementWise, tensor_tensor({10}, "Add", Format::Fp32), EncoderContext{}); },
                      "[BUG] in0_format fp32 not supported");
    expect_error<Bug>([] { gen_op_cmd(CmdKind::ElementWise, tensor_tensor({10}, "Add", Format::Fp16, Format::Fp32), EncoderContext{}); },
                      "[BUG] in1_format fp32 not supported");
    // An empty shape, or one with a zero dimension, is one element.
    for (const Ints& shape : {Ints{}, Ints{0}, Ints{2, 0, 3}})
        EXPECT_EQ(gen_op_cmd(CmdKind::ElementWise, tensor_tensor(shape, "Add"), EncoderContext{}).words[7], 0x00100101u);
}

TEST(TensorScalarCmd, GoldenWordsOfTwoTiles) {
    // 100 elements times 2.0: 64 then 36 elements.
    const CmdResult result = gen_op_cmd(CmdKind::TensorScalar, tensor_scalar({100}, "Mul", 0x4000), EncoderContext{});
    ASSERT_EQ(result.names, (std::vector<string>{"op", "op"}));
    const Words golden = {
        0x101, kCmd + 68,  0x10000000, 0, 0, 0x10002000, 0x10006, 0x00100140, 0x00400040, 64, 64, 0x4000, 0, kOne, kOne, 0, 0,
        0x1,   kCmd + 136, 0x10000080, 0, 0, 0x10002080, 0x10006, 0x00100124, 0x00240024, 36, 36, 0x4000, 0, kOne, kOne, 0, 0,
    };
    EXPECT_EQ(result.words, golden);
}

TEST(TensorScalarCmd, ModesFormatsAndLimits) {
    const std::pair<const char*, uint32_t> modes[] = {{"Add", 0}, {"AddV2", 0}, {"BiasAdd", 0}, {"Sub", 1},
                                                      {"Mul", 2}, {"Div", 3},   {"Pow", 4},     {"Exp", 5},
                                                      {"Log", 6}, {"Maximum", 7}, {"Minimum", 8}};
    for (const auto& [calc_type, mode] : modes)
        EXPECT_EQ(field(TENSOR_SCALAR_CMD_LIST, gen_op_cmd(CmdKind::TensorScalar, tensor_scalar({4}, calc_type, 0), EncoderContext{}).words,
                        "tensor_proc_mode"),
                  mode)
            << calc_type;
    // An int8 input and an fp16 output advance 1 and 2 bytes an element.
    const CmdResult mixed = gen_op_cmd(CmdKind::TensorScalar, tensor_scalar({100}, "Add", 0, Format::Int8, Format::Fp16), EncoderContext{});
    const Words second = command(mixed, 1);
    EXPECT_EQ(field(TENSOR_SCALAR_CMD_LIST, second, "data_addr"), 0x10000000u + 64);
    EXPECT_EQ(field(TENSOR_SCALAR_CMD_LIST, second, "out_addr"), 0x10002000u + 128);
    EXPECT_EQ(field(TENSOR_SCALAR_CMD_LIST, second, "in_format"), 1u);
    EXPECT_EQ(field(TENSOR_SCALAR_CMD_LIST, second, "out_format"), 0u);

    EXPECT_EQ(gen_op_cmd(CmdKind::TensorScalar, tensor_scalar({4}, "Add", 65535), EncoderContext{}).words[11], 65535u);
    expect_error<Error>([] { gen_op_cmd(CmdKind::TensorScalar, tensor_scalar({4}, "Add", 65536), EncoderContext{}); },
                        "[ERROR] para cmd set overflow! value 0x10000, bit (16, 0)");
    expect_error<Bug>([] { gen_op_cmd(CmdKind::TensorScalar, tensor_scalar({4}, "RSub", 0), EncoderContext{}); },
                      "[BUG] tensor-scalar calc_type RSub not supported");
    CmdAttrs no_scale = tensor_scalar({4}, "Add", 0);
    no_scale.erase("data_scale");
    EXPECT_THROW(gen_op_cmd(CmdKind::TensorScalar, no_scale, EncoderContext{}), Bug);
}

TEST(TensorRScalarCmd, GoldenWords) {
    const CmdResult result = gen_op_cmd(CmdKind::TensorRScalar, tensor_scalar({64}, "RDiv", 0x3C00), EncoderContext{});
    const Words golden = {0x301, kCmd + 68, 0x80000000, 0x10000000, 0, 0x10002000, 0x6005, 0x00100140, 0x00400040,
                          64,    64,        0x3C00,     0,          kOne, 0, kOne, 0};
    EXPECT_EQ(result.words, golden);
}

TEST(TensorRScalarCmd, ModesAndFormats) {
    const auto words = [](const char* calc_type) { return gen_op_cmd(CmdKind::TensorRScalar, tensor_scalar({70}, calc_type, 0), EncoderContext{}).words; };
    EXPECT_EQ(words("Sub"), words("RSub"));
    EXPECT_EQ(words("Div"), words("RDiv"));
    EXPECT_EQ(words("RealDiv"), words("RDiv"));
    for (const char* bad : {"Add", "Mul"}) EXPECT_THROW(words(bad), Bug);
    // int8 tensor, int16 output: in0 stays the half-precision constant.
    const CmdResult mixed = gen_op_cmd(CmdKind::TensorRScalar, tensor_scalar({70}, "Div", 0, Format::Int8, Format::Int16), EncoderContext{});
    EXPECT_EQ(mixed.words[6], 0x40000000u | (1u << 25) | (3u << 13) | 5u);
    const Words second = command(mixed, 1);
    EXPECT_EQ(field(TENSOR_TENSOR_CMD_LIST, second, "data1_addr"), 0x10000000u + 64);
    EXPECT_EQ(field(TENSOR_TENSOR_CMD_LIST, second, "out_addr"), 0x10002000u + 128);
    EXPECT_EQ(field(TENSOR_TENSOR_CMD_LIST, second, "data0_addr"), 0x80000000u);
    EXPECT_EQ(second[14], 0u);
    expect_error<Bug>([] { gen_op_cmd(CmdKind::TensorRScalar, tensor_scalar({4}, "RSub", 0, Format::Fp32), EncoderContext{}); },
                      "[BUG] in1_format fp32 not supported");
}

TEST(TensorVectorCmd, ChannelChunks) {
    // 133 channels in chunks of 64: 64, 64, 5; the strides keep the whole tensor's channels.
    const CmdResult result = gen_op_cmd(CmdKind::TensorVector, tensor_vector({1, 2, 133}, "Sub", Format::Int8, Format::Fp16, Format::Int16), EncoderContext{});
    ASSERT_EQ(result.names.size(), 3u);
    const int64_t channels[] = {64, 64, 5};
    for (size_t i = 0; i < 3; ++i) {
        const Words cmd = command(result, i);
        const int64_t offset = 64 * static_cast<int64_t>(i);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "channel"), channels[i]);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "height"), 1u);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "width"), 2u);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "in_c_stride"), 133u);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "out_wc_stride"), 266u);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "data0_addr"), 0x10000000 + offset);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "data1_addr"), 0x10001000 + 2 * offset);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "out_addr"), 0x10002000 + 2 * offset);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "next_cmd_addr"), kCmd + 68 * (i + 1));
        EXPECT_EQ(cmd[6], 0x48000000u | (1u << 11) | 4u);
    }
    EXPECT_EQ(command(result, 0)[0], 0x301u);
    EXPECT_EQ(command(result, 1)[0], 0x1u);
}

TEST(TensorVectorCmd, FoldsPixelsAndRefuses) {
    struct Case { Ints shape; uint32_t height, width; };
    const Case cases[] = {{{16}, 1, 1}, {{4094, 8}, 1, 4094}, {{1, 64, 64, 8}, 2, 2048}, {{1, 112, 112, 8}, 4, 3136}};
    for (const Case& c : cases) {
        const Words cmd = gen_op_cmd(CmdKind::TensorVector, tensor_vector(c.shape, "Add"), EncoderContext{}).words;
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "height"), c.height);
        EXPECT_EQ(field(TENSOR_VECTOR_CMD_LIST, cmd, "width"), c.width);
    }
    const auto words = [](const char* calc_type) { return gen_op_cmd(CmdKind::TensorVector, tensor_vector({4}, calc_type), EncoderContext{}).words; };
    EXPECT_EQ(words("AddV2"), words("Add"));
    EXPECT_EQ(words("BiasAdd"), words("Add"));
    EXPECT_THROW(words("RealDiv"), Bug);
    EXPECT_THROW(gen_op_cmd(CmdKind::TensorVector, tensor_vector({4099, 8}, "Add"), EncoderContext{}), Error);
    expect_error<Bug>([] { gen_op_cmd(CmdKind::TensorVector, tensor_vector({4}, "Add", Format::Fp32), EncoderContext{}); },
                      "[BUG] in0_format fp32 not supported");
}

CmdAttrs squared_difference(int64_t count, Format out_format, double out_scale) {
    return {{"cmd_addr", kCmd},         {"data0_addr", int64_t{0x10000000}}, {"data1_addr", int64_t{0x10001000}},
            {"tmp_addr", int64_t{0x10003000}}, {"out_addr", int64_t{0x10002000}}, {"data0_format", Format::Int8},
            {"data1_format", Format::Int8},  {"out_format", out_format},    {"data0_scale", 0.5},
            {"data1_scale", 0.25},             {"out_scale", out_scale},      {"shape", Ints{count}}};
}

float float_of(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TEST(SquaredDifferenceCmd, DifferenceThenSquare) {
    // int8 and an out_scale of 4 x 127: the difference is kept at 1 / 2, the square reads it at 2.
    const CmdResult result = gen_op_cmd(CmdKind::SquaredDifference, squared_difference(100, Format::Int8, 508.0), EncoderContext{});
    ASSERT_EQ(result.names, (std::vector<string>{"op", "op", "op", "op"}));
    const Words sub0 = command(result, 0), sub1 = command(result, 1), mul0 = command(result, 2), mul1 = command(result, 3);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, sub0, "tensor_tensor_proc_mode"), 1u);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, sub0, "out_addr"), 0x10003000u);
    EXPECT_EQ(float_of(sub0[13]), 0.5f);
    EXPECT_EQ(float_of(sub0[14]), 0.5f);
    EXPECT_EQ(float_of(sub0[15]), 0.25f);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, sub1, "next_cmd_addr"), kCmd + 136u);
    // The square is placed right behind the difference and chains from there.
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, mul0, "tensor_tensor_proc_mode"), 2u);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, mul0, "next_cmd_addr"), kCmd + 204u);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, mul0, "clr_cache0"), 1u);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, mul0, "data0_addr"), 0x10003000u);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, mul0, "data1_addr"), 0x10003000u);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, mul0, "out_addr"), 0x10002000u);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, mul0, "in0_format"), 1u);
    EXPECT_EQ(float_of(mul0[14]), 2.0f);
    EXPECT_EQ(float_of(mul0[15]), 2.0f);
    EXPECT_EQ(float_of(mul0[13]), static_cast<float>(1.0 / 508.0));
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, mul1, "next_cmd_addr"), kCmd + 272u);

    // int16 and out_scale 32767: both steps at scale 1.
    const CmdResult wide = gen_op_cmd(CmdKind::SquaredDifference, squared_difference(64, Format::Int16, 32767.0), EncoderContext{});
    ASSERT_EQ(wide.names.size(), 2u);
    EXPECT_EQ(float_of(command(wide, 0)[13]), 1.0f);
    EXPECT_EQ(float_of(command(wide, 1)[14]), 1.0f);
    EXPECT_EQ(field(ELEMENT_WISE_CMD_LIST, command(wide, 1), "next_cmd_addr"), kCmd + 136u);
}

TEST(SquaredDifferenceCmd, RefusesWhatItCannotScale) {
    expect_error<Error>([] { gen_op_cmd(CmdKind::SquaredDifference, squared_difference(4, Format::Fp16, 1.0), EncoderContext{}); },
                        "[ERROR] squared difference out_format fp16 not supported: it takes int8 or int16");
    expect_error<Error>([] { gen_op_cmd(CmdKind::SquaredDifference, squared_difference(4, Format::Int8, 0.0), EncoderContext{}); },
                        "[ERROR] squared difference needs a positive out_scale, not 0");
}

}  // namespace
}  // namespace velkor::v180::bitloom
