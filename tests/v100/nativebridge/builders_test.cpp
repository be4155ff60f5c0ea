// Every builder writes commands of its kind and returns their bytes; the builders with more
// to them (maxima in steps, slices, broadcasts, convolutions, pools, firmware loads, constant
// data) keep what they promise; the hardware float formats.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::v100::nativebridge {
namespace {

using testing::error_of;

int64_t image_end(const NativeImage& image) { return static_cast<int64_t>(image.command_image().size()) * 4; }

TEST(Builders, EachWritesItsKindAndReturnsItsBytes) {
    const HardValues filter = float32_to_floattype(std::vector<double>(2 * 3 * 3 * 3, 0.5), Format::Fp16);
    const HardValues addend = float32_to_floattype(std::vector<double>(2, 1.0), Format::Fp16);
    const HardValues weights = float32_to_floattype(std::vector<double>(4 * 2, 0.25), Format::Fp16);
    const CmdVector in8{CPU_IN_ADDR, 0, 8}, common8{CPU_COMMON_ADDR, 0x100, 8}, out8{CPU_OUT_ADDR, 0, 8};
    const CmdArray4D nchw{CPU_IN_ADDR, 0, {1, 3, 6, 6}};
    const CmdArray4D conv_out{CPU_COMMON_ADDR, 0, {1, 2, 4, 4}};
    const struct {
        std::vector<std::string_view> kinds;
        std::function<int64_t(NativeImage&, const CmdContent&)> call;
    } cases[] = {
        {{"mcu"}, [](NativeImage& im, const CmdContent& c) { return im.zudnn_mcu(66, c, 1); }},
        {{"load_firmware"}, [](NativeImage& im, const CmdContent& c) { return im.zudnn_load_firmware(c, 10016); }},
        {{"vector_copy"}, [&](NativeImage& im, const CmdContent& c) { return im.zudnn_vector_copy(in8, common8, c); }},
        {{"matrix_copy"},
         [](NativeImage& im, const CmdContent& c) {
             return im.zudnn_matrix_copy({CPU_IN_ADDR, 0, 1, 8}, {CPU_OUT_ADDR, 0, 1, 8}, 0, 0, c);
         }},
        {{"slice"},
         [](NativeImage& im, const CmdContent& c) {
             return im.zudnn_slice({CPU_IN_ADDR, 0, {4, 6}, 2}, {CPU_COMMON_ADDR, 0, {2, 6}, 2}, {0, 0, {1, 0}, 2},
                                   {0, 0, {3, 6}, 2}, {0, 0, {1, 1}, 2}, c);
         }},
        {{"broadcast"},
         [](NativeImage& im, const CmdContent& c) {
             return im.zudnn_broadcast({CPU_IN_ADDR, 0, {4, 1}, 2}, {CPU_COMMON_ADDR, 0, {4, 3}, 2}, c);
         }},
        {{"add"}, [&](NativeImage& im, const CmdContent& c) { return im.zudnn_add(in8, common8, out8, c); }},
        {{"sub"}, [&](NativeImage& im, const CmdContent& c) { return im.zudnn_sub(in8, common8, out8, c); }},
        {{"mul"}, [&](NativeImage& im, const CmdContent& c) { return im.zudnn_mul(in8, common8, out8, c); }},
        {{"square"}, [&](NativeImage& im, const CmdContent& c) { return im.zudnn_square(in8, out8, c); }},
        {{"onemultipilier"},
         [&](NativeImage& im, const CmdContent& c) { return im.zudnn_onemultipilier(in8, 0xBC00, out8, c); }},
        {{"divscalar"}, [&](NativeImage& im, const CmdContent& c) { return im.zudnn_divscalar(in8, 4.0, out8, c); }},
        {{"subscalar"}, [&](NativeImage& im, const CmdContent& c) { return im.zudnn_subscalar(in8, 0.0, out8, c); }},
        {{"arith_by_conv"},
         [&](NativeImage& im, const CmdContent& c) {
             return im.zudnn_arith_by_conv(in8, {CPU_COMMON_ADDR, 0x200, 20}, {2, 2, 2}, out8, c);
         }},
        {{"sumall"},
         [&](NativeImage& im, const CmdContent& c) {
             return im.zudnn_sumall(in8, {CPU_COMMON_ADDR, 0, 1}, 1.0, c);
         }},
        {{"sum"},
         [](NativeImage& im, const CmdContent& c) {
             return im.zudnn_sum({CPU_IN_ADDR, 0, 24, 5}, {CPU_COMMON_ADDR, 0, 6, 5}, c);
         }},
        {{"mean"},
         [](NativeImage& im, const CmdContent& c) {
             return im.zudnn_mean({CPU_IN_ADDR, 0, 1024, 64}, {CPU_OUT_ADDR, 0, 1, 64}, c);
         }},
        {{"max"},
         [](NativeImage& im, const CmdContent& c) {
             return im.zudnn_max({CPU_IN_ADDR, 0, 2, 64}, {CPU_COMMON_ADDR, 0, 2, 1}, c);
         }},
        {{"min"},
         [](NativeImage& im, const CmdContent& c) {
             return im.zudnn_min({CPU_IN_ADDR, 0, 2, 64}, {CPU_COMMON_ADDR, 0, 1, 1}, c);
         }},
        {{"down_sample_max", "down_sample_max"},
         [](NativeImage& im, const CmdContent& c) {
             return im.zudnn_one_max({CPU_IN_ADDR, 0, 100}, {CPU_COMMON_ADDR, 0, 1}, c);
         }},
        {{"matmul"},
         [&](NativeImage& im, const CmdContent& c) {
             return im.zudnn_matmul({CPU_IN_ADDR, 0, 3, 4}, {NPU_ADDR, -1, 4, 2, &weights}, {CPU_OUT_ADDR, 0, 3, 2}, c,
                                    nullptr, false);
         }},
        {{"matmul_add"},
         [&](NativeImage& im, const CmdContent& c) {
             const CmdMatrix out{CPU_OUT_ADDR, 0, 3, 2};
             return im.zudnn_matmul_add({CPU_IN_ADDR, 0, 3, 4}, {CPU_COMMON_ADDR, 0x40, 4, 2}, out, out, c, nullptr,
                                        true);
         }},
        {{"conv2d"},
         [&](NativeImage& im, const CmdContent& c) {
             return im.zudnn_conv2d(nchw, {NPU_ADDR, -1, {2, 3, 3, 3}, &filter}, {1, 1, 1, 1}, conv_out, c);
         }},
        {{"depthwise_conv2d"},
         [&](NativeImage& im, const CmdContent& c) {
             return im.zudnn_depthwise_conv2d(nchw, {CPU_COMMON_ADDR, 0x80, {2, 3, 3, 3}}, {1, 1, 1, 1}, conv_out, c);
         }},
        {{"conv2d_add"},
         [&](NativeImage& im, const CmdContent& c) {
             return im.zudnn_conv2d_add(nchw, {NPU_ADDR, -1, {2, 3, 3, 3}, &filter}, {1, 1, 1, 1},
                                        {NPU_ADDR, -1, {2, 1, 1, 0}, &addend}, conv_out, c);
         }},
        {{"depthwise_conv2d_add"},
         [&](NativeImage& im, const CmdContent& c) {
             return im.zudnn_depthwise_conv2d_add(nchw, {NPU_ADDR, -1, {2, 3, 3, 3}, &filter}, {1, 1, 1, 1},
                                                  {NPU_ADDR, -1, {2, 1, 1, 0}, &addend}, conv_out, c);
         }},
        {{"pool"},
         [](NativeImage& im, const CmdContent& c) {
             return im.zudnn_pool({CPU_IN_ADDR, 0, {1, 8, 8, 8}}, {1, 1, 2, 2}, {1, 1, 2, 2},
                                  {CPU_COMMON_ADDR, 0, {1, 8, 4, 4}}, POOL_MAX, {4, 4, 0, 0}, c, {});
         }},
    };
    for (const auto& c : cases) {
        NativeImage image(Format::Fp16);
        int32_t tail = -1;
        const int64_t size = c.call(image, {0, 0, &tail});
        const auto decoded = decode_commands(image.command_image());
        ASSERT_EQ(decoded.size(), c.kinds.size()) << c.kinds[0];
        EXPECT_GT(size, 0) << c.kinds[0];
        EXPECT_EQ(size % 4, 0) << c.kinds[0];
        EXPECT_EQ(size, image_end(image)) << c.kinds[0];
        for (size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(decoded[i].name, c.kinds[i]);
        EXPECT_EQ(tail, decoded.back().offset) << c.kinds[0];
        EXPECT_EQ(decoded.back().field("next_cmd_offs"), 0xFFFFFFFFu) << c.kinds[0];
    }
}

// max(1, ceil(log64 n)) steps: each takes runs of 64, the middle ones in a scratch block.
TEST(Builders, MaximumInDownSampleSteps) {
    const struct {
        int64_t n, steps;
    } counts[] = {{1, 1}, {64, 1}, {65, 2}, {4096, 2}, {4097, 3}, {262144, 3}, {262145, 4}};
    for (const auto& [n, steps] : counts) EXPECT_EQ(NativeImage::zudnn_get_down_sample_cmd_num(n), steps) << n;
    EXPECT_EQ(error_of([] { NativeImage::zudnn_get_down_sample_cmd_num(0); }),
              "[BUG] zudnn_get_down_sample_cmd_num: 0 elements");

    NativeImage image(Format::Fp16);
    int32_t tail = -1;
    image.zudnn_mcu(1, {0, 0, &tail}, 0);
    const int64_t size = image.zudnn_one_max({CPU_IN_ADDR, 0x40, 5000}, {CPU_COMMON_ADDR, 0x8, 1}, {16, 1, &tail});
    const auto cmds = decode_commands(image.command_image());
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(size, image_end(image) - 16);
    // 5000 -> 79 in scratch (40 words of halves) -> 2 in scratch -> 1 at the output.
    const auto& first = cmds[1];
    EXPECT_EQ(first.field("src_count"), 5000u);
    EXPECT_EQ(first.field("dst_kind"), uint32_t(NPU_ADDR));
    EXPECT_EQ(first.field("dst_count"), 79u);
    EXPECT_EQ(first.block.size(), 40u);
    const uint32_t scratch = first.field("dst_offs");
    EXPECT_EQ(scratch, first.offset + 7 * 4);
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), uint32_t(first.offset));
    EXPECT_EQ(first.field("next_cmd_offs"), uint32_t(cmds[2].offset));
    EXPECT_EQ(cmds[2].field("src_offs"), scratch);
    EXPECT_EQ(cmds[2].field("src_count"), 79u);
    EXPECT_EQ(cmds[2].field("dst_offs"), scratch);
    EXPECT_EQ(cmds[2].field("dst_count"), 2u);
    EXPECT_EQ(cmds[3].field("src_count"), 2u);
    EXPECT_EQ(cmds[3].field("dst_kind"), uint32_t(CPU_COMMON_ADDR));
    EXPECT_EQ(cmds[3].field("dst_offs"), 0x8u);
    EXPECT_EQ(tail, cmds[3].offset);
}

