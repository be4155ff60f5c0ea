#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/typed_ops.h"
#include "v150/layerset/conv_fixture.h"
#include "velkor/common/config.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v150/layerset/conv2d.h"
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {
namespace {

using Floats = std::vector<float>;
using Ranges = std::vector<std::pair<double, double>>;

Ranges matrix_ranges(const Floats& x, const Floats& w, int64_t N, const Floats& bias, int64_t ru, int64_t cu) {
    Ranges out;
    blockwise_matrix_multiply_ranges(x, w, N, bias, ru, cu, [&](double lo, double hi) { out.emplace_back(lo, hi); });
    return out;
}

// One column, two row blocks: the block products 3 and -15, then the running sum -12; a bias
// enters the first block's product and so every running sum.
TEST(Blockwise, BlockProductsAndRunningSums) {
    EXPECT_EQ(matrix_ranges({1, 2, 3}, {1, 1, -5}, 1, {}, 2, 1), (Ranges{{3, 3}, {-15, -15}, {-12, -12}}));
    EXPECT_EQ(matrix_ranges({1, 2, 3}, {1, 1, -5}, 1, {10}, 2, 1), (Ranges{{13, 13}, {-15, -15}, {-2, -2}}));

    // 70 rows in blocks of 32 (32, 32, 6), 20 columns in blocks of 16 (16, 4): per column block
    // 2 x 3 - 1 ranges; a block at least as large as the rows gives only the whole products.
    Floats x(70), w(70 * 20);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 5) - 2;
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 7) - 3;
    EXPECT_EQ(matrix_ranges(x, w, 20, {}, 32, 16).size(), 10u);
    const Ranges whole = matrix_ranges(x, w, 20, {}, 70, 16);
    ASSERT_EQ(whole.size(), 2u);
    float lo = 1e9f, hi = -1e9f;
    for (int64_t c = 0; c < 16; ++c) {
        float sum = 0;
        for (int64_t q = 0; q < 70; ++q) sum += x[q] * w[q * 20 + c];
        lo = std::min(lo, sum);
        hi = std::max(hi, sum);
    }
    EXPECT_EQ(whole[0], std::make_pair(double{lo}, double{hi}));
}

// A turned weight [N, K] (transpose_b) gives the ranges of the [K, N] matrix the MAC array reads.
TEST(Blockwise, TurnedWeightGivesTheRangesOfItsLaidOutForm) {
    v150::layerset::OpContext book;
    const auto matmul = [&](const char* flag) {
        v150::layerset::ProtoAttrMap attrs;
        if (flag) attrs[flag] = tf::attr_bool(true);
        return v150::layerset::OpsFactory::get_op_by_type("MatMul")("fc", attrs, book);
    };
    const auto fc_ranges = [](const OpsBase& op, const tf::Tensor& x, const tf::Tensor& w) {
        Ranges out;
        _get_blockwise_fc_output_minmax(op, x, w, 2, 2, false, [&](double lo, double hi) { out.emplace_back(lo, hi); });
        return out;
    };
    std::vector<double> x(2 * 5), w(5 * 3), turned(3 * 5);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 4) - 1.5;
    for (int k = 0; k < 5; ++k)
        for (int n = 0; n < 3; ++n) w[k * 3 + n] = turned[n * 5 + k] = (k * 3 + n) % 7 - 3;
    const tf::Tensor input = tf::Tensor::from_doubles(tf::DT_FLOAT, {2, 5}, x);
    const Ranges plain = fc_ranges(*matmul(nullptr), input, tf::Tensor::from_doubles(tf::DT_FLOAT, {5, 3}, w));
    EXPECT_EQ(plain.size(), 2u * 2 * 5);  // per row and column block: 3 block products, 2 running sums
    EXPECT_EQ(fc_ranges(*matmul("transpose_b"), input, tf::Tensor::from_doubles(tf::DT_FLOAT, {3, 5}, turned)), plain);
    EXPECT_THROW(fc_ranges(*matmul("transpose_a"), input, tf::Tensor::from_doubles(tf::DT_FLOAT, {5, 3}, w)), Error);
}

