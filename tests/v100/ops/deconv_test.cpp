// The transposed convolution: its output shape and refusals, and its MCU spread plus stride-1
// convolution carried out as the image says, against the reference's Conv2DBackpropInput.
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
using velkor::testing::error_of;

Settings npu64_settings() {
    Settings settings = float32_settings();
    settings.NPU_UNIT = "NPU64";
    return settings;
}

// Values of an [a, b, c, d] tensor as [a, c, d, b] (`to_last`) or back.
std::vector<double> moved_channels(const std::vector<double>& v, const Shape& from, bool to_last) {
    const int64_t n = from[0], c = to_last ? from[1] : from[3], h = to_last ? from[2] : from[1],
                  w = to_last ? from[3] : from[2];
    std::vector<double> out(v.size());
    for (int64_t i = 0; i < n; ++i)
        for (int64_t k = 0; k < c; ++k)
            for (int64_t y = 0; y < h; ++y)
                for (int64_t x = 0; x < w; ++x) {
                    const size_t nchw = static_cast<size_t>(((i * c + k) * h + y) * w + x);
                    const size_t nhwc = static_cast<size_t>(((i * h + y) * w + x) * c + k);
                    if (to_last)
                        out[nhwc] = v[nchw];
                    else
                        out[nchw] = v[nhwc];
                }
    return out;
}

struct DeconvCase {
    Shape out, filter, data;  // NCHW output, [K, K, C_out, C_in], NCHW data
    int64_t stride;
    const char* padding;
};

TEST(Conv2DBackpropInputOp, SpreadThenConvolveIsTheReference) {
    const DeconvCase cases[] = {
        {{1, 2, 8, 8}, {3, 3, 2, 3}, {1, 3, 4, 4}, 2, "SAME"},
        {{1, 3, 7, 7}, {3, 3, 3, 2}, {1, 2, 3, 3}, 2, "VALID"},
        {{1, 2, 6, 6}, {5, 5, 2, 3}, {1, 3, 6, 6}, 1, "SAME"},
        {{1, 2, 9, 9}, {5, 5, 2, 4}, {1, 4, 3, 3}, 2, "VALID"},
        {{2, 2, 8, 7}, {5, 5, 2, 3}, {2, 3, 4, 4}, 2, "SAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.out) + " " + shape_text(c.filter) + " " + c.padding);
        WindowGraph<OpsConv2DBackpropInput> g({{4}, c.filter, c.data},
                                              window_attrs(c.padding, {1, 1, c.stride, c.stride}, "NCHW"), npu64_settings());
        const std::vector<double> w = velkor::testing::ramp(get_shape_num(c.filter), 13, 0.25);
        const std::vector<double> x = velkor::testing::ramp(get_shape_num(c.data), 5, 0.5);
        g.constant(0, {static_cast<double>(c.out[0]), static_cast<double>(c.out[1]), static_cast<double>(c.out[2]),
                       static_cast<double>(c.out[3])});
        g.constant(1, w);
        ASSERT_TRUE(g.op->gen_shape());
        EXPECT_EQ(g.op->shape(), c.out);
        const std::vector<DecodedCmd> cmds = g.emit(false);
        ASSERT_EQ(command_names(cmds), (std::vector<std::string>{"mcu", "conv2d"}));
        EXPECT_EQ(cmds[0].field("type_id"), 91u);
        const DecodedCmd& conv = cmds[1];
        EXPECT_EQ(conv.field("stride_d2"), 1u);
        EXPECT_EQ(conv.field("input_offs"), static_cast<uint32_t>(g.op->addr_para().common_offs));

        // The MCU's spread: the data samples s apart in a zero plane, the first at the offsets.
        const std::vector<uint32_t>& priv = g.op->priv_attr();
        ASSERT_EQ(priv.size(), 7u);
        const int64_t off_h = priv[0], off_w = priv[1], s_h = priv[2], s_w = priv[3], rh = priv[4], rw = priv[5];
        EXPECT_EQ(priv[6], static_cast<uint32_t>(g.op->addr_para().common_offs));
        const int64_t n = c.data[0], c_in = c.data[1], h = c.data[2], wd = c.data[3];
        std::vector<double> plane(static_cast<size_t>(n * c_in * rh * rw), 0.0);
        for (int64_t i = 0; i < n * c_in; ++i)
            for (int64_t y = 0; y < h; ++y)
                for (int64_t z = 0; z < wd; ++z) {
                    ASSERT_LT(off_h + y * s_h, rh);
                    ASSERT_LT(off_w + z * s_w, rw);
                    plane[static_cast<size_t>((i * rh + off_h + y * s_h) * rw + off_w + z * s_w)] =
                        x[static_cast<size_t>((i * h + y) * wd + z)];
                }
        // The stride-1 convolution with the embedded filter [C_out, C_in, K, K].
        const int64_t k = c.filter[0], c_out = c.filter[2];
        const uint32_t base = conv.field("filter_offs");
        const std::vector<double> f = block_floats(conv, base, base, static_cast<size_t>(c_out * c_in * k * k));
        const int64_t oh = c.out[2], ow = c.out[3];
        ASSERT_EQ(rh, oh + k - 1);
        std::vector<double> y(static_cast<size_t>(get_shape_num(c.out)), 0.0);
        for (int64_t b = 0; b < n; ++b)
            for (int64_t co = 0; co < c_out; ++co)
                for (int64_t r = 0; r < oh; ++r)
                    for (int64_t q = 0; q < ow; ++q) {
                        double sum = 0;
                        for (int64_t ci = 0; ci < c_in; ++ci)
                            for (int64_t kh = 0; kh < k; ++kh)
                                for (int64_t kw = 0; kw < k; ++kw)
                                    sum += plane[static_cast<size_t>(((b * c_in + ci) * rh + r + kh) * rw + q + kw)] *
                                           f[static_cast<size_t>(((co * c_in + ci) * k + kh) * k + kw)];
                        y[static_cast<size_t>(((b * c_out + co) * oh + r) * ow + q)] = sum;
                    }

        const Shape out_nhwc{c.out[0], c.out[2], c.out[3], c.out[1]};
        const Shape data_nhwc{c.data[0], c.data[2], c.data[3], c.data[1]};
        const tf::Tensor reference = run_window_node(
            "Conv2DBackpropInput",
            {tf::Tensor::from_doubles(tf::DT_INT32, {4}, {static_cast<double>(out_nhwc[0]), static_cast<double>(out_nhwc[1]),
                                                          static_cast<double>(out_nhwc[2]), static_cast<double>(out_nhwc[3])}),
             tf::Tensor::from_doubles(tf::DT_FLOAT, c.filter, w),
             tf::Tensor::from_doubles(tf::DT_FLOAT, data_nhwc, moved_channels(x, c.data, true))},
            {1, c.stride, c.stride, 1}, c.padding);
        const std::vector<double> expected = moved_channels(reference.to_doubles(), out_nhwc, false);
        ASSERT_EQ(expected.size(), y.size());
        for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected[i], 1e-3) << "output " << i;
    }
}

