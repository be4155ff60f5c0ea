// Reduce encoder: the reduction kinds, scratch sizes and limits, and golden words of the width,
// channel and all-element plans.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_words.h"
#include "expect_error.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/reduce_cmd.h"

namespace velkor::v180::bitloom {
namespace {

constexpr int64_t C = 0x1000, D = 0x2000, T = 0x3000, O = 0x4000;

CmdAttrs reduce_attrs(Shape shape, int64_t axis, const std::string& type, Format data_format = Format::Fp16,
                      Format out_format = Format::Fp16) {
    return {{"reduce_type", type},     {"shape", shape},         {"axis", axis},
            {"cmd_addr", C},           {"tmp_addr", T},          {"data_addr", D},
            {"out_addr", O},           {"data_format", data_format}, {"out_format", out_format},
            {"data_scale", 0.5},       {"out_scale", 2.0}};
}

uint32_t reduce_field(const Words& cmd, const char* name) { return CmdAssist::get_cmd_domain(REDUCE_CMD_LIST, name, cmd); }

// The fields that change from command to command, in one row.
struct Expect {
    int64_t next, clr, height, width, channel, data, out, in_fmt, out_fmt, in_wc, in_c, out_wc, out_c, para;
};

void expect_command(const Words& cmd, const Expect& e, int64_t axis, int64_t mode) {
    EXPECT_EQ(reduce_field(cmd, "op_type"), 1u);
    EXPECT_EQ(reduce_field(cmd, "proc_type"), 3u);
    EXPECT_EQ(reduce_field(cmd, "reduce_axis"), static_cast<uint32_t>(axis));
    EXPECT_EQ(reduce_field(cmd, "reduce_mode"), static_cast<uint32_t>(mode));
    EXPECT_EQ(reduce_field(cmd, "next_addr_mode"), 0u);
    EXPECT_EQ(reduce_field(cmd, "next_cmd_addr"), static_cast<uint32_t>(e.next));
    EXPECT_EQ(reduce_field(cmd, "clr_cache"), static_cast<uint32_t>(e.clr));
    EXPECT_EQ(reduce_field(cmd, "height"), static_cast<uint32_t>(e.height));
    EXPECT_EQ(reduce_field(cmd, "width"), static_cast<uint32_t>(e.width));
    EXPECT_EQ(reduce_field(cmd, "channel"), static_cast<uint32_t>(e.channel));
    EXPECT_EQ(reduce_field(cmd, "data_addr"), static_cast<uint32_t>(e.data));
    EXPECT_EQ(reduce_field(cmd, "out_addr"), static_cast<uint32_t>(e.out));
    EXPECT_EQ(reduce_field(cmd, "in_format"), static_cast<uint32_t>(e.in_fmt));
    EXPECT_EQ(reduce_field(cmd, "out_format"), static_cast<uint32_t>(e.out_fmt));
    EXPECT_EQ(reduce_field(cmd, "in_wc_stride"), static_cast<uint32_t>(e.in_wc));
    EXPECT_EQ(reduce_field(cmd, "in_c_stride"), static_cast<uint32_t>(e.in_c));
    EXPECT_EQ(reduce_field(cmd, "out_wc_stride"), static_cast<uint32_t>(e.out_wc));
    EXPECT_EQ(reduce_field(cmd, "out_c_stride"), static_cast<uint32_t>(e.out_c));
    EXPECT_EQ(reduce_field(cmd, "para"), static_cast<uint32_t>(e.para));
    EXPECT_EQ(cmd[13], 0x40000000u);  // out_scale 2.0
    EXPECT_EQ(cmd[14], 0x3F000000u);  // in_scale 0.5
    for (int word : {3, 4, 12, 15, 16}) EXPECT_EQ(cmd[word], 0u);
}

void expect_chain(const CmdResult& result, const std::vector<Expect>& rows, int64_t axis, int64_t mode = 0) {
    ASSERT_EQ(result.names.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        expect_command(command(result, i), rows[i], axis, mode);
    }
}

// The reduce encoder's two steps, with OP_FP16_UNIT_CHANNEL `unit`.
EncoderContext with_unit(int64_t unit) {
    EncoderContext ctx;
    ctx.op_unit_channels.fp16 = unit;
    return ctx;
}
CmdResult reduce_cmd(const CmdAttrs& attrs, int64_t unit = 64) {
    return gen_op_cmd(CmdKind::Reduce, attrs, with_unit(unit));
}
int64_t reduce_tmp(const CmdAttrs& attrs, int64_t unit = 64) {
    return get_tmp_size(CmdKind::Reduce, attrs, with_unit(unit));
}

TEST(ReduceCmd, DimTypes) {
    struct Case {
        Shape shape;
        int64_t axis;
        ReduceCmd::DimType dim;
    };
    const Case cases[] = {
        {{1, 1, 1, 300}, 3, {"reduce_all", {1, 1, 300}}},
        {{5}, 0, {"reduce_all", {1, 1, 5}}},
        {{1, 1, 5, 1}, 2, {"reduce_all", {1, 1, 5}}},
        {{2, 4, 4, 300}, 3, {"reduce_channel", {1, 32, 300}}},
        {{1, 7, 7, 64}, 2, {"reduce_width", {7, 7, 64}}},
        {{1, 7, 7, 64}, 1, {"reduce_width", {1, 7, 448}}},
        {{3, 1}, 0, {"reduce_all", {1, 1, 3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(ReduceCmd::_get_reduce_dim_type(c.shape, c.axis), c.dim) << shape_text(c.shape);
    expect_error<Bug>([] { ReduceCmd::_get_reduce_dim_type({2, 3}, -1); }, "[BUG] reduce axis -1 outside shape [2, 3]");
}

TEST(ReduceCmd, ModesAndFieldRules) {
    EXPECT_EQ(ReduceCmd::_get_reduce_mode("Sum"), 0);
    EXPECT_EQ(ReduceCmd::_get_reduce_mode("Mean"), 0);
    EXPECT_EQ(ReduceCmd::_get_reduce_mode("Max"), 1);
    EXPECT_EQ(ReduceCmd::_get_reduce_mode("Min"), 2);
    expect_error<Bug>([] { ReduceCmd::_get_reduce_mode("sum"); }, "[BUG] reduce type sum error");
    Words cmd(17, 0);
    CmdAssist::set_cmd_domain(REDUCE_CMD_LIST, "width", 4095, cmd);
    expect_error<Error>([&] { CmdAssist::set_cmd_domain(REDUCE_CMD_LIST, "width", 4096, cmd); },
                        "[ERROR] width cmd set overflow! value 0x1000, bit (20, 8)");
    expect_error<Error>([&] { CmdAssist::set_cmd_domain(REDUCE_CMD_LIST, "channel", 256, cmd); },
                        "[ERROR] channel cmd set overflow! value 0x100, bit (8, 0)");

    // A width reduction with reduce mode 1, int8 in and int16 out.
    const CmdResult result = reduce_cmd(reduce_attrs({1, 4, 4, 8}, 2, "Max", Format::Int8, Format::Int16));
    ASSERT_EQ(result.names.size(), 1u);
    EXPECT_EQ(command(result, 0)[6], 0x48000283u);
    EXPECT_EQ(command(result, 0)[0], 0x101u);
    EXPECT_EQ(reduce_cmd(reduce_attrs({1, 4, 4, 8}, 0, "Sum")).names.size(), 2u);  // 128 channels
    // The same request as "Min" and in another letter case.
    expect_error<Bug>([] { reduce_cmd(reduce_attrs({1, 4, 4, 8}, 2, "MAX")); }, "[BUG] reduce type MAX error");
}

TEST(ReduceCmd, TmpSizes) {
    struct Case {
        Shape shape;
        int64_t axis;
        int64_t bytes;
    };
    const Case cases[] = {
        {{64}, 0, 0},          {{65}, 0, 4},         {{100}, 0, 4},        {{128}, 0, 4},
        {{4096}, 0, 128},      {{1, 1, 10}, 2, 0},   {{10, 1}, 1, 20},     {{10, 64}, 1, 20},
        {{10, 65}, 1, 40},     {{10, 4096}, 1, 1280}, {{4095, 4095, 2}, 1, 0},
    };
    for (const Case& c : cases)
        for (const Format format : {Format::Fp16, Format::Int8, Format::Int16}) {
            CmdAttrs attrs = reduce_attrs(c.shape, c.axis, "Sum", Format::Fp16, format);
            EXPECT_EQ(reduce_tmp(attrs), c.bytes) << shape_text(c.shape) << " " << format;
        }

    struct Refusal {
        Shape shape;
        int64_t axis;
        std::string message;
    };
    const Refusal refusals[] = {
        // Past one unit of partial results; the scratch count is a user's limit, not a bug.
        {{4097}, 0, "[ERROR] Reduce num 4097 is not supported"},
        {{262144}, 0, "[ERROR] Reduce num 262144 is not supported"},
        {{10, 4097}, 1, "[ERROR] Reduce channel num 4097 is not supported"},
        // The channel kind's positions fill the 12-bit width field.
        {{4096, 3}, 1, "[ERROR] Reduce height num 1 or width num 4096 is not supported"},
        {{4096, 10, 2}, 1, "[ERROR] Reduce height num 4096 or width num 10 is not supported"},
        {{10, 4096, 2}, 1, "[ERROR] Reduce height num 10 or width num 4096 is not supported"},
        {{1, 4, 70000}, 1, "[ERROR] Reduce channel num 70000 is not supported"},
    };
    for (const Refusal& r : refusals) {
        expect_error<Error>([&] { reduce_tmp(reduce_attrs(r.shape, r.axis, "Sum")); }, r.message);
        // The commands refuse what the scratch size refuses.
        expect_error<Error>([&] { reduce_cmd(reduce_attrs(r.shape, r.axis, "Sum")); }, r.message);
    }

    CmdAttrs no_format = reduce_attrs({4, 4, 2}, 1, "Sum");
    no_format.erase("out_format");
    EXPECT_THROW(reduce_tmp(no_format), Bug);
    expect_error<Bug>([] { reduce_tmp(reduce_attrs({10}, 0, "Sum", Format::Fp16, Format::Fp32)); },
                      "[BUG] out_format fp32 not supported");
}

TEST(ReduceCmd, WidthSlicesOfChannels) {
    // 150 channels over a width of 10, int8 in, fp16 out, Mean: three slices, the last of 22.
    const CmdResult result = reduce_cmd(reduce_attrs({1, 10, 150}, 1, "Mean", Format::Int8, Format::Fp16));
    expect_chain(result,
                 {{C + 68, 1, 1, 10, 64, D, O, 1, 0, 1500, 150, 150, 150, 0x4900},
                  {C + 136, 0, 1, 10, 64, D + 64, O + 128, 1, 0, 1500, 150, 150, 150, 0x4900},
                  {C + 204, 0, 1, 10, 22, D + 128, O + 256, 1, 0, 1500, 150, 150, 150, 0x4900}},
                 1);
    // Whole slices only; Sum carries 1.0; int8 in and int16 out step 64 and 128 bytes.
    expect_chain(reduce_cmd(reduce_attrs({3, 5, 128}, 1, "Sum", Format::Int8, Format::Int16)),
                 {{C + 68, 1, 3, 5, 64, D, O, 1, 2, 640, 128, 128, 128, 0x3C00},
                  {C + 136, 0, 3, 5, 64, D + 64, O + 128, 1, 2, 640, 128, 128, 128, 0x3C00}},
                 1);
    // A mean over a width of 1 divides by 1.0.
    EXPECT_EQ(reduce_field(command(reduce_cmd(reduce_attrs({2, 1, 8}, 1, "Mean")), 0), "para"), 0x3C00u);
}

TEST(ReduceCmd, ChannelOnePassOrChain) {
    // Fits one slice: input to output, the scratch area unused.
    expect_chain(reduce_cmd(reduce_attrs({4, 3}, 1, "Mean", Format::Int8, Format::Int16)),
                 {{C + 68, 1, 1, 4, 3, D, O, 1, 2, 12, 3, 4, 1, 0x4200}}, 0);
    // 100 channels at 10 positions, fp16 in, int8 out, Mean: two partial slices into the
    // scratch area, each position's results side by side, then the final command.
    expect_chain(reduce_cmd(reduce_attrs({10, 100}, 1, "Mean", Format::Fp16, Format::Int8)),
                 {{C + 68, 1, 1, 10, 64, D, T, 0, 0, 1000, 100, 20, 2, 0x3C00},
                  {C + 136, 0, 1, 10, 36, D + 128, T + 2, 0, 0, 1000, 100, 20, 2, 0x3C00},
                  {C + 204, 0, 1, 10, 2, T, O, 0, 1, 20, 2, 1, 1, 0x5640}},
                 0);
    // int8 input: the second slice starts 64 bytes in; the final command does not change.
    expect_chain(reduce_cmd(reduce_attrs({10, 100}, 1, "Max", Format::Int8, Format::Int8)),
                 {{C + 68, 1, 1, 10, 64, D, T, 1, 0, 1000, 100, 20, 2, 0x3C00},
                  {C + 136, 0, 1, 10, 36, D + 64, T + 2, 1, 0, 1000, 100, 20, 2, 0x3C00},
                  {C + 204, 0, 1, 10, 2, T, O, 0, 1, 20, 2, 1, 1, 0x3C00}},
                 0, 1);
    // unit + 1 channels: a full slice, a slice of 1, a final command over 2.
    const CmdResult odd = reduce_cmd(reduce_attrs({2, 65}, 1, "Sum"));
    ASSERT_EQ(odd.names.size(), 3u);
    EXPECT_EQ(reduce_field(command(odd, 1), "channel"), 1u);
    EXPECT_EQ(reduce_field(command(odd, 2), "channel"), 2u);
}

// The channel chain's worked example, word for word.
TEST(ReduceCmd, ChannelChainGoldenWords) {
    const CmdResult result = reduce_cmd(reduce_attrs({10, 100}, 1, "Mean", Format::Fp16, Format::Int8));
    auto words = [](std::initializer_list<std::pair<int, uint32_t>> nonzero) {
        Words cmd(17, 0);
        for (const auto& [word, value] : nonzero) cmd[word] = value;
        cmd[13] = 0x40000000;
        cmd[14] = 0x3F000000;
        return cmd;
    };
    ASSERT_EQ(result.names.size(), 3u);
    EXPECT_EQ(command(result, 0), words({{0, 0x101}, {1, 0x1044}, {2, 0x2000}, {5, 0x3000}, {6, 0x3}, {7, 0x00100A40},
                                         {8, 0x00640002}, {9, 0x3E8}, {10, 0x14}, {11, 0x3C00}}));
    EXPECT_EQ(command(result, 1), words({{0, 0x1}, {1, 0x1088}, {2, 0x2080}, {5, 0x3002}, {6, 0x3}, {7, 0x00100A24},
                                         {8, 0x00640002}, {9, 0x3E8}, {10, 0x14}, {11, 0x3C00}}));
    EXPECT_EQ(command(result, 2), words({{0, 0x1}, {1, 0x10CC}, {2, 0x3000}, {5, 0x4000}, {6, 0x20000003},
                                         {7, 0x00100A02}, {8, 0x00020001}, {9, 0x14}, {10, 0x1}, {11, 0x5640}}));
}

TEST(ReduceCmd, AllElementPlans) {
    // One command for up to one unit.
    expect_chain(reduce_cmd(reduce_attrs({10}, 0, "Mean", Format::Int8, Format::Int16)),
                 {{C + 68, 1, 1, 1, 10, D, O, 1, 2, 10, 10, 1, 1, 0x4900}}, 0);
    expect_chain(reduce_cmd(reduce_attrs({1, 1, 64}, 2, "Min")),
                 {{C + 68, 1, 1, 1, 64, D, O, 0, 0, 64, 64, 1, 1, 0x3C00}}, 0, 2);
    // A multiple of the unit: the groups into scratch, then the partial results.
    expect_chain(reduce_cmd(reduce_attrs({128}, 0, "Mean")),
                 {{C + 68, 1, 1, 2, 64, D, T, 0, 0, 128, 64, 2, 1, 0x3C00},
                  {C + 136, 0, 1, 1, 2, T, O, 0, 0, 2, 2, 1, 1, 0x5800}},
                 0);
    // A leftover group of 36 behind one whole group.
    expect_chain(reduce_cmd(reduce_attrs({100}, 0, "Mean", Format::Fp16, Format::Int8)),
                 {{C + 68, 1, 1, 1, 64, D, T, 0, 0, 64, 64, 1, 1, 0x3C00},
                  {C + 136, 0, 1, 1, 36, D + 128, T + 2, 0, 0, 1, 1, 1, 1, 0x3C00},
                  {C + 204, 0, 1, 1, 2, T, O, 0, 1, 2, 2, 1, 1, 0x5640}},
                 0);
    for (const auto& [format, offset, code] : {std::tuple{Format::Int8, 64, 1}, std::tuple{Format::Int16, 128, 2}}) {
        const CmdResult result = reduce_cmd(reduce_attrs({100}, 0, "Sum", format, Format::Fp16));
        EXPECT_EQ(reduce_field(command(result, 1), "data_addr"), static_cast<uint32_t>(D + offset));
        EXPECT_EQ(reduce_field(command(result, 1), "in_format"), static_cast<uint32_t>(code));
        EXPECT_EQ(reduce_field(command(result, 2), "in_format"), 0u);
    }
    // 4095 elements: 63 groups and 63 left over; the final command reads 64 partial results.
    const CmdResult big = reduce_cmd(reduce_attrs({4095}, 0, "Sum"));
    EXPECT_EQ(reduce_field(command(big, 1), "out_addr"), static_cast<uint32_t>(T + 126));
    EXPECT_EQ(reduce_field(command(big, 2), "channel"), 64u);
}

TEST(ReduceCmd, ConfiguredUnitCutsSlicesPlansAndScratchAlike) {
    // 100 elements: 3 groups of 32 and 4 left over; 4 partial results, 8 bytes reserved.
    EXPECT_EQ(reduce_tmp(reduce_attrs({100}, 0, "Sum"), 32), 8);
    expect_chain(reduce_cmd(reduce_attrs({100}, 0, "Sum"), 32),
                 {{C + 68, 1, 1, 3, 32, D, T, 0, 0, 96, 32, 3, 1, 0x3C00},
                  {C + 136, 0, 1, 1, 4, D + 192, T + 6, 0, 0, 3, 3, 1, 1, 0x3C00},
                  {C + 204, 0, 1, 1, 4, T, O, 0, 0, 4, 4, 1, 1, 0x3C00}},
                 0);
    // 40 channels: two slices of 32 and 8; every slice steps by the unit.
    const CmdResult width = reduce_cmd(reduce_attrs({2, 3, 40}, 1, "Sum"), 32);
    ASSERT_EQ(width.names.size(), 2u);
    EXPECT_EQ(reduce_field(command(width, 1), "data_addr"), static_cast<uint32_t>(D + 64));
    EXPECT_EQ(reduce_field(command(width, 1), "channel"), 8u);
    // One unit of partial results is the most a final command reads: 32 x 32 elements.
    EXPECT_EQ(reduce_tmp(reduce_attrs({1024}, 0, "Sum"), 32), 64);
    expect_error<Error>([] { reduce_tmp(reduce_attrs({1025}, 0, "Sum"), 32); },
                        "[ERROR] Reduce num 1025 is not supported");
    EXPECT_EQ(reduce_tmp(reduce_attrs({5, 40}, 1, "Sum"), 32), 20);

    // A wider unit lets a chain's input rows outgrow the 24-bit row stride.
    expect_error<Error>([] { reduce_tmp(reduce_attrs({3000, 8192}, 1, "Sum"), 128); },
                        "[ERROR] Reduce channel num 8192 over width num 3000 is not supported");

    expect_error<Error>([] { reduce_cmd(reduce_attrs({10}, 0, "Sum"), 256); },
                        "[ERROR] OP_FP16_UNIT_CHANNEL 256 not supported by the reduce command: its channel unit is 1 to "
                        "255");
    // Given in the configuration, the refusal says where.
    Config given;
    given.apply_override("OP_FP16_UNIT_CHANNEL=256");
    expect_error<Error>([&] { gen_op_cmd(CmdKind::Reduce, reduce_attrs({10}, 0, "Sum"), EncoderContext::from_config(given)); },
                        "[ERROR] OP_FP16_UNIT_CHANNEL 256 not supported by the reduce command: its channel unit is 1 to "
                        "255, in --set");
}

TEST(ReduceCmd, FormatsAndMissingKeys) {
    // The input format is reported first.
    expect_error<Bug>([] { reduce_cmd(reduce_attrs({10}, 0, "Sum", Format::Fp32, Format::Fp32)); },
                      "[BUG] in_format fp32 not supported");
    expect_error<Bug>([] { reduce_cmd(reduce_attrs({10, 100}, 1, "Sum", Format::Fp16, Format::Fp32)); },
                      "[BUG] out_format fp32 not supported");
    CmdAttrs no_tmp = reduce_attrs({2, 4, 8}, 1, "Sum");
    no_tmp.erase("tmp_addr");
    EXPECT_THROW(reduce_cmd(no_tmp), Bug);
}

}  // namespace
}  // namespace velkor::v180::bitloom