TEST(Builders, SliceAndBroadcastCarryTheirDimensions) {
    NativeImage image(Format::Fp16);
    int32_t tail = -1;
    image.zudnn_slice({CPU_IN_ADDR, 0, {4, 6, 2}, 3}, {CPU_COMMON_ADDR, 0x20, {2, 3, 2}, 3}, {0, 0, {3, -1}, 2},
                      {0, 0, {0, 0}, 2}, {0, 0, {-2, -2}, 2}, {0, 0, &tail});
    image.zudnn_broadcast({CPU_IN_ADDR, 0, {16, 1, 1}, 3}, {CPU_COMMON_ADDR, 0, {1, 16, 8, 8}, 4},
                          {image_end(image), 1, &tail});
    const auto cmds = decode_commands(image.command_image());
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].field("axes"), 2u);
    const std::vector<uint32_t> slice_words = {4, 6, 2, 2, 3, 2, 3, 0xFFFFFFFF, 0, 0, 0xFFFFFFFE, 0xFFFFFFFE};
    EXPECT_EQ(cmds[0].extra, slice_words);
    EXPECT_EQ(cmds[1].extra, (std::vector<uint32_t>{16, 1, 1, 1, 16, 8, 8}));

    EXPECT_EQ(error_of([&] {
                  image.zudnn_broadcast({CPU_IN_ADDR, 0, {4, 2}, 2}, {CPU_COMMON_ADDR, 0, {4, 3}, 2},
                                        {image_end(image), 1, &tail});
              }),
              "[BUG] zudnn_broadcast: [4, 2] does not broadcast to [4, 3]");
    EXPECT_EQ(error_of([&] {
                  image.zudnn_slice({CPU_IN_ADDR, 0, {4}, 1}, {CPU_COMMON_ADDR, 0, {4}, 1}, {0, 0, {0}, 1},
                                    {0, 0, {4}, 1}, {0, 0, {0}, 1}, {image_end(image), 1, &tail});
              }),
              "[BUG] zudnn_slice: step [0]");
    EXPECT_EQ(error_of([&] {
                  image.zudnn_slice({CPU_IN_ADDR, 0, {4}, 2}, {CPU_COMMON_ADDR, 0, {4}, 1}, {0, 0, {0}, 1},
                                    {0, 0, {4}, 1}, {0, 0, {1}, 1}, {image_end(image), 1, &tail});
              }),
              "[BUG] zudnn_slice: input rank 2 with 1 dims");
}