TEST(Blockwise, ConvolutionOutputGeometry) {
    using Ints = std::vector<int64_t>;
    using Pads = std::array<int64_t, 4>;
    const struct {
        Shape data, weight;
        Ints strides;
        const char* padding;
        Ints dilations;
        const char* type;
        Shape out;
        Pads pads;
    } cases[] = {
        // The single padding row goes to the bottom.
        {{1, 6, 7, 8}, {3, 3, 8, 16}, {1, 2, 2, 1}, "SAME", {1, 1, 1, 1}, "Conv2D", {1, 3, 4, 16}, {0, 1, 1, 1}},
        {{1, 224, 224, 3}, {7, 7, 3, 64}, {1, 2, 2, 1}, "SAME", {1, 1, 1, 1}, "Conv2D", {1, 112, 112, 64}, {2, 3, 2, 3}},
        // A dilation of 2 makes the 3-tap filter span 5 positions.
        {{1, 10, 10, 8}, {3, 3, 8, 2}, {1, 1, 1, 1}, "SAME", {1, 2, 2, 1}, "DepthwiseConv2dNative", {1, 10, 10, 16}, {2, 2, 2, 2}},
        {{1, 10, 10, 8}, {3, 3, 8, 2}, {1, 2, 2, 1}, "VALID", {1, 2, 2, 1}, "DepthwiseConv2dNative", {1, 3, 3, 16}, {0, 0, 0, 0}},
        // A negative padding total is clamped to 0.
        {{2, 8, 8, 3}, {1, 1, 3, 4}, {1, 4, 4, 1}, "SAME", {1, 1, 1, 1}, "Conv2D", {2, 2, 2, 4}, {0, 0, 0, 0}},
        // No limit of the commands applies: a stride of 16, a filter larger than its input.
        {{1, 32, 32, 3}, {3, 3, 3, 8}, {1, 16, 16, 1}, "SAME", {1, 1, 1, 1}, "Conv2D", {1, 2, 2, 8}, {0, 0, 0, 0}},
        {{1, 4, 4, 3}, {5, 5, 3, 8}, {1, 2, 2, 1}, "VALID", {1, 1, 1, 1}, "Conv2D", {1, 0, 0, 8}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto info = gen_conv2d_info(c.data, c.weight, c.strides, c.padding, c.dilations, c.type);
        EXPECT_EQ(info.shape, c.out) << shape_text(c.data) << " " << c.padding;
        EXPECT_EQ(info.pads, c.pads) << shape_text(c.data) << " " << c.padding;
    }
    EXPECT_EQ(velkor::testing::error_of([] { gen_conv2d_info({1, 8, 8, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, "SAME", {1, 1, 1, 1}, "MatMul"); }),
              "[BUG] Unsupported conv2d type \"MatMul\"");
    EXPECT_THROW(gen_conv2d_info({1, 8, 8, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, "same", {1, 1, 1, 1}, "Conv2D"), ValueError);
    EXPECT_THROW(gen_conv2d_info({1, 8, 8, 3}, {3, 3, 3, 8}, {1, 0, 1, 1}, "SAME", {1, 1, 1, 1}, "Conv2D"), ValueError);
}

TEST(Blockwise, DepthwiseTilingParameters) {
    const struct { int64_t in_unit, data, filter, stride; bool width; AxisTiling t; } cases[] = {
        {16, 30, 3, 1, false, {16, 16, 14, 14, 14, 14, 2}},
        {16, 29, 3, 1, false, {16, 15, 14, 14, 13, 14, 2}},
        {32, 70, 3, 1, true, {26, 22, 24, 24, 20, 24, 3}},
        {32, 70, 3, 1, false, {32, 10, 30, 30, 8, 30, 3}},
        {64, 225, 3, 2, true, {58, 57, 56, 28, 28, 28, 4}},
        {41, 100, 3, 2, true, {42, 20, 40, 20, 9, 20, 3}},
        {32, 30, 3, 1, true, {32, 30, 30, 30, 28, 30, 1}},
        {40, 40, 3, 4, false, {40, 4, 36, 10, 1, 9, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_ds_conv2d_params(c.in_unit, c.data, c.filter, c.stride, c.width), c.t) << c.in_unit << " " << c.data;
    // Six stride-1 outputs shrink to none.
    EXPECT_THROW(get_ds_conv2d_params(8, 20, 3, 1, true), ValueError);
    EXPECT_THROW(get_ds_conv2d_params(8, 20, 3, 0, true), ValueError);
}

// Calibration simulates the depthwise tiles the encoder emits, with a tiler of its own: wherever
// the encoder tiles an axis, calibration must tile it alike. (Calibration also takes a few tiny
// tiles the encoder refuses; compiling such a model fails at the encoder.)
TEST(Blockwise, DepthwiseTilingFollowsTheEncoder) {
    for (int64_t in_unit = 1; in_unit <= 70; ++in_unit)
        for (int64_t filter = 1; filter <= 9; filter += 2)
            for (int64_t data = filter; data <= 150; data += 7)
                for (int64_t stride = 1; stride <= 4; ++stride)
                    for (bool width : {false, true}) {
                        bitloom::DsAxisParams e;
                        try {
                            e = bitloom::DepthwiseConv2dCmd::get_ds_conv2d_params(in_unit, data, filter, stride, width);
                        } catch (const Error&) {
                            continue;
                        }
                        ASSERT_EQ(get_ds_conv2d_params(in_unit, data, filter, stride, width),
                                  (AxisTiling{e.in_unit, e.in_last, e.in_stride_unit, e.out_unit, e.out_last,
                                              e.out_stride_unit, e.loop_num}))
                            << in_unit << ", " << data << ", " << filter << ", " << stride << ", " << width;
                    }
}

// Convolution ops shaped by the op layer, and the reference evaluator's output of the same
// convolution.
class BlockwiseConv : public v150::layerset::ConvTest {
protected:
    template <class T>
    T* shaped(const char* padding, const Shape& in, const Shape& filter, bool bias) {
        std::vector<OpsBase*> inputs = {data("x", in), constant("w", filter)};
        constexpr bool depthwise = std::is_same_v<T, v150::layerset::OpsDepthwiseConv2dBiasAdd> ||
                                   std::is_same_v<T, v150::layerset::OpsDepthwiseConv2dNative>;
        const int64_t channels = depthwise ? filter[2] * filter[3] : filter[3];
        if (bias) inputs.push_back(constant("b", {channels}));
        T* op = conv<T>("c", v150::layerset::conv_attrs(padding, {1, 1, 1, 1}, std::vector<int64_t>{1, 1, 1, 1}), inputs);
        EXPECT_TRUE(op->gen_shape());
        return op;
    }
    static tf::Tensor tensor(const Shape& shape, double step) {
        std::vector<double> v(static_cast<size_t>(tf::num_elements(shape)));
        for (size_t i = 0; i < v.size(); ++i) v[i] = (static_cast<double>(i % 11) - 5) * step;
        return tf::Tensor::from_doubles(tf::DT_FLOAT, shape, v);
    }
    // The evaluator's output of `type` on x and w, plus the bias op's values.
    static std::pair<double, double> reference(const char* type, const OpsBase& op, const tf::Tensor& x, const tf::Tensor& w,
                                               const char* padding) {
        tf::GraphBuilder b;
        b.placeholder("x", tf::DT_FLOAT, x.shape());
        b.constant("w", w);
        b.op(type, "y", {"x", "w"}).attr("T", tf::DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", padding);
        const tf::Tensor y = tf::Evaluator(b.graph()).run({{"x", x}}, "y");
        const auto values = y.view<float>();
        const int64_t channels = y.shape().back();
        double lo = 1e30, hi = -1e30;
        for (size_t i = 0; i < values.size(); ++i) {
            double v = values[i];
            if (op.input_ops().size() > 2) v += (*op.input_ops()[2]->value())[i % static_cast<size_t>(channels)];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        return {lo, hi};
    }
    static Ranges ranges(void (*f)(const OpsBase&, const tf::Tensor&, const tf::Tensor&, int64_t, int64_t, bool, const RangeSink&),
                         const OpsBase& op, const tf::Tensor& x, const tf::Tensor& w, int64_t ru, int64_t cu, bool has_bias) {
        Ranges out;
        f(op, x, w, ru, cu, has_bias, [&](double lo, double hi) { out.emplace_back(lo, hi); });
        return out;
    }
    static std::pair<double, double> hull(const Ranges& r) {
        std::pair<double, double> h{1e30, -1e30};
        for (const auto& [lo, hi] : r) h = {std::min(h.first, lo), std::max(h.second, hi)};
        return h;
    }
};

TEST_F(BlockwiseConv, Conv2DRangesPerTapAndPosition) {
    const Shape in{1, 4, 5, 2}, filter{3, 3, 2, 3};
    auto* plain = shaped<v150::layerset::OpsConv2D>("SAME", in, filter, false);
    auto* biased = shaped<v150::layerset::OpsConv2DBiasAdd>("SAME", in, filter, true);
    const tf::Tensor x = tensor(in, 0.5), w = tensor(filter, 0.25);
    // 9 taps x 20 positions x 2 column blocks (2 + 1 columns) x (2 x 2 row blocks - 1).
    const Ranges a = ranges(_get_blockwise_conv2d_output_minmax, *plain, x, w, 1, 2, false);
    const Ranges b = ranges(_get_blockwise_conv2d_output_minmax, *biased, x, w, 1, 2, true);
    ASSERT_EQ(a.size(), 9u * 20 * 2 * 3);
    ASSERT_EQ(b.size(), a.size());
    // The bias enters tap (0, 0) only: the first 20 x 2 x 3 ranges.
    size_t first_differing = a.size(), last_differing = 0;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k]) {
            first_differing = std::min(first_differing, k);
            last_differing = k;
        }
    EXPECT_EQ(first_differing, 0u);
    EXPECT_LT(last_differing, 120u);
    // A position in the padding reads zeros: tap (0, 0) at output (0, 0) holds only 0.
    EXPECT_EQ(a[0], std::make_pair(0.0, 0.0));

    // A 1x1 filter with one row block: the ranges are those of the output itself.
    auto* pointwise = shaped<v150::layerset::OpsConv2D>("VALID", in, {1, 1, 2, 3}, false);
    const tf::Tensor w1 = tensor({1, 1, 2, 3}, 0.75);
    EXPECT_EQ(hull(ranges(_get_blockwise_conv2d_output_minmax, *pointwise, x, w1, 16, 16, false)),
              reference("Conv2D", *pointwise, x, w1, "VALID"));
}

TEST_F(BlockwiseConv, DepthwiseTilesCoverTheOutput) {
    const Shape in{1, 10, 12, 3}, filter{3, 3, 3, 2};
    auto* op = shaped<v150::layerset::OpsDepthwiseConv2dBiasAdd>("VALID", in, filter, true);
    const tf::Tensor x = tensor(in, 0.5), w = tensor(filter, 0.25);
    // Height 10 in tiles of 6 rows (a step of 4): 3 tiles, the last merged into the one before
    // it; width 12 fits one tile of 16.
    const Ranges tiles = ranges(_get_blockwise_depthwise_output_minmax, *op, x, w, 6, 16, true);
    EXPECT_EQ(tiles.size(), 2u);
    EXPECT_EQ(hull(tiles), reference("DepthwiseConv2dNative", *op, x, w, "VALID"));
    for (const auto& [lo, hi] : tiles) EXPECT_LE(lo, hi);
}

}  // namespace
}  // namespace velkor::v180::scalewise
