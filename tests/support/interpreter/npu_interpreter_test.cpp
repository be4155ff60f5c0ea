// The test interpreter on each command kind: commands made by the encoders on tiny buffers, the
// results checked against values worked out by hand (the requantisation examples, the block
// orders of the weight images and the depthwise tilings), and the faults it must refuse.
#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/npu_interpreter.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom.h"

namespace velkor::testing {
namespace {

using v180::bitloom::CmdAttrs;
using v180::bitloom::CmdKind;
using v180::bitloom::EncoderContext;
using v180::numkit::Format;
using Ints = std::vector<int64_t>;
using Doubles = std::vector<double>;

constexpr uint32_t kData = 0x10000000;
constexpr uint32_t kWeight = 0x60000000;
constexpr uint32_t kCmd = 0x20000000;

int64_t half(double v) { return to_half(v); }

// Commands made by the encoders, one after another from the command region's start, executed
// on a data region of `data_bytes` undefined bytes.
class Bench {
public:
    explicit Bench(size_t data_bytes = 1 << 16) { memory.add_region(kData, data_bytes); }

    void weights(const Ints& codes, Format format) {
        NpuMemory scratch;
        scratch.add_region(kWeight, codes.size() * static_cast<size_t>(v180::numkit::format_row(format).bytes));
        const Doubles values(codes.begin(), codes.end());
        store_elements(scratch, kWeight, format, values);
        std::vector<uint8_t> bytes(codes.size() * static_cast<size_t>(v180::numkit::format_row(format).bytes));
        scratch.read(kWeight, bytes.data(), bytes.size());
        memory.add_region(kWeight, std::move(bytes), false);
    }
    void put(uint32_t addr, Format format, const Doubles& values) { store_elements(memory, addr, format, values); }
    Doubles get(uint32_t addr, Format format, int64_t count) const { return load_elements(memory, addr, format, count); }

    // Appends the commands of `kind` for `attrs` behind the ones so far.
    size_t add(CmdKind kind, CmdAttrs attrs) {
        attrs.set("cmd_addr", static_cast<int64_t>(kCmd + 4 * words_.size()));
        const auto result = v180::bitloom::gen_op_cmd(kind, attrs, ctx);
        words_.insert(words_.end(), result.words.begin(), result.words.end());
        return result.names.size();
    }
    // The chain as the driver closes it: compact, or in the full form the encoders write.
    std::vector<uint32_t> chain(bool compact = true) const {
        std::vector<uint32_t> words = compact ? v180::bitloom::remove_next_addr(words_) : words_;
        return v180::bitloom::set_last_cmd(words, !compact);
    }
    KindCounts run(bool compact = true) { return execute(memory, chain(compact)); }