// Filter, then addend, embedded behind the command in the order of the arguments.
TEST(Builders, ConvolutionEmbedsFilterAndAddend) {
    NativeImage image(Format::Fp32);
    int32_t tail = -1;
    const HardValues filter = float32_to_floattype(std::vector<double>{1, 2, 3, 4}, Format::Fp32);
    const HardValues addend = float32_to_floattype(std::vector<double>{-1}, Format::Fp32);
    image.zudnn_conv2d_add({CPU_COMMON_ADDR, 0, {1, 1, 3, 3}}, {NPU_ADDR, -1, {1, 1, 2, 2}, &filter}, {1, 1, 1, 1},
                           {NPU_ADDR, -1, {1, 1, 1, 0}, &addend}, {CPU_OUT_ADDR, 0x10, {1, 1, 2, 2}}, {0, 0, &tail});
    const auto cmd = decode_commands(image.command_image()).at(0);
    EXPECT_EQ(cmd.field("length"), 27u);
    EXPECT_EQ(cmd.field("filter_offs"), 27u * 4);
    EXPECT_EQ(cmd.field("addend_offs"), 31u * 4);
    EXPECT_EQ(cmd.field("addend_d3"), 0u);
    EXPECT_EQ(cmd.field("output_kind"), uint32_t(CPU_OUT_ADDR));
    EXPECT_EQ(cmd.block, (std::vector<uint32_t>{0x3F800000, 0x40000000, 0x40400000, 0x40800000, 0xBF800000}));
    EXPECT_EQ(error_of([&] {
                  image.zudnn_conv2d({CPU_COMMON_ADDR, 0, {1, 1, 3, 3}}, {CPU_COMMON_ADDR, 0x40, {1, 0, 2, 2}},
                                     {1, 1, 1, 1}, {CPU_OUT_ADDR, 0, {1, 1, 2, 2}}, {image_end(image), 0, &tail});
              }),
              "[BUG] zudnn_conv2d: filter dims [1, 0, 2, 2] are not a shape");
    EXPECT_EQ(error_of([&] {
                  image.zudnn_conv2d({CPU_COMMON_ADDR, 0, {1, 1, 3, 3}}, {CPU_COMMON_ADDR, 0x40, {1, 1, 2, 2}},
                                     {1, 0, 1, 1}, {CPU_OUT_ADDR, 0, {1, 1, 2, 2}}, {image_end(image), 0, &tail});
              }),
              "[BUG] zudnn_conv2d: strides [1, 0, 1, 1]");
}

