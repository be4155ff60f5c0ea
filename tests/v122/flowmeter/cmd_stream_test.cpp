// This compiler's encoded commands read back into the model, and the tiles of a cache-blocked
// depthwise convolution counted against the cache.
#include <gtest/gtest.h>

#include "support/element_bytes.h"
#include "velkor/common/types.h"
#include "velkor/v122/depthtiler.h"
#include "velkor/v122/flowmeter.h"
#include "velkor/v180/bitloom/active_cmd.h"

namespace velkor::v122::flowmeter {
namespace {

using v150::memplan::IoType;
using v180::numkit::Format;

using v180::bitloom::CmdKind;
using v180::bitloom::CmdResult;
using v180::bitloom::EncoderContext;
using v180::bitloom::gen_op_cmd;
using Doubles = std::vector<double>;
using velkor::testing::S16;

BandwidthReport report_of(const CmdResult& result, const std::string& op = "op") {
    BandwidthReport report;
    report.record_cmds(op, result.words);
    return report;
}

// int16 to fp16 over 80 channels: two commands of 64 and 16 channels.
CmdAttrs conversion_attrs() {
    return {{"cmd_addr", int64_t{0x20000000}},        {"data_addr", int64_t{0x10000000}},
            {"out_addr", int64_t{0x40000000}},        {"shape", Shape{1, 6, 6, 80}},
            {"data_channel_bias_width", int64_t{80}}, {"out_channel_bias_width", int64_t{80}},
            {"data_width_bias_width", int64_t{6}},    {"out_width_bias_width", int64_t{6}},
            {"data_scale", 1.0 / 256},                {"out_scale", 1.0}};
}

CmdAttrs mac_attrs(Shape data_shape, Shape weight_shape, Shape out_shape) {
    return {{"cmd_addr", int64_t{0x20000000}},  {"data_addr", int64_t{0x10000000}},
            {"weight_addr", int64_t{0x60000040}}, {"out_addr", int64_t{0x10000800}},
            {"data_shape", data_shape},         {"weight_shape", weight_shape},
            {"out_shape", out_shape},           {"bias_value", Doubles{1.0}},
            {"bias_scale", 0.5},                {"dilation_height", int64_t{1}},
            {"dilation_width", int64_t{1}},     {"stride_height", int64_t{1}},
            {"stride_width", int64_t{2}},       {"padding_top", int64_t{1}},
            {"padding_bottom", int64_t{0}},     {"padding_left", int64_t{1}},
            {"padding_right", int64_t{1}},      {"weight_len", int64_t{0}},
            {"data_format", Format::Int16}, {"weight_format", Format::Int16},
            {"out_format", Format::Int16},  {"data_scale", 0.5},
            {"weight_scale", 0.25},             {"out_scale", 1.0}};
}

TEST(FlowmeterCmdStream, EveryCommandOfARequestIsCounted) {
    const BandwidthReport report = report_of(gen_op_cmd(CmdKind::Int16ToFp16, conversion_attrs(), EncoderContext{}), "out");
    ASSERT_EQ(report.bw().records().size(), 2u);
    EXPECT_EQ(report.bw().records()[0].op_info, "copy: [6, 6, 64]");
    EXPECT_EQ(report.bw().records()[1].op_info, "copy: [6, 6, 16]");
    const BwInfo totals = report.bw().statics();
    EXPECT_EQ(get_bw(totals.read, "DATA"), 6 * 6 * 80 * S16);
    EXPECT_EQ(get_bw(totals.write, "DATA_OUT"), 6 * 6 * 80 * S16);
    EXPECT_TRUE(report.not_estimated().empty());
}

TEST(FlowmeterCmdStream, CommandsReadBackAsTheirEstimatesAttributes) {
    // A depthwise command (channel-major shapes [batch, channel, height, width]).
    const CmdResult ds = gen_op_cmd(CmdKind::DepthwiseConv2d, mac_attrs({1, 4, 5, 7}, {3, 3, 4, 2}, {1, 8, 5, 4}), EncoderContext{});
    const auto ds_request = cmd_bw_request(ds.words);
    ASSERT_TRUE(ds_request);
    EXPECT_EQ(ds_request->op_type, "ds_conv");
    const CmdAttrs ds_expected{
        {"data_addr", int64_t{0x10000000}}, {"weight_addr", int64_t{0x60000040}}, {"out_addr", int64_t{0x10000800}},
        {"data_shape", Shape{1, 5, 7, 4}},  {"out_shape", Shape{1, 5, 4, 8}},    {"weight_shape", Shape{3, 3, 4, 2}},
        {"stride_x", int64_t{2}},           {"stride_y", int64_t{1}},            {"pad_top", int64_t{1}},
        {"pad_bottom", int64_t{0}},         {"pad_left", int64_t{1}},            {"pad_right", int64_t{1}},
        {"bias_en", int64_t{1}},
    };
    EXPECT_EQ(ds_request->attrs.entries(), ds_expected.entries());

    // A 1x1 convolution (shapes NHWC), and one that is not 1x1.
    const CmdResult conv = gen_op_cmd(CmdKind::Conv2D, mac_attrs({1, 5, 7, 4}, {1, 1, 4, 40}, {1, 5, 4, 40}), EncoderContext{});
    const auto conv_request = cmd_bw_request(conv.words);
    ASSERT_TRUE(conv_request);
    EXPECT_EQ(conv_request->op_type, "conv1x1");
    EXPECT_EQ(conv_request->attrs.get_ints("data_shape"), (Shape{1, 5, 7, 4}));
    EXPECT_EQ(conv_request->attrs.get_ints("out_shape"), (Shape{1, 5, 4, 40}));
    EXPECT_EQ(conv_request->attrs.get_int("bias_en"), 1);
    const BandwidthReport conv3 = report_of(gen_op_cmd(CmdKind::Conv2D, mac_attrs({1, 5, 7, 4}, {3, 3, 4, 8}, {1, 5, 4, 8}), EncoderContext{}), "c3");
    EXPECT_TRUE(conv3.bw().records().empty());
    EXPECT_EQ(conv3.not_estimated(), std::vector<std::string>{"conv2d of c3"});

    // A fill reads nothing the model knows; a float32 conversion is counted as a copy.
    const BandwidthReport fill = report_of(
        gen_op_cmd(CmdKind::FILL, {{"cmd_addr", int64_t{0x20000000}}, {"out_addr", int64_t{0x10000000}},
                            {"shape", Shape{10}}, {"out_format", Format::Int16}}, EncoderContext{}),
        "f");
    EXPECT_EQ(fill.not_estimated(), std::vector<std::string>{"op (proc_type 2) of f"});
    const CmdAttrs to_fp32{{"cmd_addr", int64_t{0x20000000}}, {"data_addr", int64_t{0x10000000}},
                           {"out_addr", int64_t{0x40000000}}, {"shape", Shape{1, 10}},
                           {"data_scale", 0.5},               {"out_scale", 1.0}};
    const BandwidthReport fp32 = report_of(gen_op_cmd(CmdKind::Int16ToFp32, to_fp32, EncoderContext{}));
    ASSERT_EQ(fp32.bw().records().size(), 1u);
    EXPECT_EQ(fp32.bw().records()[0].bw_info, (BwInfo{{{"DATA", 10 * S16}}, {{"DATA_OUT", 10 * S16}}}));

    // Activation-unit commands: Relu is read and written once; Sigmoid has no estimate.
    const auto activation = [](int64_t mode) {
        std::vector<uint32_t> cmd(17, 0);
        for (const auto& [name, value] : std::vector<std::pair<const char*, int64_t>>{
                 {"op_type", 1}, {"active_mode", mode}, {"data0_addr", 0x10000000}, {"out_addr", 0x10000100},
                 {"height", 2}, {"width", 3}, {"channel", 8}})
            v180::bitloom::CmdAssist::set_cmd_domain(v180::bitloom::ACTIVE_CMD_LIST, name, value, cmd);
        return cmd;
    };
    const auto relu = cmd_bw_request(activation(1));
    ASSERT_TRUE(relu);
    EXPECT_EQ(relu->op_type, "relu");
    EXPECT_EQ(relu->attrs.entries(), (CmdAttrs{{"data_addr", int64_t{0x10000000}}, {"out_addr", int64_t{0x10000100}},
                                               {"shape", Shape{2, 3, 8}}}.entries()));
    EXPECT_FALSE(cmd_bw_request(activation(2)));
}

TEST(FlowmeterCmdStream, CacheBlockedDepthwiseRunsThroughTheCache) {
    // Three bands of one tile each: 4, 5 and 3 input rows of 8 columns of 16 channels copied in,
    // the whole 8x8x16 output copied out.
    namespace dt = depthtiler;
    dt::DsConvInfo info;
    info.cmd_op = v180::bitloom::CmdKind::DepthwiseConv2d;
    info.cmd_attrs = {{"cmd_addr", int64_t{0x20000000}},       {"weight_addr", int64_t{0x60000000}},
                      {"weight_shape", Shape{3, 3, 16, 1}},    {"stride_height", int64_t{1}},
                      {"stride_width", int64_t{1}},            {"data_format", Format::Int16},
                      {"weight_format", Format::Int16}, {"out_format", Format::Int16},
                      {"data_scale", 0.5},                     {"weight_scale", 0.25},
                      {"out_scale", 1.0}};
    info.in_addr_type = IoType::In;
    info.out_addr_type = IoType::Out;
    const CmdResult tiles = dt::depthtiler_cmd({1, 8, 8, 16}, {3, 3, 16, 1}, {1, 8, 8, 16}, "HWCM", {1, 1, 1, 1},
                                               {1, 1, 1, 1}, {3, 8, 5, 10}, info, EncoderContext{});
    const BandwidthReport report = report_of(tiles, "ds");
    EXPECT_TRUE(report.not_estimated().empty());
    EXPECT_EQ(report.bw().records().size(), 3u * (16 + 1 + 16)) << "a copy per channel, in and out, per tile";

    const int64_t copied_in = (4 + 5 + 3) * 8 * 16 * S16, copied_out = 8 * 8 * 16 * S16;
    // Each tile's window: column extents 2, 3, ..., 3, 2 over its rows.
    const int64_t taps = (2 + 6 * 3 + 2) * ((2 + 3 + 3) + (3 + 3 + 3) + (3 + 2));
    const BwInfo totals = report.bw().statics();
    EXPECT_EQ(totals.read, (RegionBytes{{"DATA", 0}, {"DATA_IN", copied_in}, {"DATA_OUT", 0},
                                        {"CACHE", copied_out + taps * 16 * S16}, {"WEIGHT", taps * 16 * S16},
                                        {"WEIGHT_CACHE", 0}}));
    EXPECT_EQ(totals.write, (RegionBytes{{"DATA", copied_out}, {"DATA_IN", 0}, {"DATA_OUT", 0},
                                         {"CACHE", copied_in + copied_out}, {"WEIGHT", 0},
                                         {"WEIGHT_CACHE", 0}}));
}

}  // namespace
}  // namespace velkor::v122::flowmeter
