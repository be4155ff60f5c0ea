// Regions of addresses and the per-command estimates.
#include <gtest/gtest.h>

#include "support/element_bytes.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/error.h"
#include "velkor/common/types.h"
#include "velkor/v122/flowmeter.h"

namespace velkor::v122::flowmeter {
namespace {

using v180::bitloom::expect_error;
using velkor::testing::S16;
using velkor::testing::S8;
constexpr int64_t DATA = 0x10000040, DATA_IN = 0x30000000, DATA_OUT = 0x40000000, CACHE = 0x90000000,
                  WEIGHT = 0x60001000;

TEST(FlowmeterRegions, AddressTopNibbleNamesTheRegion) {
    const std::pair<int64_t, const char*> cases[] = {
        {0x10000000, "DATA"},        {0x1FFFFFFF, "DATA"},     {0x30000040, "DATA_IN"}, {0x40000000, "DATA_OUT"},
        {0x60001000, "WEIGHT"},      {0x90000010, "CACHE"},    {0x10000000 + (int64_t{1} << 32), "DATA"},
        {0x50000100, "WEIGHT_CACHE"},
    };
    for (const auto& [addr, region] : cases) EXPECT_EQ(get_addr_type_by_addr(addr), region) << std::hex << addr;
    // Command and MCU regions, the constant-source marker and "nothing placed".
    for (int64_t addr : {0x20000000LL, 0x0LL, 0x80000000LL, -1LL})
        EXPECT_THROW(get_addr_type_by_addr(addr), Bug) << std::hex << addr;
}

TEST(FlowmeterRegions, SetBwAddsPerRegionInFirstChargedOrder) {
    BwInfo a = init_bw_info(), b = init_bw_info();
    set_bw(a.read, "WEIGHT", 0);
    set_bw(a.read, "DATA", 100);
    set_bw(a.read, "DATA", 28);
    set_bw(a.write, "DATA", 5);
    EXPECT_EQ(a.read, (RegionBytes{{"WEIGHT", 0}, {"DATA", 128}}));
    EXPECT_EQ(a.write, (RegionBytes{{"DATA", 5}}));
    EXPECT_EQ(b, BwInfo{});
    EXPECT_EQ(get_bw(a.read, "CACHE"), 0);
}

struct EstimateCase {
    const char* what;
    Estimate (*estimator)(const CmdAttrs&);
    CmdAttrs attrs;
    BwInfo expected;
    std::string text;
};

CmdAttrs elementwise(const char* kind, Shape shape, int64_t data1 = DATA) {
    return {{"shape", std::move(shape)}, {"tensor_vector_scalar", std::string(kind)}, {"data0_addr", DATA},
            {"data1_addr", data1}, {"out_addr", DATA}};
}

CmdAttrs unary(Shape shape, int64_t in = DATA, int64_t out = DATA_OUT) {
    return {{"shape", std::move(shape)}, {"data_addr", in}, {"out_addr", out}, {"act_table_addr", WEIGHT}};
}

CmdAttrs matmul(Shape data, Shape weight, Shape out) {
    return {{"data_addr", DATA}, {"weight_addr", WEIGHT}, {"out_addr", DATA_OUT},
            {"data_shape", std::move(data)}, {"weight_shape", std::move(weight)}, {"out_shape", std::move(out)}};
}

CmdAttrs conv1x1(Shape data, Shape out, int64_t bias_en, int64_t weight_addr = WEIGHT, int64_t out_addr = DATA_OUT) {
    return {{"data_addr", DATA}, {"weight_addr", weight_addr}, {"out_addr", out_addr}, {"data_shape", std::move(data)},
            {"out_shape", std::move(out)}, {"weight_shape", Shape{1, 1, 64, 100}}, {"bias_en", bias_en}};
}

CmdAttrs dsconv(Shape data, Shape out, Shape weight, int64_t stride, int64_t pad, int64_t bias_en,
                int64_t weight_addr = WEIGHT, int64_t out_addr = DATA_OUT) {
    return {{"data_addr", DATA},       {"weight_addr", weight_addr},   {"out_addr", out_addr},
            {"data_shape", std::move(data)}, {"out_shape", std::move(out)}, {"weight_shape", std::move(weight)},
            {"stride_x", stride},      {"stride_y", stride},           {"pad_top", pad},
            {"pad_bottom", pad + 6},   {"pad_left", pad},              {"pad_right", pad + 6},
            {"bias_en", bias_en}};
}

TEST(FlowmeterEstimates, RecordsAndTexts) {
    const int64_t D = 24 * S16;  // [1, 2, 3, 4]
    const EstimateCase cases[] = {
        {"vector second input in another region", &bw_add, elementwise("vector", {1, 2, 3, 4}, WEIGHT),
         {{{"DATA", D}, {"WEIGHT", 4 * S16}}, {{"DATA", D}}}, "add: [1, 2, 3, 4]"},
        {"two tensors in one region", &bw_mul, elementwise("tensor", {1, 2, 3, 4}),
         {{{"DATA", 2 * D}}, {{"DATA", D}}}, "mul: [1, 2, 3, 4]"},
        {"vector in the same region", &bw_sub, elementwise("vector", {1, 2, 3, 4}),
         {{{"DATA", D + 4 * S16}}, {{"DATA", D}}}, "sub: [1, 2, 3, 4]"},
        {"a scalar is not read", &bw_rsub,
         {{"shape", Shape{1, 2, 3, 4}}, {"tensor_vector_scalar", std::string("Tensor")}, {"data0_addr", DATA},
          {"out_addr", DATA}},
         {{{"DATA", D}}, {{"DATA", D}}}, "rsub: [1, 2, 3, 4]"},
        {"[0] is one element, its vector none", &bw_add, elementwise("vector", {0}),
         {{{"DATA", S16}}, {{"DATA", S16}}}, "add: [0]"},
        {"a zero among dimensions is nothing", &bw_add, elementwise("tensor", {2, 0, 3}),
         {{{"DATA", 0}}, {{"DATA", 0}}}, "add: [2, 0, 3]"},
        {"relu", &bw_relu, unary({1, 2, 3, 4}), {{{"DATA", D}}, {{"DATA_OUT", D}}}, "relu: [1, 2, 3, 4]"},
        {"copy of an empty shape", &bw_copy, unary({}), {{{"DATA", S16}}, {{"DATA_OUT", S16}}}, "copy: []"},
        {"transpose as a copy", &bw_transpose, unary({1, 2, 3, 4}), {{{"DATA", D}}, {{"DATA_OUT", D}}},
         "transpose: [1, 2, 3, 4]"},
        {"activation reads its table", &bw_activate, unary({1, 28, 28, 64}),
         {{{"DATA", 50176 * S16}, {"WEIGHT", 256}}, {{"DATA_OUT", 50176 * S16}}}, "activate: [1, 28, 28, 64]"},
        {"activation in one region", &bw_activate,
         {{"shape", Shape{}}, {"data_addr", DATA}, {"out_addr", DATA}, {"act_table_addr", DATA}},
         {{{"DATA", S16 + 256}}, {{"DATA", S16}}}, "activate: []"},
        {"decompressing copy", &bw_copy_decompress,
         {{"data_addr", WEIGHT}, {"out_addr", CACHE}, {"mask_length", int64_t{64}}, {"compress_length", int64_t{448}},
          {"decompress_length", int64_t{2048}}},
         {{{"WEIGHT", 512}}, {{"CACHE", 2048}}}, "copy_decompress: 512, 2048"},
        {"matmul: four weight-column groups", &bw_matmul, matmul({1, 256}, {256, 100}, {1, 100}),
         {{{"DATA", 1024 * S16}, {"WEIGHT", 25600 * S8}}, {{"DATA_OUT", 100 * S16}}},
         "matmul: [1, 256], [256, 100], [1, 100]"},
        {"matmul: two data-row groups", &bw_matmul, matmul({17, 64}, {64, 32}, {17, 32}),
         {{{"DATA", 1088 * S16}, {"WEIGHT", 4096 * S8}}, {{"DATA_OUT", 544 * S16}}},
         "matmul: [17, 64], [64, 32], [17, 32]"},
        {"matmul: the weights' own height plays no part", &bw_matmul, matmul({4, 64}, {100, 50}, {}),
         {{{"DATA", 512 * S16}, {"WEIGHT", 3200 * S8}}, {{"DATA_OUT", S16}}}, "matmul: [4, 64], [100, 50], []"},
        {"matmul: no weight columns", &bw_matmul, matmul({2, 4, 64}, {4, 0}, {2, 4, 64}),
         {{{"DATA", 0}, {"WEIGHT", 0}}, {{"DATA_OUT", 512 * S16}}}, "matmul: [2, 4, 64], [4, 0], [2, 4, 64]"},
        {"conv1x1 with a bias", &bw_conv1x1, conv1x1({1, 14, 14, 64}, {1, 14, 14, 100}, 1),
         {{{"DATA", 14 * 14 * 64 * 4 * S16}, {"WEIGHT", 14 * 14 * 64 * 100 * S16}, {"DATA_OUT", 14 * 14 * 100 * S16}},
          {{"DATA_OUT", 14 * 14 * 100 * S16}}},
         "conv1x1: [1, 14, 14, 64], [1, 1, 64, 100], [1, 14, 14, 100], bias:1"},
        {"conv1x1: 33 output channels are two groups", &bw_conv1x1, conv1x1({1, 7, 7, 32}, {1, 7, 7, 33}, 0),
         {{{"DATA", 3136 * S16}, {"WEIGHT", 51744 * S16}}, {{"DATA_OUT", 1617 * S16}}},
         "conv1x1: [1, 7, 7, 32], [1, 1, 64, 100], [1, 7, 7, 33], bias:0"},
        {"conv1x1: a strided command counts the input's pixels", &bw_conv1x1,
         conv1x1({1, 28, 28, 16}, {1, 14, 14, 32}, 0),
         {{{"DATA", 28 * 28 * 16 * S16}, {"WEIGHT", 28 * 28 * 16 * 32 * S16}}, {{"DATA_OUT", 6272 * S16}}},
         "conv1x1: [1, 28, 28, 16], [1, 1, 64, 100], [1, 14, 14, 32], bias:0"},
        {"conv1x1 all in DATA", &bw_conv1x1, conv1x1({1, 1, 1, 2}, {1, 1, 1, 3}, 1, DATA, DATA),
         {{{"DATA", 2 * S16 + 6 * S16 + 3 * S16}}, {{"DATA", 3 * S16}}},
         "conv1x1: [1, 1, 1, 2], [1, 1, 64, 100], [1, 1, 1, 3], bias:1"},
        // Column and row extents 2, 3, 3, 2: 100 taps.
        {"dsconv, same padding, bias", &bw_dsconv, dsconv({1, 4, 4, 8}, {1, 4, 4, 8}, {3, 3, 8, 1}, 1, 1, 1),
         {{{"DATA", 800 * S16}, {"WEIGHT", 800 * S16}, {"DATA_OUT", 128 * S16}}, {{"DATA_OUT", 128 * S16}}},
         "dsconv: [1, 4, 4, 8], [3, 3, 8, 1], [1, 4, 4, 8], bias: 1"},
        {"dsconv, 33 multipliers", &bw_dsconv, dsconv({1, 4, 4, 8}, {1, 4, 4, 264}, {3, 3, 8, 33}, 1, 1, 0),
         {{{"DATA", 1600 * S16}, {"WEIGHT", 26400 * S16}}, {{"DATA_OUT", 4224 * S16}}},
         "dsconv: [1, 4, 4, 8], [3, 3, 8, 33], [1, 4, 4, 264], bias: 0"},
        {"dsconv, stride 2", &bw_dsconv, dsconv({1, 5, 5, 4}, {1, 3, 3, 256}, {3, 3, 4, 64}, 2, 1, 0),
         {{{"DATA", 392 * S16}, {"WEIGHT", 12544 * S16}}, {{"DATA_OUT", 2304 * S16}}},
         "dsconv: [1, 5, 5, 4], [3, 3, 4, 64], [1, 3, 3, 256], bias: 0"},
        {"dsconv, no padding", &bw_dsconv, dsconv({1, 4, 4, 8}, {1, 2, 2, 8}, {3, 3, 8, 1}, 1, 0, 0),
         {{{"DATA", 288 * S16}, {"WEIGHT", 288 * S16}}, {{"DATA_OUT", 32 * S16}}},
         "dsconv: [1, 4, 4, 8], [3, 3, 8, 1], [1, 2, 2, 8], bias: 0"},
        {"dsconv, no output", &bw_dsconv, dsconv({1, 4, 4, 8}, {1, 0, 4, 8}, {3, 3, 8, 1}, 1, 1, 0),
         {{{"DATA", 0}, {"WEIGHT", 0}}, {{"DATA_OUT", 0}}}, "dsconv: [1, 4, 4, 8], [3, 3, 8, 1], [1, 0, 4, 8], bias: 0"},
        // Windows past the input (an output larger than the input allows) read nothing.
        {"dsconv, windows off the input", &bw_dsconv, dsconv({1, 2, 2, 1}, {1, 6, 6, 1}, {1, 1, 1, 1}, 1, 0, 0),
         {{{"DATA", 4 * S16}, {"WEIGHT", 4 * S16}}, {{"DATA_OUT", 36 * S16}}},
         "dsconv: [1, 2, 2, 1], [1, 1, 1, 1], [1, 6, 6, 1], bias: 0"},
        {"dsconv all in DATA with a bias", &bw_dsconv,
         dsconv({1, 4, 4, 8}, {1, 2, 2, 8}, {3, 3, 8, 1}, 1, 0, 1, DATA, DATA),
         {{{"DATA", (288 + 288 + 32) * S16}}, {{"DATA", 32 * S16}}},
         "dsconv: [1, 4, 4, 8], [3, 3, 8, 1], [1, 2, 2, 8], bias: 1"},
        {"wait_copy", &bw_wait_copy, {}, {}, "wait_copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Estimate e = c.estimator(c.attrs);
        EXPECT_EQ(e.first.read, c.expected.read);
        EXPECT_EQ(e.first.write, c.expected.write);
        EXPECT_EQ(e.second, c.text);
    }
}

TEST(FlowmeterEstimates, FailuresNameTheAttribute) {
    CmdAttrs no_out = unary({1, 2});
    no_out.erase("out_addr");
    EXPECT_THROW(bw_relu(no_out), Bug);
    EXPECT_THROW(bw_add(elementwise("vector", {})), Bug) << "a vector of an empty shape has no length";
    expect_error<Bug>([] { bw_copy(unary({4}, 0x20000000)); },
                      "[BUG] address 0x20000000 lies in no region of the bandwidth model");
    CmdAttrs text_bias = conv1x1({1, 1, 1, 2}, {1, 1, 1, 3}, 0);
    text_bias.set("bias_en", std::string("yes"));
    EXPECT_THROW(bw_conv1x1(text_bias), Bug);
}

}  // namespace
}  // namespace velkor::v122::flowmeter