// The pool writes its window into a larger plane and keeps the op's pads.
TEST(Builders, PoolWindowAndPads) {
    NativeImage image(Format::Fp16);
    int32_t tail = -1;
    image.zudnn_pool({CPU_COMMON_ADDR, 0, {1, 8, 9, 9}}, {1, 1, 3, 3}, {1, 1, 2, 2}, {CPU_COMMON_ADDR, 0x400, {1, 8, 4, 4}},
                     POOL_AVG, {6, 6, 1, 1}, {0, 0, &tail}, {1, 1, 1, 1});
    const auto cmd = decode_commands(image.command_image()).at(0);
    const std::pair<std::string, uint32_t> expected[] = {
        {"input_d2", 9},      {"ksize_d2", 3},    {"stride_d3", 2}, {"output_d3", 4}, {"pool_type", 1},
        {"plane_height", 6}, {"plane_width", 6}, {"top", 1},       {"left", 1},      {"pad_bottom", 1}};
    for (const auto& [name, value] : expected) EXPECT_EQ(cmd.field(name), value) << name;
    EXPECT_EQ(error_of([&] {
                  image.zudnn_pool({CPU_COMMON_ADDR, 0, {1, 8, 9, 9}}, {1, 1, 3, 3}, {1, 1, 2, 2},
                                   {CPU_COMMON_ADDR, 0x400, {1, 8, 4, 4}}, 2, {4, 4, 0, 0}, {image_end(image), 0, &tail},
                                   {});
              }),
              "[BUG] zudnn_pool: pool type 2");
}

TEST(Builders, FirmwareListKeepsTheLoadsInOrder) {
    NativeImage image(Format::Fp16);
    int32_t pub = -1, priv = -1;
    image.zudnn_load_firmware({0, 0, &pub}, 0);
    image.zudnn_mcu(10016, {12, 0, &priv}, 0);
    image.zudnn_load_firmware({28, 0, &priv}, 10016);
    image.zudnn_load_firmware({40, 1, &priv}, 0);
    EXPECT_EQ(image.firmware_list(), (std::vector<FirmwareLoad>{{0, 0}, {28, 10016}, {40, 0}}));
    EXPECT_EQ(decode_commands(image.command_image()).at(2).field("next_cmd_offs"), 40u);
    EXPECT_EQ(priv, 40);
}

