// Convolutions done as matrix multiplies: the row flags of each tap, the products they drive
// (summed over the taps, they are the convolution), and the MCU layout steps around NCHW data.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/ramp.h"
#include "support/v100_conv.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::DecodedCmd;

// The four row flags as the grids are written: skipped, skipped in the frame, sampled, sampled in
// the frame.
constexpr uint8_t FS = BATCH_FLAGS_SKIP, FS0 = BATCH_FLAGS_SKIP_ZERO, FN = BATCH_FLAGS_NORMAL, FN0 = BATCH_FLAGS_NORMAL_ZERO;

TEST(ConvMatMul, RowFlagsOfATap) {
    const struct {
        const char* label;
        BatchFlagsArgs args;
        std::vector<uint8_t> flags;
    } cases[] = {
        {"1x1, stride 2", {0, 0, 1, 2, 2, 3, 3, 2, 2, 0, 0, 0, 0}, {FN, FS, FN, FS, FS, FS, FN, FS, FN}},
        {"two batches", {0, 0, 2, 2, 2, 3, 3, 2, 2, 0, 0, 0, 0}, {FN, FS, FN, FS, FS, FS, FN, FS, FN, FN, FS, FN, FS, FS, FS, FN, FS, FN}},
        {"stride 1, no pads", {0, 0, 1, 3, 3, 3, 3, 1, 1, 0, 0, 0, 0}, std::vector<uint8_t>(9, FN)},
        {"dilated tap (0, 0)", {0, 0, 1, 1, 1, 2, 2, 2, 2, 0, 1, 0, 1}, {FN, FS, FS0, FS, FS, FS0, FS0, FS0, FS0}},
        {"dilated tap (0, 1)", {0, 2, 1, 1, 1, 2, 2, 2, 2, 0, 1, 0, 1}, {FS, FS, FN0, FS, FS, FS0, FS0, FS0, FS0}},
        {"dilated tap (1, 0)", {2, 0, 1, 1, 1, 2, 2, 2, 2, 0, 1, 0, 1}, {FS, FS, FS0, FS, FS, FS0, FN0, FS0, FS0}},
        {"dilated tap (1, 1)", {2, 2, 1, 1, 1, 2, 2, 2, 2, 0, 1, 0, 1}, {FS, FS, FS0, FS, FS, FS0, FS0, FS0, FN0}},
        {"framed, tap (0, 0)",
         {0, 0, 1, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1},
         {FN0, FN0, FN0, FS0, FS0, FN0, FN, FN, FS, FS0, FN0, FN, FN, FS, FS0, FS0, FS, FS, FS, FS0, FS0, FS0, FS0, FS0, FS0}},
        {"framed, tap (1, 1)",
         {2, 2, 1, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1},
         {FS0, FS0, FS0, FS0, FS0, FS0, FS, FS, FS, FS0, FS0, FS, FN, FN, FN0, FS0, FS, FN, FN, FN0, FS0, FS0, FN0, FN0, FN0}},
    };
    for (const auto& c : cases) EXPECT_EQ(OpsConv2DBase::_get_batch_flags(c.args), c.flags) << c.label;
    // A tap that samples outside its grid is the caller's fault.
    EXPECT_TRUE(velkor::testing::error_of([] { OpsConv2DBase::_get_batch_flags({4, 0, 1, 1, 1, 3, 3, 1, 1, 0, 0, 0, 0}); })
                    .starts_with("[BUG] _get_batch_flags"));
}