TEST(Conv2DBackpropInputOp, WorkedExampleAndRefusals) {
    // Output [1, 8, 32, 32] of data [1, 16, 16, 16] at stride 2: the forward SAME convolution
    // pads 0 above, so the data starts 2 rows and columns into the 34 x 34 plane.
    WindowGraph<OpsConv2DBackpropInput> g({{4}, {3, 3, 8, 16}, {1, 16, 16, 16}}, window_attrs("SAME", {1, 1, 2, 2}, "NCHW"),
                                          npu64_settings());
    g.constant(0, {1, 8, 32, 32});
    g.constant(1, std::vector<double>(3 * 3 * 8 * 16, 0.5));
    ASSERT_TRUE(g.op->gen_shape());
    g.emit(true);
    const AddrPara& a = g.op->addr_para();
    EXPECT_EQ(a.common_size, 18496 * 4);
    EXPECT_EQ(g.op->priv_attr(), (std::vector<uint32_t>{2, 2, 2, 2, 34, 34, static_cast<uint32_t>(a.common_offs)}));
    EXPECT_TRUE(g.op->need_fw());

    const struct {
        const char* label;
        Shape out, filter, data;
        const char* format;
        std::string unit;
        const char* message;
        bool at_emission;
    } cases[] = {
        {"no unit", {1, 8, 32, 32}, {3, 3, 8, 16}, {1, 16, 16, 16}, "NCHW", "",
         "[ERROR] conv NPU32 Conv2DBackpropInput not supported: NPU_UNIT is \"\", and only NPU_UNIT: NPU64 runs it", false},
        {"NHWC", {1, 32, 32, 8}, {3, 3, 8, 16}, {1, 16, 16, 16}, "NHWC", "NPU64", "[ERROR] conv data format error", false},
        {"an output no forward convolution maps onto the data", {1, 8, 30, 32}, {3, 3, 8, 16}, {1, 16, 16, 16}, "NCHW",
         "NPU64",
         "[ERROR] conv output size [1, 8, 30, 32] does not fit the data [1, 16, 16, 16]: a SAME convolution of it by a 3 "
         "x 3 kernel at strides 2 x 2 gives 15 x 16",
         false},
        {"even kernel", {1, 8, 32, 32}, {4, 4, 8, 16}, {1, 16, 16, 16}, "NCHW", "NPU64",
         "[ERROR] conv Conv2D can't support filter shape: [8, 16, 4, 4]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Settings settings = npu64_settings();
        settings.NPU_UNIT = c.unit;
        WindowGraph<OpsConv2DBackpropInput> r({{4}, c.filter, c.data}, window_attrs("SAME", {1, 1, 2, 2}, c.format), settings);
        r.constant(0, {static_cast<double>(c.out[0]), static_cast<double>(c.out[1]), static_cast<double>(c.out[2]),
                       static_cast<double>(c.out[3])});
        r.constant(1, std::vector<double>(get_shape_num(c.filter), 0.5));
        if (c.at_emission) {
            ASSERT_TRUE(r.op->gen_shape());
            EXPECT_EQ(error_of([&] { r.emit(); }), c.message);
            EXPECT_TRUE(r.ctx.image.command_image().empty());
        } else {
            EXPECT_EQ(error_of([&] { r.op->gen_shape(); }), c.message);
        }
    }

    AttrMap dilated = window_attrs("SAME", {1, 1, 2, 2}, "NCHW");
    for (const int64_t d : {1, 1, 2, 2}) dilated["dilations"].mutable_list()->add_i(d);
    WindowGraph<OpsConv2DBackpropInput> spread({{4}, {3, 3, 8, 16}, {1, 16, 16, 16}}, dilated, npu64_settings());
    spread.constant(0, {1, 8, 32, 32});
    spread.constant(1, std::vector<double>(3 * 3 * 8 * 16, 0.5));
    EXPECT_EQ(error_of([&] { spread.op->gen_shape(); }),
              "[ERROR] conv Conv2DBackpropInput dilations [1, 1, 2, 2] are not supported, only 1");
}

}  // namespace
}  // namespace velkor::v100::ops