TEST(Builders, ConstantDataGoesToTheCommonArea) {
    NativeImage image(Format::Fp16);
    const HardValues two = float32_to_floattype(std::vector<double>{1.0, -2.0}, Format::Fp16);
    image.zudnn_const({CPU_COMMON_ADDR, 6, 2, &two});
    image.zudnn_const({CPU_COMMON_ADDR, 0, 2, &two});
    EXPECT_EQ(image.data_image(), (std::vector<uint8_t>{0x00, 0x3C, 0x00, 0xC0, 0, 0, 0x00, 0x3C, 0x00, 0xC0}));
    EXPECT_EQ(error_of([&] { image.zudnn_const({CPU_COMMON_ADDR, 10, 3, &two}); }),
              "[BUG] zudnn_const: count 3 disagrees with its 2 values");
    EXPECT_EQ(error_of([&] { image.zudnn_const({CPU_COMMON_ADDR, AREA_LIMIT - 2, 2, &two}); }),
              "[ERROR] generation v100: CPU_COMMON area exceeds 256 MiB");
    EXPECT_EQ(image.data_image().size(), 10u);
}

// binary16: round to nearest even, subnormals, overflow to infinity, NaN kept a NaN.
TEST(FloatType, HalfPrecisionAsIeeeBinary16) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        uint32_t bits;
    } cases[] = {
        {1.0, 0x3C00},         {-2.0, 0xC000},          {0.1, 0x2E66},       {-0.0, 0x8000},
        {65504.0, 0x7BFF},     {65519.0, 0x7BFF},       {65520.0, 0x7C00},   {1e6, 0x7C00},
        {-1e6, 0xFC00},        {inf, 0x7C00},           {-inf, 0xFC00},      {std::ldexp(1.0, -14), 0x0400},
        {std::ldexp(1.0, -24), 0x0001},                 {std::ldexp(1023.0, -24), 0x03FF},
        {std::ldexp(1.0, -25), 0x0000},                 {std::ldexp(3.0, -25), 0x0002},
    };
    std::vector<double> values;
    for (const auto& c : cases) values.push_back(c.value);
    values.push_back(std::nan(""));
    const HardValues half = float32_to_floattype(values, Format::Fp16);
    EXPECT_EQ(half.elem_size, 2);
    ASSERT_EQ(half.size(), static_cast<int64_t>(values.size()));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(half.at(static_cast<int64_t>(i)), cases[i].bits) << cases[i].value;
    const uint32_t nan_bits = half.at(half.size() - 1);
    EXPECT_EQ(nan_bits & 0x7C00, 0x7C00u);
    EXPECT_NE(nan_bits & 0x03FF, 0u);
    EXPECT_EQ(std::vector<uint8_t>(half.bytes.begin(), half.bytes.begin() + 4), (std::vector<uint8_t>{0x00, 0x3C, 0x00, 0xC0}));
    EXPECT_EQ(half.slice(1, 2).bytes, (std::vector<uint8_t>{0x00, 0xC0, 0x66, 0x2E}));

    const HardValues single = float32_to_floattype(values, Format::Fp32);
    EXPECT_EQ(single.elem_size, 4);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(single.at(static_cast<int64_t>(i)), std::bit_cast<uint32_t>(static_cast<float>(cases[i].value)));
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(single.at(single.size() - 1))));

    EXPECT_EQ(error_of([] { float32_to_floattype(std::vector<double>{1.0}, Format::Int8); }),
              "[BUG] float32_to_floattype: int8 is no hardware float format");
    EXPECT_EQ(error_of([] { NativeImage image(Format::Int16); }), "[BUG] NativeImage: int16 is no hardware float format");
    EXPECT_EQ(NativeImage(Format::Fp32).float_size(), 4);

    const uint32_t one = 0x3F800000;
    uint16_t out = 0;
    EXPECT_EQ(zudnn_float_32_to_16(&one, &out, 1, EXP_BITS), 0);
    EXPECT_EQ(out, 0x3C00);
    EXPECT_EQ(error_of([&] { zudnn_float_32_to_16(&one, &out, 1, 4); }),
              "[BUG] zudnn_float_32_to_16: exponent width 4, the library knows 5");
}

}  // namespace
}  // namespace velkor::v100::nativebridge