// The products of an NHWC convolution on the matrix path, carried out as the commands say: each
// tap's flagged rows (the interior ones read the input in order, the frame reads zero) times the
// tap's weights, summed into the output; compared with the stand-in's convolution.
TEST(ConvMatMul, ProductsOverFlaggedRowsAreTheConvolution) {
    const struct {
        Shape data, filter;
        std::vector<int64_t> strides;
        const char* padding;
        int64_t dh, dw;
    } cases[] = {
        {{1, 6, 6, 5}, {3, 3, 5, 5}, {1, 1, 1, 1}, "SAME", 1, 1},
        {{2, 7, 5, 5}, {3, 3, 5, 6}, {1, 2, 2, 1}, "SAME", 1, 1},
        {{1, 8, 8, 5}, {3, 3, 5, 5}, {1, 1, 1, 1}, "SAME", 2, 2},
        {{1, 9, 7, 6}, {2, 3, 6, 5}, {1, 2, 1, 1}, "VALID", 1, 2},
        {{1, 5, 6, 3}, {1, 1, 3, 4}, {1, 2, 2, 1}, "SAME", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data) + " " + shape_text(c.filter) + " " + c.padding);
        WindowGraph<DilatedTestConv> g({c.data, c.filter}, window_attrs(c.padding, c.strides, "NHWC"), float32_settings());
        g.op->set_dilation(c.dh, c.dw);
        const std::vector<double> x = velkor::testing::ramp(get_shape_num(c.data), 7, 0.5);
        const std::vector<double> w = velkor::testing::ramp(get_shape_num(c.filter), 11, 0.25);
        g.constant(1, w);
        ASSERT_TRUE(g.op->gen_shape());
        ASSERT_TRUE(g.op->use_fc());
        const std::vector<DecodedCmd> cmds = g.emit(false);
        ASSERT_EQ(cmds.size(), static_cast<size_t>(c.filter[0] * c.filter[1]));

        const int64_t in_c = c.filter[2], out_c = c.filter[3];
        const int64_t out_rows = get_shape_num(*g.op->shape()) / out_c;
        for (size_t t = 0; t < cmds.size(); ++t) {
            const DecodedCmd& cmd = cmds[t];
            EXPECT_EQ(cmd.name, t == 0 ? "matmul" : "matmul_add");
            EXPECT_EQ(cmd.field("data_offs"), 0u);
            EXPECT_EQ(cmd.field("data_cols"), static_cast<uint32_t>(in_c));
            EXPECT_EQ(cmd.field("out_offs"), static_cast<uint32_t>(g.op->addr_para().cpu_offs));
        }
        const FcReplay replay = replay_fc_taps(cmds, x, in_c, out_c, out_rows);
        const std::vector<double>& y = replay.y;
        for (size_t t = 0; t < cmds.size(); ++t) {
            EXPECT_EQ(replay.interior[t], get_shape_num(c.data) / in_c);
            EXPECT_EQ(replay.written[t], out_rows);
        }
        const tf::Tensor reference = run_window_node(
            "Conv2D", {tf::Tensor::from_doubles(tf::DT_FLOAT, c.data, x), tf::Tensor::from_doubles(tf::DT_FLOAT, c.filter, w)},
            c.strides, c.padding, {1, c.dh, c.dw, 1});
        ASSERT_EQ(reference.shape(), *g.op->shape());
        const std::vector<double> expected = reference.to_doubles();
        for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected[i], 1e-3) << "output " << i;
    }
}

TEST(ConvMatMul, NchwRunsBetweenTwoMcuLayoutSteps) {
    WindowGraph<OpsConv2D> g({{1, 64, 14, 14}, {1, 1, 64, 128}}, window_attrs("SAME", {1, 1, 1, 1}, "NCHW"));
    g.constant(1, velkor::testing::ramp(64 * 128, 9, 0.125));
    ASSERT_TRUE(g.op->gen_shape());
    ASSERT_TRUE(g.op->use_fc());
    const int64_t ahead = g.command_ahead();
    const std::vector<DecodedCmd> cmds = g.emit(false);
    std::vector<DecodedCmd> own(cmds.begin() + 1, cmds.end());
    // With firmware loads on, the private routine's load and the reload of the public one follow
    // the commands; the chaining splices them in.
    EXPECT_EQ(own[0].name, "mcu");
    EXPECT_EQ(own[0].field("type_id"), 5025u);
    EXPECT_EQ(own[1].name, "matmul");
    EXPECT_EQ(own[2].name, "mcu");
    EXPECT_EQ(own[2].field("type_id"), 5026u);
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), 0xFFFFFFFFu);
    EXPECT_EQ(own[0].offset, ahead);

    EXPECT_EQ(g.op->type(), "Conv2D_1x1_Transpose");
    EXPECT_EQ(g.op->type_id(), 15016);
    EXPECT_EQ(g.op->device(), Device::CpuNpuCpu);
    EXPECT_TRUE(g.op->need_fw());
    const AddrPara& a = g.op->addr_para();
    EXPECT_EQ(a.common_size, 75264);
    EXPECT_EQ(a.cpu_offs, a.common_offs + 75264);
    const auto c = static_cast<uint32_t>(a.common_offs);
    EXPECT_EQ(g.op->priv_attr(), (std::vector<uint32_t>{64, 196, c, 196, 128, c + 25088, 1}));
    // The products read the NHWC copy and write behind it.
    EXPECT_EQ(own[1].field("data_kind"), CPU_COMMON_ADDR);
    EXPECT_EQ(own[1].field("data_offs"), c);
    EXPECT_EQ(own[1].field("data_rows"), 196u);
    EXPECT_EQ(own[1].field("out_offs"), c + 25088);
    EXPECT_EQ(own[1].field("out_rows"), 196u);
    EXPECT_EQ(own[1].field("out_cols"), 128u);
    EXPECT_EQ(own[1].field("compress"), 0u);
    ASSERT_EQ(command_names(own), (std::vector<std::string>{"mcu", "matmul", "mcu", "load_firmware", "load_firmware"}));
    EXPECT_EQ(own[3].field("selector"), 15016u);
    EXPECT_EQ(own[4].field("selector"), 0u);
}

}  // namespace
}  // namespace velkor::v100::ops