    NpuMemory memory;
    EncoderContext ctx;

private:
    std::vector<uint32_t> words_;
};

// A copy of `shape` between two dense tensors.
CmdAttrs dense_copy(uint32_t from, Format in, double in_scale, uint32_t to, Format out, double out_scale,
                    const Ints& shape) {
    return {{"data_addr", int64_t{from}},
            {"out_addr", int64_t{to}},
            {"data_format", in},
            {"out_format", out},
            {"data_scale", in_scale},
            {"out_scale", out_scale},
            {"shape", shape},
            {"data_channel_bias_width", shape.back()},
            {"out_channel_bias_width", shape.back()},
            {"data_width_bias_width", int64_t{1}},
            {"out_width_bias_width", int64_t{1}}};
}

TEST(Interpreter, CopiesRescaleIntegerSidesAndKeepFloatValues) {
    const struct {
        const char* what;
        Format in;
        double in_scale;
        Format out;
        double out_scale;
        Doubles stored, expected;
    } cases[] = {
        // A copy whose scales multiply to 1 is the identity on codes.
        {"int8 to int8", Format::Int8, 0.25, Format::Int8, 4.0, {-128, -3, 0, 5, 127}, {-128, -3, 0, 5, 127}},
        {"int8 to fp16", Format::Int8, 0.5, Format::Fp16, 1.0, {-4, 3, 0, 1, 2}, {-2, 1.5, 0, 0.5, 1}},
        // 1.234 x 100 rounds to 123; 400 saturates.
        {"fp16 to int16", Format::Fp16, 1.0, Format::Int16, 100.0, {1.234375, -0.5, 0, 400, 0.125},
         {123, -50, 0, 32767, 12}},
        {"int16 to int8", Format::Int16, 0.001, Format::Int8, 10.0, {1000, -1000, 14999, 0, 40}, {10, -10, 127, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        bench.put(kData, c.in, c.stored);
        bench.add(CmdKind::Copy, dense_copy(kData, c.in, c.in_scale, kData + 0x100, c.out, c.out_scale, {5}));
        EXPECT_EQ(bench.run(), (KindCounts{{"op/copy", 1}}));
        EXPECT_EQ(bench.get(kData + 0x100, c.out, 5), c.expected);
    }
}

TEST(Interpreter, StridedCopyWalksEachSidesPitches) {
    // Source pixels 16 elements apart in rows of 10, destination 48 apart: the pitches of the
    // copy layout's own example. Channels 2..5 of a [2, 10, 16] tensor into channels of [2, 10, 48].
    Bench bench;
    Doubles source(2 * 10 * 16);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<double>(i % 100);
    bench.put(kData, Format::Int8, source);
    bench.put(kData + 0x200, Format::Int8, Doubles(2 * 10 * 48, -1));
    bench.add(CmdKind::Copy, {{"data_addr", int64_t{kData + 2}},
                              {"out_addr", int64_t{kData + 0x200 + 7}},
                              {"data_format", Format::Int8},
                              {"out_format", Format::Int8},
                              {"data_scale", 1.0},
                              {"out_scale", 1.0},
                              {"shape", Ints{2, 10, 4}},
                              {"data_channel_bias_width", int64_t{16}},
                              {"out_channel_bias_width", int64_t{48}},
                              {"data_width_bias_width", int64_t{10}},
                              {"out_width_bias_width", int64_t{10}}});
    bench.run();
    const Doubles out = bench.get(kData + 0x200, Format::Int8, 2 * 10 * 48);
    for (int64_t p = 0; p < 20; ++p)
        for (int64_t k = 0; k < 48; ++k) {
            const double want = k >= 7 && k < 11 ? source[static_cast<size_t>(p * 16 + 2 + k - 7)] : -1;
            ASSERT_EQ(out[static_cast<size_t>(p * 48 + k)], want) << "position " << p << " element " << k;
        }
}

TEST(Interpreter, FillWritesZerosAndConversionUnitRescales) {
    Bench bench;
    bench.add(CmdKind::FILL, {{"out_addr", int64_t{kData}}, {"out_format", Format::Int16}, {"shape", Ints{3, 2}}});
    // Float32 to int8 at data_scale 1.0 and out_scale 0.5 (the layout's example): 3.0 -> 1.5 -> 2,
    // -7.0 -> -3.5 -> -4 (ties to even), 1000 saturates.
    bench.put(kData + 0x100, Format::Fp32, {3.0, -7.0, 1000.0});
    bench.add(CmdKind::Fp32ToInt8, {{"data_addr", int64_t{kData + 0x100}}, {"out_addr", int64_t{kData + 0x200}},
                                     {"shape", Ints{3}}, {"data_scale", 1.0}, {"out_scale", 0.5}});
    bench.put(kData + 0x300, Format::Int16, {3, -4});
    bench.add(CmdKind::Int16ToFp32, {{"data_addr", int64_t{kData + 0x300}}, {"out_addr", int64_t{kData + 0x400}},
                                      {"shape", Ints{2}}, {"data_scale", 0.5}, {"out_scale", 1.0}});
    bench.put(kData + 0x500, Format::Fp16, {0.0999755859375, -65504});
    bench.add(CmdKind::Fp16ToFp32, {{"data_addr", int64_t{kData + 0x500}}, {"out_addr", int64_t{kData + 0x600}},
                                     {"shape", Ints{2}}});
    // The copy-based conversions: int8 codes at 0.5 into half precision.
    bench.put(kData + 0x700, Format::Int8, {-3, 7});
    CmdAttrs to_half = dense_copy(kData + 0x700, Format::Int8, 0.5, kData + 0x800, Format::Fp16, 1.0, {2});
    to_half.erase("data_format");
    to_half.erase("out_format");
    bench.add(CmdKind::Int8ToFp16, to_half);
    EXPECT_EQ(bench.run(), (KindCounts{{"op/convert", 3}, {"op/copy", 1}, {"op/fill", 1}}));
    EXPECT_EQ(bench.get(kData, Format::Int16, 6), Doubles(6, 0));
    EXPECT_EQ(bench.get(kData + 0x200, Format::Int8, 3), (Doubles{2, -4, 127}));
    EXPECT_EQ(bench.get(kData + 0x400, Format::Fp32, 2), (Doubles{1.5, -2}));
    EXPECT_EQ(bench.get(kData + 0x600, Format::Fp32, 2), (Doubles{0.0999755859375, -65504}));
    EXPECT_EQ(bench.get(kData + 0x800, Format::Fp16, 2), (Doubles{-1.5, 3.5}));
}

// Two int8 inputs at 0.5 and 0.25 into int8 at 0.125 (out_scale 8): in0 (2, -3), in1 (2, 1).
TEST(Interpreter, ElementWiseModes) {
    const struct {
        const char* calc_type;
        Doubles expected;
    } cases[] = {
        {"Add", {32, -16}}, {"Sub", {0, -32}}, {"Mul", {32, -24}}, {"Div", {8, -24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calc_type);
        Bench bench;
        bench.put(kData, Format::Int8, {4, -6});
        bench.put(kData + 0x10, Format::Int8, {8, 4});
        bench.add(CmdKind::ElementWise, {{"data0_addr", int64_t{kData}}, {"data1_addr", int64_t{kData + 0x10}},
                                         {"out_addr", int64_t{kData + 0x20}}, {"shape", Ints{2}},
                                         {"calc_type", std::string(c.calc_type)}, {"data0_format", Format::Int8},
                                         {"data1_format", Format::Int8}, {"out_format", Format::Int8},
                                         {"data0_scale", 0.5}, {"data1_scale", 0.25}, {"out_scale", 8.0}});
        EXPECT_EQ(bench.run(), (KindCounts{{"op/element-wise", 1}}));
        EXPECT_EQ(bench.get(kData + 0x20, Format::Int8, 2), c.expected);
    }
}

TEST(Interpreter, TensorScalarAndReversedScalarModes) {
    const struct {
        CmdKind kind;
        const char* calc_type;
        double scalar;
        Doubles in, expected;
    } cases[] = {
        {CmdKind::TensorScalar, "AddV2", 2.0, {1, -4}, {3, -2}},
        {CmdKind::TensorScalar, "Sub", 2.0, {1, -4}, {-1, -6}},
        {CmdKind::TensorScalar, "Mul", 0.5, {1, -4}, {0.5, -2}},
        {CmdKind::TensorScalar, "Div", 4.0, {1, -4}, {0.25, -1}},
        {CmdKind::TensorScalar, "Pow", 0.5, {4, 9}, {2, 3}},
        {CmdKind::TensorScalar, "Exp", 0.0, {0, 1}, {1, 2.71875}},
        {CmdKind::TensorScalar, "Log", 0.0, {1, 2.71875}, {0, 1.0}},
        {CmdKind::TensorScalar, "Maximum", 0.0, {-1, 3}, {0, 3}},
        {CmdKind::TensorScalar, "Minimum", 0.0, {-1, 3}, {-1, 0}},
        // The scalar first: 1 - x and 1 / x.
        {CmdKind::TensorRScalar, "RSub", 1.0, {0.25, 3}, {0.75, -2}},
        {CmdKind::TensorRScalar, "RDiv", 1.0, {4, -0.5}, {0.25, -2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calc_type);
        Bench bench;
        bench.put(kData, Format::Fp16, c.in);
        bench.add(c.kind, {{"data_addr", int64_t{kData}}, {"out_addr", int64_t{kData + 0x10}}, {"shape", Ints{2}},
                           {"calc_type", std::string(c.calc_type)}, {"scalar", half(c.scalar)},
                           {"data_format", Format::Fp16}, {"out_format", Format::Fp16}, {"data_scale", 1.0},
                           {"out_scale", 1.0}});
        bench.run();
        const Doubles out = bench.get(kData + 0x10, Format::Fp16, 2);
        for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(out[i], c.expected[i], 2e-3 * (1 + std::fabs(c.expected[i])));
    }
}

TEST(Interpreter, TensorVectorAndBatchNormWalkChannelGroups) {
    // 100 channels in groups of 64 (the layout's example): two commands, both pitched by 100.
    Bench bench;
    Doubles data(2 * 100), vector(100), addend(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i % 7) - 3;
    for (size_t k = 0; k < 100; ++k) {
        vector[k] = static_cast<double>(k % 5) * 0.5;
        addend[k] = static_cast<double>(k % 3) - 1;
    }
    bench.put(kData, Format::Fp16, data);
    bench.put(kData + 0x400, Format::Fp16, vector);
    bench.put(kData + 0x500, Format::Fp16, addend);
    CmdAttrs common = {{"data0_addr", int64_t{kData}},   {"data1_addr", int64_t{kData + 0x400}},
                       {"out_addr", int64_t{kData + 0x800}}, {"shape", Ints{1, 2, 100}},
                       {"data0_format", Format::Fp16},   {"data1_format", Format::Fp16},
                       {"out_format", Format::Fp16},     {"data0_scale", 1.0},
                       {"data1_scale", 1.0},             {"out_scale", 1.0}};
    CmdAttrs mul = common;
    mul.set("calc_type", std::string("Mul"));
    EXPECT_EQ(bench.add(CmdKind::TensorVector, mul), 2u);
    CmdAttrs bn = common;
    bn.set("out_addr", int64_t{kData + 0xC00});
    bn.set("data2_addr", int64_t{kData + 0x500});
    bn.set("data2_format", Format::Fp16);
    bn.set("data2_scale", 1.0);
    EXPECT_EQ(bench.add(CmdKind::BN, bn), 2u);
    EXPECT_EQ(bench.run(), (KindCounts{{"op/tensor-vector", 2}, {"op/batch-norm", 2}}));
    const Doubles product = bench.get(kData + 0x800, Format::Fp16, 200);
    const Doubles normed = bench.get(kData + 0xC00, Format::Fp16, 200);
    for (size_t i = 0; i < 200; ++i) {
        ASSERT_EQ(product[i], data[i] * vector[i % 100]) << i;
        ASSERT_EQ(normed[i], data[i] * vector[i % 100] + addend[i % 100]) << i;
    }
}

TEST(Interpreter, Activations) {
    const struct {
        const char* calc_type;
        int64_t relu_max_value;
        Doubles in, expected;
    } cases[] = {
        {"Relu", 6, {-1, 3, 9}, {0, 3, 6}},
        {"Relu", 0, {-1, 3, 9}, {0, 3, 9}},
        {"Sigmoid", 0, {0, 2, -2}, {0.5, 0.880797, 0.119203}},
        {"Tanh", 0, {0, 0.5, -1}, {0, 0.462117, -0.761594}},
        // 1.0507 x for x > 0, 1.7581 (e^x - 1) below.
        {"Selu", 0, {1, -1, 0}, {1.050701, -1.111331, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calc_type);
        Bench bench;
        bench.put(kData, Format::Fp16, c.in);
        bench.add(CmdKind::Active, {{"data_addr", int64_t{kData}}, {"out_addr", int64_t{kData + 0x10}},
                                    {"shape", Ints{3}}, {"calc_type", std::string(c.calc_type)},
                                    {"relu_max_value", c.relu_max_value}, {"data_format", Format::Fp16},
                                    {"out_format", Format::Fp16}, {"data_scale", 1.0}, {"out_scale", 1.0}});
        EXPECT_EQ(bench.run(), (KindCounts{{"op/activation", 1}}));
        const Doubles out = bench.get(kData + 0x10, Format::Fp16, 3);
        for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.expected[i], 2e-3);
    }
    Bench prelu;
    prelu.put(kData, Format::Int8, {-8, 12});
    prelu.put(kData + 0x10, Format::Fp16, {0.25, 0.5});
    prelu.add(CmdKind::Active, {{"data0_addr", int64_t{kData}}, {"data1_addr", int64_t{kData + 0x10}},
                                {"out_addr", int64_t{kData + 0x20}}, {"shape", Ints{2}}, {"calc_type", std::string("PRelu")},
                                {"relu_max_value", int64_t{0}}, {"data0_format", Format::Int8},
                                {"data1_format", Format::Fp16}, {"out_format", Format::Fp16}, {"data0_scale", 0.25},
                                {"data1_scale", 1.0}, {"out_scale", 1.0}});
    prelu.run();
    EXPECT_EQ(prelu.get(kData + 0x20, Format::Fp16, 2), (Doubles{-0.5, 3}));
}

TEST(Interpreter, MaxAndAveragePools) {
    // [1, 4, 4, 2] int8 at 0.5, windows of 2 x 2, output int8 at 0.25 (out_scale 4).
    Doubles data(32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>((i * 7) % 11) - 5;
    for (const char* mode : {"MaxPool", "AvgPool"}) {
        SCOPED_TRACE(mode);
        Bench bench;
        bench.put(kData, Format::Int8, data);
        CmdAttrs attrs = {{"data_addr", int64_t{kData}},        {"out_addr", int64_t{kData + 0x40}},
                          {"data_format", Format::Int8},        {"out_format", Format::Int8},
                          {"data_scale", 0.5},                  {"out_scale", 4.0},
                          {"shape", Ints{1, 4, 4, 2}},          {"pool_mode", std::string(mode)},
                          {"pool_height", int64_t{2}},          {"pool_width", int64_t{2}},
                          {"data_channel_bias_width", int64_t{2}}, {"data_width_bias_width", int64_t{4}},
                          {"out_channel_bias_width", int64_t{2}},  {"out_width_bias_width", int64_t{2}}};
        if (std::string(mode) == "AvgPool") attrs.set("pool_h_w", half(4.0));
        bench.add(CmdKind::Pool, attrs);
        bench.run();
        const Doubles out = bench.get(kData + 0x40, Format::Int8, 8);
        for (int64_t oh = 0; oh < 2; ++oh)
            for (int64_t ow = 0; ow < 2; ++ow)
                for (int64_t k = 0; k < 2; ++k) {
                    double best = -1e9, sum = 0;
                    for (int64_t i = 0; i < 2; ++i)
                        for (int64_t j = 0; j < 2; ++j) {
                            const double v = data[static_cast<size_t>(((oh * 2 + i) * 4 + ow * 2 + j) * 2 + k)] * 0.5;
                            best = std::max(best, v);
                            sum += v;
                        }
                    const double want = std::nearbyint((std::string(mode) == "MaxPool" ? best : sum / 4) * 4);
                    EXPECT_EQ(out[static_cast<size_t>((oh * 2 + ow) * 2 + k)], want) << oh << " " << ow << " " << k;
                }
    }
}

TEST(Interpreter, ReductionsThroughTheScratchArea) {
    // Width: Mean over 7 positions carries 7.0. Channel and all-element reductions wider than a
    // unit of 64 pass half-precision partial results through the scratch area, where the scale
    // fields do not apply; every command carries the request's two scales.
    const struct {
        const char* what;
        Ints shape;
        int64_t axis;
        const char* type;
    } cases[] = {
        {"mean over the width", {1, 7, 3}, 1, "Mean"},
        {"sum over 100 channels", {4, 100}, 1, "Sum"},
        {"max over 200 elements", {1, 200}, 1, "Max"},
        {"mean over 130 elements", {130}, 0, "Mean"},
        {"min over channels", {5, 9}, 1, "Min"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t count = v180::numkit::get_shape_num(c.shape);
        Doubles data(static_cast<size_t>(count));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>((i * 37) % 23) - 11;
        Bench bench;
        bench.put(kData, Format::Int8, data);
        const CmdAttrs attrs = {{"data_addr", int64_t{kData}},     {"out_addr", int64_t{kData + 0x400}},
                                {"tmp_addr", int64_t{kData + 0x800}}, {"data_format", Format::Int8},
                                {"out_format", Format::Int16},      {"data_scale", 0.5},
                                {"out_scale", 100.0},               {"reduce_type", std::string(c.type)},
                                {"shape", c.shape},                 {"axis", c.axis}};
        bench.add(CmdKind::Reduce, attrs);
        bench.run();
        int64_t h = 1, c_after = 1;
        for (int64_t d = 0; d < c.axis; ++d) h *= c.shape[static_cast<size_t>(d)];
        for (size_t d = static_cast<size_t>(c.axis) + 1; d < c.shape.size(); ++d) c_after *= c.shape[d];
        const int64_t w = c.shape[static_cast<size_t>(c.axis)];
        const Doubles out = bench.get(kData + 0x400, Format::Int16, h * c_after);
        for (int64_t i = 0; i < h; ++i)
            for (int64_t k = 0; k < c_after; ++k) {
                double sum = 0, best = -1e9, least = 1e9;
                for (int64_t j = 0; j < w; ++j) {
                    const double v = data[static_cast<size_t>((i * w + j) * c_after + k)] * 0.5;
                    sum += v;
                    best = std::max(best, v);
                    least = std::min(least, v);
                }
                const std::string type = c.type;
                const double want = type == "Sum" ? sum : type == "Mean" ? sum / static_cast<double>(w)
                                                        : type == "Max"  ? best
                                                                         : least;
                // Half-precision partial sums of values in halves hold them exactly.
                EXPECT_NEAR(out[static_cast<size_t>(i * c_after + k)], want * 100, 1.0) << i << " " << k;
            }
    }
}

// The fc command's own example units: blocks of 2 x 2.
EncoderContext two_by_two(bool compress) {
    EncoderContext ctx;
    ctx.mac_row_unit = 2;
    ctx.mac_col_unit_8bit = 2;
    ctx.mac_col_unit_16bit = 2;
    ctx.data_compress = compress;
    return ctx;
}

TEST(Interpreter, FullyConnectedFromAConstantImage) {
    // W (Wrc = 10 r + c + 1) and bias b: the image is W00 W01 W10 W11 b0 b1 W02 W12 b2 W20 W21 W22.
    Bench bench;
    bench.ctx = two_by_two(false);
    CmdAttrs attrs = {{"weight_shape", Ints{3, 3}},     {"weight_value", Doubles{1, 2, 3, 11, 12, 13, 21, 22, 23}},
                      {"bias_value", Doubles{-1, 2, -3}}, {"weight_format", Format::Int16},
                      {"bias_format", Format::Int16},    {"data_format", Format::Int16},
                      {"out_format", Format::Int16},     {"weight_scale", 1.0},
                      {"bias_scale", 3.0},               {"data_scale", 0.3},
                      {"out_scale", 1.0}};
    const auto image = v180::bitloom::update_weights(CmdKind::MatMul, attrs, bench.ctx);
    ASSERT_EQ(image.hard_value, (Ints{1, 2, 11, 12, 0, 1, 3, 13, -1, 21, 22, 23}));
    bench.weights(image.hard_value, Format::Int16);
    bench.put(kData, Format::Int16, {100, -50, 7, 1, 2, 3});
    attrs.erase("weight_value");
    attrs.set("data_addr", int64_t{kData});
    attrs.set("weight_addr", int64_t{kWeight});
    attrs.set("out_addr", int64_t{kData + 0x40});
    attrs.set("data_shape", Ints{2, 3});
    attrs.set("out_shape", Ints{2, 3});
    attrs.set("weight_len", int64_t{12});
    attrs.set("frozen_weight", true);
    bench.add(CmdKind::MatMul, attrs);
    EXPECT_EQ(bench.run(), (KindCounts{{"fc", 1}}));
    // Requantised as (k 14, scale_a_q 39320) and (bias_k 2, scale_b_q 24576): 0.299995 x the
    // product of codes plus 3 x the bias code, which is -1, 2, -3 stored as 0, 1, -1 at scale 3.
    const Doubles data = {100, -50, 7, 1, 2, 3};
    const Doubles w = {1, 2, 3, 11, 12, 13, 21, 22, 23};
    const Doubles b = {0, 1, -1};
    const Doubles out = bench.get(kData + 0x40, Format::Int16, 6);
    for (int r = 0; r < 2; ++r)
        for (int o = 0; o < 3; ++o) {
            double acc = 0;
            for (int k = 0; k < 3; ++k) acc += data[r * 3 + k] * w[k * 3 + o];
            EXPECT_EQ(out[r * 3 + o], std::nearbyint(acc * 39321.0 / 131072 + 3 * b[o])) << r << " " << o;
        }
}

TEST(Interpreter, FullyConnectedRearrangesARunTimeOperandBlockByBlock) {
    // A 3 x 3 int8 operand at A in blocks of 2 x 2: four copies leave W00 W01 W10 W11, W02 W12,
    // W20 W21, W22 in the scratch area, which the fc command then reads.
    Bench bench;
    bench.ctx = two_by_two(true);
    const uint32_t a = kData + 0x100, t = kData + 0x200;
    bench.put(a, Format::Int8, {1, 2, 3, 11, 12, 13, 21, 22, 23});
    bench.put(kData, Format::Int8, {1, -1, 2});
    bench.add(CmdKind::MatMul, {{"frozen_weight", false}, {"weight_addr", int64_t{a}}, {"tmp_addr", int64_t{t}},
                                {"data_addr", int64_t{kData}}, {"out_addr", int64_t{kData + 0x300}},
                                {"data_shape", Ints{1, 3}}, {"weight_shape", Ints{3, 3}}, {"out_shape", Ints{1, 3}},
                                {"data_format", Format::Int8}, {"weight_format", Format::Int8},
                                {"out_format", Format::Int8}, {"data_scale", 1.0}, {"weight_scale", 0.5},
                                {"out_scale", 1.0}});
    EXPECT_EQ(bench.run(), (KindCounts{{"op/copy", 4}, {"fc", 1}}));
    EXPECT_EQ(bench.get(t, Format::Int8, 9), (Doubles{1, 2, 11, 12, 3, 13, 21, 22, 23}));
    // Codes times 0.5: (1 - 11 + 42, 2 - 12 + 44, 3 - 13 + 46) / 2.
    EXPECT_EQ(bench.get(kData + 0x300, Format::Int8, 3), (Doubles{16, 17, 18}));
}

// A [1, 5, 6, I] int16 input into O channels through `filter` ([H, W, I, O] codes), all scales 1:
// the requantiser is exact (k 15, scale_a_q 65535), so every output is its accumulated sum.
Doubles direct_conv(const Doubles& x, const Ints& xs, const Doubles& f, const Ints& fs, const Ints& stride,
                    const Ints& pad, const Ints& dilation, const Ints& os) {
    Doubles y(static_cast<size_t>(os[1] * os[2] * os[3]));
    for (int64_t oh = 0; oh < os[1]; ++oh)
        for (int64_t ow = 0; ow < os[2]; ++ow)
            for (int64_t o = 0; o < os[3]; ++o) {
                double acc = 0;
                for (int64_t i = 0; i < fs[0]; ++i)
                    for (int64_t j = 0; j < fs[1]; ++j) {
                        const int64_t yy = oh * stride[0] - pad[0] + i * dilation[0];
                        const int64_t xx = ow * stride[1] - pad[1] + j * dilation[1];
                        if (yy < 0 || yy >= xs[1] || xx < 0 || xx >= xs[2]) continue;
                        for (int64_t c = 0; c < xs[3]; ++c)
                            acc += x[static_cast<size_t>((yy * xs[2] + xx) * xs[3] + c)] *
                                   f[static_cast<size_t>(((i * fs[1] + j) * fs[2] + c) * fs[3] + o)];
                    }
                y[static_cast<size_t>((oh * os[2] + ow) * os[3] + o)] = acc;
            }
    return y;
}

TEST(Interpreter, Conv2DReadsItsImageTapByTapAndBlockByBlock) {
    // The image example: a 1 x 1 filter of 3 inputs and 5 outputs in blocks of 2 x 4, with bias:
    // w(0,0..3) w(1,0..3) b0..b3 w(0,4) w(1,4) b4 w(2,0..3) w(2,4).
    Bench bench;
    bench.ctx.mac_row_unit = 2;
    bench.ctx.mac_col_unit_16bit = 4;
    Doubles filter(15);
    for (size_t i = 0; i < filter.size(); ++i) filter[i] = static_cast<double>(i) + 1;
    CmdAttrs attrs = {{"weight_shape", Ints{1, 1, 3, 5}}, {"weight_value", filter},
                      {"bias_value", Doubles{10, 20, 30, 40, 50}}, {"weight_format", Format::Int16},
                      {"bias_format", Format::Int16},    {"data_format", Format::Int16},
                      {"out_format", Format::Int16},     {"weight_scale", 1.0},
                      {"bias_scale", 1.0},               {"data_scale", 1.0},
                      {"out_scale", 1.0}};
    const auto image = v180::bitloom::update_weights(CmdKind::Conv2D, attrs, bench.ctx);
    ASSERT_EQ(image.hard_value, (Ints{1, 2, 3, 4, 6, 7, 8, 9, 10, 20, 30, 40, 5, 10, 50, 11, 12, 13, 14, 15}));
    bench.weights(image.hard_value, Format::Int16);
    const Doubles x = {1, -2, 3, 4, 5, -6};
    bench.put(kData, Format::Int16, x);
    attrs.erase("weight_value");
    const CmdAttrs geometry = {{"data_addr", int64_t{kData}},       {"weight_addr", int64_t{kWeight}},
                               {"out_addr", int64_t{kData + 0x40}},  {"data_shape", Ints{1, 1, 2, 3}},
                               {"out_shape", Ints{1, 1, 2, 5}},      {"dilation_height", int64_t{1}},
                               {"dilation_width", int64_t{1}},       {"stride_height", int64_t{1}},
                               {"stride_width", int64_t{1}},         {"padding_top", int64_t{0}},
                               {"padding_bottom", int64_t{0}},       {"padding_left", int64_t{0}},
                               {"padding_right", int64_t{0}},        {"weight_len", int64_t{20}}};
    for (const auto& [key, value] : geometry.entries()) attrs.set(key, value);
    bench.add(CmdKind::Conv2D, attrs);
    EXPECT_EQ(bench.run(), (KindCounts{{"conv2d", 1}}));
    Doubles want = direct_conv(x, {1, 1, 2, 3}, filter, {1, 1, 3, 5}, {1, 1}, {0, 0}, {1, 1}, {1, 1, 2, 5});
    for (size_t i = 0; i < want.size(); ++i) want[i] += 10.0 * static_cast<double>(i % 5 + 1);
    EXPECT_EQ(bench.get(kData + 0x40, Format::Int16, 10), want);
}

TEST(Interpreter, Conv2DGeometry) {
    const struct {
        const char* what;
        Ints stride, pad, dilation;
        Ints out_shape;
    } cases[] = {
        {"same, stride 1", {1, 1}, {1, 1}, {1, 1}, {1, 5, 6, 3}},
        {"valid, stride 2", {2, 2}, {0, 0}, {1, 1}, {1, 2, 2, 3}},
        {"dilation 2, padded", {1, 1}, {2, 2}, {2, 2}, {1, 5, 6, 3}},
    };
    Doubles x(5 * 6 * 4), f(3 * 3 * 4 * 3);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 13) % 9) - 4;
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<double>((i * 5) % 7) - 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        bench.ctx.mac_row_unit = 3;  // 4 input channels in two bands
        CmdAttrs attrs = {{"weight_shape", Ints{3, 3, 4, 3}}, {"weight_value", f},     {"weight_format", Format::Int16},
                          {"bias_format", Format::Int16},    {"data_format", Format::Int16}, {"out_format", Format::Int16},
                          {"weight_scale", 1.0},              {"bias_scale", 1.0},    {"data_scale", 1.0},
                          {"out_scale", 1.0}};
        bench.weights(v180::bitloom::update_weights(CmdKind::Conv2D, attrs, bench.ctx).hard_value, Format::Int16);
        bench.put(kData, Format::Int16, x);
        attrs.erase("weight_value");
        const int64_t pad_h = c.pad[0], pad_w = c.pad[1];
        const CmdAttrs geometry = {
            {"data_addr", int64_t{kData}},      {"weight_addr", int64_t{kWeight}},  {"out_addr", int64_t{kData + 0x400}},
            {"data_shape", Ints{1, 5, 6, 4}},   {"out_shape", c.out_shape},        {"dilation_height", c.dilation[0]},
            {"dilation_width", c.dilation[1]},  {"stride_height", c.stride[0]},    {"stride_width", c.stride[1]},
            {"padding_top", pad_h},             {"padding_bottom", pad_h},         {"padding_left", pad_w},
            {"padding_right", pad_w},           {"weight_len", int64_t{108}}};
        for (const auto& [key, value] : geometry.entries()) attrs.set(key, value);
        bench.add(CmdKind::Conv2D, attrs);
        bench.run();
        const Doubles want = direct_conv(x, {1, 5, 6, 4}, f, {3, 3, 4, 3}, c.stride, c.pad, c.dilation, c.out_shape);
        EXPECT_EQ(bench.get(kData + 0x400, Format::Int16, static_cast<int64_t>(want.size())), want);
    }
}

TEST(Interpreter, DepthwiseRunsTileByTile) {
    // Channel-major [1, 2, H, W] int16 by 3 x 3 (and 3 x 1) filters with a multiplier of 2, all scales 1,
    // tiled on units small enough to give several overlapping tiles each way.
    const struct {
        const char* what;
        Ints data_shape, filter;
        int64_t stride, pad, row_unit, col_unit;
    } cases[] = {
        {"3 x 3, units 5 and 12", {1, 2, 9, 20}, {3, 3}, 1, 1, 5, 12},
        {"3 x 3, stride 3 (the tiler's example)", {1, 2, 10, 10}, {3, 3}, 3, 0, 10, 10},
        {"3 x 3, stride 2", {1, 2, 11, 13}, {3, 3}, 2, 1, 6, 16},
        {"one column, run as one row", {1, 2, 30, 1}, {3, 1}, 1, 0, 16, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t ch = c.data_shape[1], h = c.data_shape[2], w = c.data_shape[3];
        const int64_t fh = c.filter[0], fw = c.filter[1], m = 2;
        const int64_t pad_w = fw > 1 ? c.pad : 0;
        const int64_t oh = (h + 2 * c.pad - fh) / c.stride + 1, ow = (w + 2 * pad_w - fw) / c.stride + 1;
        Doubles x(static_cast<size_t>(ch * h * w)), f(static_cast<size_t>(fh * fw * ch * m)), bias(static_cast<size_t>(ch * m));
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 11) % 13) - 6;
        for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<double>((i * 3) % 5) - 2;
        for (size_t i = 0; i < bias.size(); ++i) bias[i] = static_cast<double>(i) * 10;
        Bench bench;
        bench.ctx.mac_row_unit = c.row_unit;
        bench.ctx.mac_col_unit_16bit = c.col_unit;
        CmdAttrs attrs = {{"weight_shape", Ints{fh, fw, ch, m}}, {"weight_value", f}, {"bias_value", bias},
                          {"weight_format", Format::Int16}, {"bias_format", Format::Int16}, {"weight_scale", 1.0},
                          {"bias_scale", 1.0}};
        bench.weights(v180::bitloom::update_weights(CmdKind::DepthwiseConv2d, attrs, bench.ctx).hard_value,
                      Format::Int16);
        bench.put(kData, Format::Int16, x);
        bench.add(CmdKind::DepthwiseConv2d,
                  {{"data_addr", int64_t{kData}}, {"weight_addr", int64_t{kWeight}}, {"out_addr", int64_t{kData + 0x800}},
                   {"bias_value", bias}, {"data_shape", c.data_shape}, {"weight_shape", Ints{fh, fw, ch, m}},
                   {"out_shape", Ints{1, ch * m, oh, ow}}, {"stride_height", c.stride},
                   {"stride_width", fw > 1 ? c.stride : int64_t{1}}, {"padding_top", c.pad},
                   {"padding_bottom", c.pad}, {"padding_left", pad_w}, {"padding_right", pad_w},
                   {"data_format", Format::Int16}, {"weight_format", Format::Int16}, {"out_format", Format::Int16},
                   {"data_scale", 1.0}, {"weight_scale", 1.0}, {"out_scale", 1.0}, {"bias_scale", 1.0}});
        EXPECT_EQ(bench.run(), (KindCounts{{"ds_conv2d", 1}}));
        const Doubles out = bench.get(kData + 0x800, Format::Int16, ch * m * oh * ow);
        const int64_t sw = fw > 1 ? c.stride : 1;
        for (int64_t r = 0; r < ch * m; ++r)
            for (int64_t y = 0; y < oh; ++y)
                for (int64_t z = 0; z < ow; ++z) {
                    double acc = bias[static_cast<size_t>(r)];
                    for (int64_t i = 0; i < fh; ++i)
                        for (int64_t j = 0; j < fw; ++j) {
                            const int64_t yy = y * c.stride - c.pad + i, zz = z * sw - pad_w + j;
                            if (yy < 0 || yy >= h || zz < 0 || zz >= w) continue;
                            acc += x[static_cast<size_t>(((r / m) * h + yy) * w + zz)] *
                                   f[static_cast<size_t>(((i * fw + j) * ch + r / m) * m + r % m)];
                        }
                    ASSERT_EQ(out[static_cast<size_t>((r * oh + y) * ow + z)], acc) << r << " " << y << " " << z;
                }
    }
}

TEST(Interpreter, TransposeMovesElementsOfEitherWidth) {
    for (const Format format : {Format::Int8, Format::Int16}) {
        SCOPED_TRACE(v180::numkit::format_name(format));
        Bench bench;
        Doubles data(2 * 35 * 17);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i % 120);
        bench.put(kData, format, data);
        bench.add(CmdKind::Transpose, {{"data_addr", int64_t{kData}}, {"out_addr", int64_t{kData + 0x2000}},
                                       {"batch", int64_t{2}}, {"total_row", int64_t{35}}, {"total_col", int64_t{17}},
                                       {"data_format", format}});
        EXPECT_EQ(bench.run(), (KindCounts{{"transpose", 1}}));
        const Doubles out = bench.get(kData + 0x2000, format, 2 * 35 * 17);
        for (int64_t b = 0; b < 2; ++b)
            for (int64_t r = 0; r < 35; ++r)
                for (int64_t k = 0; k < 17; ++k)
                    ASSERT_EQ(out[static_cast<size_t>((b * 17 + k) * 35 + r)], data[static_cast<size_t>((b * 35 + r) * 17 + k)]);
    }
}

// An MCU record of four native-endian words.
std::vector<uint8_t> record_bytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

TEST(Interpreter, McuMaximumAndMinimumOnHalfPrecisionData) {
    Bench bench;
    const float half_value = 0.5f;
    std::vector<uint8_t> records = record_bytes({kData, kData + 0x10, kData + 0x20, 3});
    const auto scalar = record_bytes({std::bit_cast<uint32_t>(half_value), kData, kData + 0x30, 3});
    records.insert(records.end(), scalar.begin(), scalar.end());
    bench.memory.add_region(0, records, false);
    bench.put(kData, Format::Fp16, {1, -2, std::nan("")});
    bench.put(kData + 0x10, Format::Fp16, {-1, 3, 0});
    bench.add(CmdKind::MCU, {{"mcu_struct_addr", int64_t{0}}, {"mcu_type_id", int64_t{18}}});
    bench.add(CmdKind::MCU, {{"mcu_struct_addr", int64_t{16}}, {"mcu_type_id", int64_t{17}}});
    EXPECT_EQ(bench.run(), (KindCounts{{"mcu/element-wise", 1}, {"mcu/scalar", 1}}));
    const Doubles maximum = bench.get(kData + 0x20, Format::Fp16, 3);
    EXPECT_EQ(maximum[0], 1);
    EXPECT_EQ(maximum[1], 3);
    EXPECT_TRUE(std::isnan(maximum[2])) << "NaN on either side is the result";
    const Doubles minimum = bench.get(kData + 0x30, Format::Fp16, 3);
    EXPECT_EQ(minimum[0], 0.5);
    EXPECT_EQ(minimum[1], -2);
    EXPECT_TRUE(std::isnan(minimum[2]));
}

TEST(Interpreter, ChainsInEitherFormAndRefusesWhatItCannotRun) {
    const auto copy_of_two = [] {
        auto bench = std::make_unique<Bench>();
        bench->put(kData, Format::Int8, {1, 2});
        bench->add(CmdKind::Copy, dense_copy(kData, Format::Int8, 1.0, kData + 8, Format::Int8, 1.0, {2}));
        bench->add(CmdKind::Copy, dense_copy(kData + 8, Format::Int8, 1.0, kData + 16, Format::Int8, 1.0, {2}));
        return bench;
    };
    for (const bool compact : {true, false}) {
        auto bench = copy_of_two();
        EXPECT_EQ(bench->run(compact), (KindCounts{{"op/copy", 2}}));
        EXPECT_EQ(bench->get(kData + 16, Format::Int8, 2), (Doubles{1, 2}));
    }
    const auto fault_of = [](Bench& bench, std::vector<uint32_t> words) {
        return error_of([&] { execute(bench.memory, words); });
    };
    {
        auto bench = copy_of_two();
        std::vector<uint32_t> words = bench->chain();
        words.push_back(0);
        EXPECT_NE(fault_of(*bench, words).find("reaches 33 of the command image's 34 words"), std::string::npos)
            << fault_of(*bench, words);
    }
    {
        auto bench = copy_of_two();
        std::vector<uint32_t> words = bench->chain();
        words[0] = (words[0] & ~0xFFu) | 68;  // a deconv header
        EXPECT_NE(fault_of(*bench, words).find("command type 68 is not one the interpreter runs"), std::string::npos);
    }
    {
        auto bench = copy_of_two();
        std::vector<uint32_t> words = bench->chain();
        words[5] = (words[5] & ~0xFu) | 9;  // processing type 9
        EXPECT_NE(fault_of(*bench, words).find("processing type 9"), std::string::npos);
    }
    {
        Bench bench;
        bench.put(kData, Format::Int8, {1});
        bench.add(CmdKind::Copy, dense_copy(kData, Format::Int8, 1.0, kData + 8, Format::Int8, 1.0, {2}));
        EXPECT_NE(error_of([&] { bench.run(); }).find("byte 0x10000001 is read before anything has written it"),
                  std::string::npos);
    }
    {
        Bench bench;
        bench.weights({1, 2}, Format::Int8);
        bench.add(CmdKind::Copy, dense_copy(kWeight, Format::Int8, 1.0, kWeight, Format::Int8, 1.0, {2}));
        EXPECT_NE(error_of([&] { bench.run(); }).find("in a read-only region"), std::string::npos);
    }
}

}  // namespace
}  // namespace velkor::testing
