// Kernel semantics against hand-computed values: padding, dilation, slicing masks,
// broadcasting, integer division, Selu and batch normalisation.
#include <cmath>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::tf {
namespace {

using ::testing::DoubleNear;
using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Pointwise;

std::vector<double> iota(int64_t n, double first = 1) {
    std::vector<double> v(static_cast<size_t>(n));
    for (auto& x : v) x = first++;
    return v;
}

Tensor run(const GraphBuilder& b, const std::string& fetch) { return Evaluator(b.graph()).run({}, fetch); }

// One convolution-like node over a constant input "x" and filter "w".
struct WindowCase {
    const char* label;
    std::string op;
    Shape input;
    Shape filter;  // empty for pooling
    std::vector<double> filter_values;
    std::vector<int64_t> strides, dilations, ksize;
    const char* padding;
    Shape out_shape;
    std::vector<double> expected;
    std::vector<double> input_values = {};
};

TEST(Kernels, WindowsFollowSameAndValidPadding) {
    const WindowCase cases[] = {
        // 4 -> 2 at stride 2 with a 3-window pads 1 in total: none before, one after.
        {"odd pad total", "Conv2D", {1, 4, 4, 1}, {3, 3, 1, 1}, std::vector<double>(9, 1.0), {1, 2, 2, 1}, {1, 1, 1, 1}, {},
         "SAME", {1, 2, 2, 1}, {54, 45, 72, 54}},
        // 3 -> 3 at stride 1 with a 3-window pads 2 in total: one on each side.
        {"even pad total", "Conv2D", {1, 3, 3, 1}, {3, 3, 1, 1}, std::vector<double>(9, 1.0), {1, 1, 1, 1}, {1, 1, 1, 1}, {},
         "SAME", {1, 3, 3, 1}, {12, 21, 16, 27, 45, 33, 24, 39, 28}},
        {"even window pads after", "Conv2D", {1, 1, 4, 1}, {1, 2, 1, 1}, {1, 10}, {1, 1, 1, 1}, {1, 1, 1, 1}, {}, "SAME",
         {1, 1, 4, 1}, {21, 32, 43, 4}},
        {"dilated valid", "Conv2D", {1, 1, 5, 1}, {1, 2, 1, 1}, {1, 10}, {1, 1, 1, 1}, {1, 1, 2, 1}, {}, "VALID", {1, 1, 3, 1},
         {31, 42, 53}},
        // A dilated 2-window spans 3: SAME pads one before, one after.
        {"dilated same", "Conv2D", {1, 1, 5, 1}, {1, 2, 1, 1}, {1, 10}, {1, 1, 1, 1}, {1, 1, 2, 1}, {}, "SAME", {1, 1, 5, 1},
         {20, 31, 42, 53, 4}},
        {"depthwise multiplier", "DepthwiseConv2dNative", {1, 1, 2, 2}, {1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 1, 1},
         {1, 1, 1, 1}, {}, "VALID", {1, 1, 1, 4}, {1 * 1 + 3 * 5, 1 * 2 + 3 * 6, 2 * 3 + 4 * 7, 2 * 4 + 4 * 8}},
        // One channel per input channel: the taps over the padding are left out.
        {"depthwise same", "DepthwiseConv2dNative", {1, 1, 3, 2}, {1, 3, 2, 1}, {1, 10, 100, 1000, 2, 20}, {1, 1, 1, 1},
         {1, 1, 1, 1}, {}, "SAME", {1, 1, 3, 2}, {106, 2080, 311, 4140, 503, 6040}},
        {"average counts the inside only", "AvgPool", {1, 1, 3, 1}, {}, {}, {1, 2, 2, 1}, {}, {1, 1, 2, 1}, "SAME",
         {1, 1, 2, 1}, {1.5, 3}},
        {"max ignores the padding", "MaxPool", {1, 1, 3, 1}, {}, {}, {1, 2, 2, 1}, {}, {1, 1, 2, 1}, "SAME", {1, 1, 2, 1},
         {-1, -3}, {-1, -2, -3}},
        // Windows and dilations far past the input: only the part over the input is walked.
        {"window of 2^40 over 3", "AvgPool", {1, 1, 3, 1}, {}, {}, {1, 1, int64_t{1} << 40, 1}, {}, {1, 1, int64_t{1} << 40, 1},
         "SAME", {1, 1, 1, 1}, {2}, {1, 2, 3}},
        {"dilation of 2^40 over 5", "Conv2D", {1, 1, 5, 1}, {1, 2, 1, 1}, {1, 10}, {1, 1, 1, 1}, {1, 1, int64_t{1} << 40, 1}, {},
         "SAME", {1, 1, 5, 1}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GraphBuilder b;
        b.constant("x", DT_FLOAT, c.input, c.input_values.empty() ? iota(num_elements(c.input)) : c.input_values);
        std::vector<std::string> inputs = {"x"};
        if (!c.filter.empty()) inputs.push_back(b.constant("w", DT_FLOAT, c.filter, c.filter_values));
        auto node = b.op(c.op, "y", inputs).attr("T", DT_FLOAT).attr("strides", c.strides).attr("padding", c.padding);
        if (!c.dilations.empty()) node.attr("dilations", c.dilations);
        if (!c.ksize.empty()) node.attr("ksize", c.ksize);
        const Tensor y = run(b, "y");
        EXPECT_EQ(y.shape(), c.out_shape);
        EXPECT_THAT(y.to_doubles(), ElementsAreArray(c.expected));
        if (c.filter.empty()) continue;
        // In half precision the sums run in float and round once: these integers come out whole.
        b.op("Cast", "xh", {"x"}).attr("SrcT", DT_FLOAT).attr("DstT", DT_HALF);
        b.op("Cast", "wh", {"w"}).attr("SrcT", DT_FLOAT).attr("DstT", DT_HALF);
        auto half = b.op(c.op, "yh", {"xh", "wh"}).attr("T", DT_HALF).attr("strides", c.strides).attr("padding", c.padding);
        if (!c.dilations.empty()) half.attr("dilations", c.dilations);
        const Tensor yh = run(b, "yh");
        EXPECT_EQ(yh.dtype(), DT_HALF);
        EXPECT_THAT(yh.to_doubles(), ElementsAreArray(c.expected));
    }
}

// Conv2DBackpropInput worked by hand: every output-gradient element spreads over the inputs its
// forward window read, weighted by the filter.
TEST(Kernels, Conv2DBackpropInputSpreadsEachGradientOverItsWindow) {
    const struct {
        const char* label;
        Shape sizes, filter, grad;
        std::vector<double> filter_values, grad_values;
        int64_t stride;
        const char* padding;
        std::vector<double> expected;
    } cases[] = {
        // Width 4, window 3, stride 2, SAME: the forward pads 0 before and 1 after, so output 0
        // read inputs 0..2 and output 1 read inputs 2..3: [1, 2, 3, 0] + 10 x [0, 0, 1, 2].
        {"stride 2, SAME", {1, 1, 4, 1}, {1, 3, 1, 1}, {1, 1, 2, 1}, {1, 2, 3}, {1, 10}, 2, "SAME", {1, 2, 13, 20}},
        // Two input channels, one output channel, window 2, VALID: output 0 read inputs 0..1,
        // output 1 inputs 1..2, with the taps' per-channel weights.
        {"channels, VALID", {1, 1, 3, 2}, {1, 2, 2, 1}, {1, 1, 2, 1}, {1, 2, 3, 4}, {1, 10}, 1, "VALID",
         {1, 2, 13, 24, 30, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GraphBuilder b;
        std::vector<double> sizes(c.sizes.begin(), c.sizes.end());
        b.constant("sizes", DT_INT32, {4}, sizes);
        b.constant("w", DT_FLOAT, c.filter, c.filter_values);
        b.constant("dy", DT_FLOAT, c.grad, c.grad_values);
        b.op("Conv2DBackpropInput", "y", {"sizes", "w", "dy"})
            .attr("T", DT_FLOAT)
            .attr("strides", {1, c.stride, c.stride, 1})
            .attr("padding", c.padding);
        const Tensor y = run(b, "y");
        EXPECT_EQ(y.shape(), c.sizes);
        EXPECT_THAT(y.to_doubles(), ElementsAreArray(c.expected));
    }
    // A gradient of another size than the forward output of input_sizes is refused.
    GraphBuilder b;
    b.constant("sizes", DT_INT32, {4}, {1, 1, 5, 1});
    b.constant("w", DT_FLOAT, {1, 3, 1, 1}, {1, 2, 3});
    b.constant("dy", DT_FLOAT, {1, 1, 2, 1}, {1, 10});
    b.op("Conv2DBackpropInput", "y", {"sizes", "w", "dy"}).attr("T", DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "SAME");
    try {
        run(b, "y");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("input_sizes [1, 1, 5, 1] give a forward output of 1 x 5, out_backprop is [1, 1, 2, 1]"));
    }
}

// x = 0..23 as [2, 3, 4].
struct SliceCase {
    const char* label;
    std::vector<double> begin, end, strides;
    int begin_mask, end_mask, ellipsis_mask, new_axis_mask, shrink_axis_mask;
    Shape shape;
    std::vector<double> expected;
};

TEST(Kernels, StridedSliceMasks) {
    const SliceCase cases[] = {
        {"x[1, :, ::-2]", {1, 0, 0}, {2, 0, 0}, {1, 1, -2}, 6, 6, 0, 0, 1, {3, 2}, {15, 13, 19, 17, 23, 21}},
        {"x[..., 1]", {0, 1}, {0, 2}, {1, 1}, 0, 0, 1, 0, 2, {2, 3}, {1, 5, 9, 13, 17, 21}},
        {"x[:, newaxis, 1:]", {0, 0, 1}, {0, 0, 0}, {1, 1, 1}, 1, 5, 0, 2, 0, {2, 1, 2, 4},
         {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}},
        {"bounds clamp: x[0, 1:100, -100:2]", {0, 1, -100}, {1, 100, 2}, {1, 1, 1}, 0, 0, 0, 0, 1, {2, 2}, {4, 5, 8, 9}},
        {"x[-1, -1, -1]", {-1, -1, -1}, {0, 0, 0}, {1, 1, 1}, 0, 0, 0, 0, 7, {}, {23}},
        {"empty range x[:, 2:1]", {0, 2}, {0, 1}, {1, 1}, 1, 1, 0, 0, 0, {2, 0, 4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GraphBuilder b;
        b.constant("x", DT_INT32, {2, 3, 4}, iota(24, 0));
        auto vec = [&](const char* name, const std::vector<double>& v) {
            return b.constant(name, DT_INT32, {static_cast<int64_t>(v.size())}, v);
        };
        b.op("StridedSlice", "y", {"x", vec("b", c.begin), vec("e", c.end), vec("s", c.strides)})
            .attr("T", DT_INT32)
            .attr("begin_mask", c.begin_mask)
            .attr("end_mask", c.end_mask)
            .attr("ellipsis_mask", c.ellipsis_mask)
            .attr("new_axis_mask", c.new_axis_mask)
            .attr("shrink_axis_mask", c.shrink_axis_mask);
        const Tensor y = run(b, "y");
        EXPECT_EQ(y.shape(), c.shape);
        EXPECT_THAT(y.to_doubles(), ElementsAreArray(c.expected));
    }
}

TEST(Kernels, StridedSliceRefusesAnIndexOutOfRange) {
    GraphBuilder b;
    b.constant("x", DT_FLOAT, {2, 3}, iota(6));
    b.constant("b", DT_INT32, {1}, {2});
    b.constant("e", DT_INT32, {1}, {3});
    b.constant("s", DT_INT32, {1}, {1});
    b.op("StridedSlice", "y", {"x", "b", "e", "s"}).attr("shrink_axis_mask", 1);
    try {
        run(b, "y");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("[ERROR] node y (StridedSlice): slice index 2 of dimension 0 is out of bounds"));
    }
}

TEST(Kernels, BroadcastingFollowsNumPy) {
    GraphBuilder b;
    b.constant("a", DT_FLOAT, {2, 1}, {1, 2});
    b.constant("c", DT_FLOAT, {3}, {10, 20, 30});
    b.constant("s", DT_FLOAT, {}, {100});
    b.constant("bad", DT_FLOAT, {2}, {1, 2});
    b.constant("m", DT_FLOAT, {2, 3}, iota(6));
    b.op("AddV2", "y", {"a", "c"});
    b.op("Sub", "y2", {"s", "a"});
    b.op("Mul", "y3", {"m", "a"});
    b.op("Add", "bad_sum", {"m", "bad"});
    // An input repeated whole along the other (a bias), on either side.
    b.constant("row", DT_FLOAT, {1, 3}, {1, 2, 3});
    b.op("Add", "bias", {"m", "c"});
    b.op("Sub", "bias_first", {"c", "m"});
    b.op("Sub", "same_count", {"row", "c"});
    Evaluator evaluator(b.graph());
    const auto repeated = evaluator.run({}, {"bias", "bias_first", "same_count"});
    EXPECT_THAT(repeated[0].to_doubles(), ElementsAreArray({11, 22, 33, 14, 25, 36}));
    EXPECT_THAT(repeated[1].to_doubles(), ElementsAreArray({9, 18, 27, 6, 15, 24}));
    EXPECT_EQ(repeated[2].shape(), (Shape{1, 3}));
    EXPECT_THAT(repeated[2].to_doubles(), ElementsAreArray({-9, -18, -27}));
    const auto out = evaluator.run({}, {"y", "y2", "y3"});
    EXPECT_EQ(out[0].shape(), (Shape{2, 3}));
    EXPECT_THAT(out[0].to_doubles(), ElementsAreArray({11, 21, 31, 12, 22, 32}));
    EXPECT_EQ(out[1].shape(), (Shape{2, 1}));
    EXPECT_THAT(out[1].to_doubles(), ElementsAreArray({99, 98}));
    EXPECT_THAT(out[2].to_doubles(), ElementsAreArray({1, 2, 3, 8, 10, 12}));
    try {
        evaluator.run({}, "bad_sum");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] node bad_sum (Add): shapes [2, 3] and [2] do not broadcast");
    }
}

// All and Any of truth values: [[1, 0, 1], [0, 0, 0]] by hand, over each axis, both, none,
// a negative one and with keep_dims; an empty reduction is true for All and false for Any.
TEST(Kernels, LogicalReductions) {
    struct Case {
        const char* type;
        Shape data_shape;
        std::vector<double> data;
        std::vector<double> axes;
        bool keep_dims;
        Shape out_shape;
        std::vector<double> expected;
    };
    const std::vector<double> m = {1, 0, 1, 0, 0, 0};
    const Case cases[] = {
        {"Any", {2, 3}, m, {1}, false, {2}, {1, 0}},
        {"All", {2, 3}, m, {1}, false, {2}, {0, 0}},
        {"Any", {2, 3}, m, {0}, false, {3}, {1, 0, 1}},
        {"All", {2, 3}, {1, 1, 0, 1, 1, 1}, {0}, false, {3}, {1, 1, 0}},
        {"Any", {2, 3}, m, {0, 1}, false, {}, {1}},
        {"All", {2, 3}, {1, 1, 1, 1, 1, 1}, {-1, 0}, false, {}, {1}},
        {"Any", {2, 3}, m, {-1}, true, {2, 1}, {1, 0}},
        {"All", {2, 3}, m, {}, false, {2, 3}, m},
        {"Any", {2, 0}, {}, {1}, false, {2}, {0, 0}},
        {"All", {2, 0}, {}, {1}, false, {2}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + shape_text(c.data_shape));
        GraphBuilder b;
        b.constant("x", DT_BOOL, c.data_shape, c.data);
        b.constant("axes", DT_INT32, {static_cast<int64_t>(c.axes.size())}, c.axes);
        b.op(c.type, "y", {"x", "axes"}).attr("keep_dims", c.keep_dims);
        const Tensor out = run(b, "y");
        EXPECT_EQ(out.dtype(), DT_BOOL);
        EXPECT_EQ(out.shape(), c.out_shape);
        EXPECT_THAT(out.to_doubles(), ElementsAreArray(c.expected));
    }
    GraphBuilder b;
    b.constant("x", DT_FLOAT, {2}, {1, 0});
    b.constant("axes", DT_INT32, {1}, {0});
    b.op("Any", "y", {"x", "axes"});
    try {
        run(b, "y");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] node y (Any): the input must be bool");
    }
}

TEST(Kernels, IntegerDivisionSigns) {
    struct Case {
        const char* op;
        DataType dtype;
        std::vector<double> expected;
    };
    // 7 and -7 by 2 and -2.
    const Case cases[] = {
        {"Div", DT_INT32, {3, -3, -3, 3}},         // truncates toward zero
        {"FloorDiv", DT_INT32, {3, -4, -4, 3}},    // rounds toward negative infinity
        {"FloorMod", DT_INT32, {1, 1, -1, -1}},    // takes the divisor's sign
        {"FloorDiv", DT_INT64, {3, -4, -4, 3}},
        {"FloorMod", DT_INT8, {1, 1, -1, -1}},
        {"Div", DT_FLOAT, {3.5, -3.5, -3.5, 3.5}},
        {"FloorDiv", DT_FLOAT, {3, -4, -4, 3}},
        {"FloorMod", DT_FLOAT, {1, 1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + dtype_name(c.dtype));
        GraphBuilder b;
        b.constant("x", c.dtype, {4}, {7, -7, 7, -7});
        b.constant("d", c.dtype, {4}, {2, 2, -2, -2});
        b.op(c.op, "y", {"x", "d"});
        EXPECT_THAT(run(b, "y").to_doubles(), ElementsAreArray(c.expected));
    }
    GraphBuilder b;
    b.constant("x", DT_FLOAT, {2}, {7.5, -7.5});
    b.constant("d", DT_FLOAT, {}, {-2});
    b.op("FloorMod", "y", {"x", "d"});
    EXPECT_THAT(run(b, "y").to_doubles(), ElementsAreArray({-0.5, -1.5}));

    GraphBuilder z;
    z.constant("x", DT_INT32, {2}, {1, -2147483648.0});
    z.constant("d", DT_INT32, {2}, {0, -1});
    z.op("FloorDiv", "by_zero", {"x", "d"});
    EXPECT_THROW(run(z, "by_zero"), Error);
    z.constant("one", DT_INT32, {}, {-1});
    z.op("Div", "lowest", {"x", "one"});
    EXPECT_THAT(run(z, "lowest").to_doubles(), ElementsAreArray({-1.0, -2147483648.0}));  // wraps, as the hardware does
}

TEST(Kernels, ComparisonsAndLogicGiveTruthValuesUnderBroadcasting) {
    const double nan = std::nan("");
    struct Case {
        const char* op;
        DataType dtype;
        Shape x_shape, y_shape;
        std::vector<double> x, y;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"Less", DT_INT32, {3}, {}, {1, 5, 3}, {3}, {1, 0, 0}},  // a loop counter against its count
        {"Less", DT_FLOAT, {3}, {3}, {1, 5, nan}, {2, 2, 2}, {1, 0, 0}},
        {"LessEqual", DT_FLOAT, {2, 1}, {1, 3}, {1, 2}, {0, 1, 2}, {0, 1, 1, 0, 0, 1}},
        {"GreaterEqual", DT_INT64, {3}, {3}, {1, 2, 3}, {2, 2, 2}, {0, 1, 1}},
        {"Equal", DT_FLOAT, {3}, {3}, {1, nan, -0.0}, {1, nan, 0}, {1, 0, 1}},
        {"NotEqual", DT_BOOL, {4}, {4}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 1, 0}},
        {"LogicalAnd", DT_BOOL, {4}, {4}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 0, 1}},
        {"LogicalOr", DT_BOOL, {2, 2}, {}, {0, 0, 1, 1}, {0}, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + dtype_name(c.dtype));
        GraphBuilder b;
        b.constant("x", c.dtype, c.x_shape, c.x);
        b.constant("y", c.dtype, c.y_shape, c.y);
        b.op(c.op, "z", {"x", "y"});
        const Tensor z = run(b, "z");
        EXPECT_EQ(z.dtype(), DT_BOOL);
        EXPECT_THAT(z.to_doubles(), ElementsAreArray(c.expected));
    }
    GraphBuilder b;
    b.constant("x", DT_BOOL, {3}, {1, 0, 1});
    b.op("LogicalNot", "z", {"x"});
    EXPECT_THAT(run(b, "z").to_doubles(), ElementsAreArray({0, 1, 0}));
    b.constant("f", DT_FLOAT, {3}, {1, 0, 1});
    b.op("LogicalAnd", "numbers", {"f", "f"});
    EXPECT_THROW(run(b, "numbers"), Error);  // logic takes truth values only
}

TEST(Kernels, AddNSumsInputsOfOneShape) {
    GraphBuilder b;
    for (const char* name : {"a", "b", "c"}) b.constant(name, DT_INT32, {2, 3}, {1, 2, 3, 1, 1, 1});
    b.constant("d", DT_INT32, {3}, {1, 2, 3});
    b.op("AddN", "sum", {"a", "b", "c"});
    b.op("AddN", "bad", {"a", "d"});
    const Tensor sum = run(b, "sum");
    EXPECT_EQ(sum.dtype(), DT_INT32);
    EXPECT_THAT(sum.to_doubles(), ElementsAreArray({3, 6, 9, 3, 3, 3}));
    try {
        run(b, "bad");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("input 1 of shape [3] differs from input 0 of shape [2, 3]"));
    }
}

TEST(Kernels, PadPlacesEveryRowAndFillsTheRest) {
    // PadV2 on int32 with its own fill value, padding every axis including the last.
    GraphBuilder b;
    b.constant("x", DT_INT32, {2, 1, 3}, {1, 2, 3, 4, 5, 6});
    b.constant("p", DT_INT32, {3, 2}, {1, 0, 0, 1, 2, 1});
    b.constant("v", DT_INT32, {}, {9});
    b.op("PadV2", "y", {"x", "p", "v"});
    const Tensor y = run(b, "y");
    EXPECT_EQ(y.shape(), (Shape{3, 2, 6}));
    EXPECT_EQ(y.to_int64s(), (std::vector<int64_t>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  // before x[0]
                                                   9, 9, 1, 2, 3, 9, 9, 9, 9, 9, 9, 9,  // x[0], then a row of fill
                                                   9, 9, 4, 5, 6, 9, 9, 9, 9, 9, 9, 9}));

    // An input without elements gives the padding alone.
    GraphBuilder e;
    e.constant("x", DT_FLOAT, {0, 2}, {});
    e.constant("p", DT_INT32, {2, 2}, {1, 0, 0, 1});
    e.op("Pad", "y", {"x", "p"});
    const Tensor z = run(e, "y");
    EXPECT_EQ(z.shape(), (Shape{1, 3}));
    EXPECT_EQ(z.to_doubles(), (std::vector<double>{0, 0, 0}));
}

TEST(Kernels, MaximumAndMinimumPassANaNOnEitherSide) {
    const double nan = std::nan("");
    GraphBuilder b;
    b.constant("x", DT_FLOAT, {4}, {nan, 1, 2, -3});
    b.constant("y", DT_FLOAT, {4}, {1, nan, -2, 3});
    b.op("Maximum", "max", {"x", "y"}).attr("T", DT_FLOAT);
    b.op("Minimum", "min", {"x", "y"}).attr("T", DT_FLOAT);
    for (const char* op : {"max", "min"}) {
        SCOPED_TRACE(op);
        const std::vector<double> got = run(b, op).to_doubles();
        EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[1]));
        EXPECT_EQ(got[2], std::string(op) == "max" ? 2 : -2);
        EXPECT_EQ(got[3], std::string(op) == "max" ? 3 : -3);
    }
}

TEST(Kernels, SeluScalesBothSides) {
    GraphBuilder b;
    b.constant("x", DT_FLOAT, {4}, {-1, 0, 1, 2});
    b.op("Selu", "y", {"x"});
    EXPECT_THAT(run(b, "y").to_doubles(), Pointwise(DoubleNear(1e-6), std::vector<double>{
                                                                          1.7580993408473768 * (std::exp(-1.0) - 1),
                                                                          0,
                                                                          1.0507009873554805,
                                                                          2.101401974710961,
                                                                      }));
}

TEST(Kernels, FusedBatchNormInferenceAndTraining) {
    // Channels of [[1, 2], [3, 4]]: c0 = {1, 3}, c1 = {2, 4}.
    auto build = [](bool training, const char* format) {
        GraphBuilder b;
        const Shape shape = std::string(format) == "NHWC" ? Shape{1, 1, 2, 2} : Shape{1, 2, 1, 2};
        b.constant("x", DT_FLOAT, shape, std::string(format) == "NHWC" ? std::vector<double>{1, 2, 3, 4} : std::vector<double>{1, 3, 2, 4});
        b.constant("scale", DT_FLOAT, {2}, {2, 0.5});
        b.constant("offset", DT_FLOAT, {2}, {1, -1});
        b.constant("mean", DT_FLOAT, {2}, {2, 3});
        b.constant("variance", DT_FLOAT, {2}, {4, 0.25});
        b.op("FusedBatchNormV3", "bn", {"x", "scale", "offset", "mean", "variance"})
            .attr("epsilon", 0.0)
            .attr("is_training", training)
            .attr("data_format", format);
        return b;
    };
    // (x - mean) / sqrt(variance) * scale + offset: c0 -> x - 1, c1 -> x - 4.
    EXPECT_THAT(run(build(false, "NHWC"), "bn").to_doubles(), ElementsAreArray({0, -2, 2, 0}));
    EXPECT_THAT(run(build(false, "NCHW"), "bn").to_doubles(), ElementsAreArray({0, 2, -2, 0}));
    // Training uses the batch's mean {2, 3} and biased variance {1, 1}; the variance output is
    // the unbiased {2, 2}.
    Evaluator training(build(true, "NHWC").graph());
    const auto out = training.run({}, {"bn", "bn:1", "bn:2"});
    EXPECT_THAT(out[0].to_doubles(), ElementsAreArray({-1.0, -1.5, 3.0, -0.5}));
    EXPECT_THAT(out[1].to_doubles(), ElementsAreArray({2, 3}));
    EXPECT_THAT(out[2].to_doubles(), ElementsAreArray({2, 2}));
}

TEST(Kernels, BiasAddFollowsTheChannelAxisOfEitherFormat) {
    const struct {
        const char* format;
        Shape shape;
        std::vector<double> expected;
    } cases[] = {
        {"NHWC", {1, 2, 3, 2}, {101, 202, 103, 204, 105, 206, 107, 208, 109, 210, 111, 212}},
        {"NCHW", {1, 2, 2, 3}, {101, 102, 103, 104, 105, 106, 207, 208, 209, 210, 211, 212}},
        {"NCHW", {2, 2, 3}, {101, 102, 103, 204, 205, 206, 107, 108, 109, 210, 211, 212}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        GraphBuilder b;
        b.constant("x", DT_FLOAT, c.shape, iota(12));
        b.constant("bias", DT_FLOAT, {2}, {100, 200});
        b.op("BiasAdd", "y", {"x", "bias"}).attr("T", DT_FLOAT).attr("data_format", c.format);
        EXPECT_THAT(run(b, "y").to_doubles(), ElementsAreArray(c.expected));
    }
}

// Integer products do not go through Eigen: every transpose pairing and a broadcast batch agree
// with the float product, and int8 sums wrap as the hardware's do.
TEST(Kernels, IntegerMatMulAgreesWithTheFloatProduct) {
    for (const bool ta : {false, true}) {
        for (const bool tb : {false, true}) {
            GraphBuilder b;
            for (const DataType t : {DT_FLOAT, DT_INT32, DT_INT64}) {
                const std::string suffix = dtype_name(t);
                b.constant("a" + suffix, t, ta ? Shape{3, 2} : Shape{2, 3}, {1, -2, 3, 4, 5, -6});
                b.constant("b" + suffix, t, tb ? Shape{4, 3} : Shape{3, 4}, iota(12, -5));
                b.op("MatMul", "y" + suffix, {"a" + suffix, "b" + suffix}).attr("T", t).attr("transpose_a", ta).attr("transpose_b", tb);
                b.op("BatchMatMulV2", "z" + suffix, {"a" + suffix, "b" + suffix}).attr("T", t).attr("adj_x", ta).attr("adj_y", tb);
            }
            const auto out = Evaluator(b.graph()).run({}, {"yDT_FLOAT", "yDT_INT32", "yDT_INT64", "zDT_INT32", "zDT_INT64"});
            for (size_t i = 1; i < out.size(); ++i) {
                EXPECT_EQ(out[i].shape(), out[0].shape()) << ta << tb << i;
                EXPECT_EQ(out[i].to_doubles(), out[0].to_doubles()) << ta << tb << i;
            }
        }
    }
    GraphBuilder b;
    b.constant("a", DT_INT8, {2, 1, 2}, {100, 100, -128, 1});
    b.constant("b", DT_INT8, {2, 1}, {2, 1});
    b.op("BatchMatMulV2", "y", {"a", "b"}).attr("T", DT_INT8);
    EXPECT_THAT(run(b, "y").to_doubles(), ElementsAreArray({44, 1}));  // 300 and -255, wrapped to 8 bits
}

TEST(Kernels, CastTruncatesAndTypesMustMatch) {
    GraphBuilder b;
    b.constant("x", DT_FLOAT, {4}, {-1.7, 1.7, 0, 3e9});
    b.op("Cast", "i", {"x"}).attr("SrcT", DT_FLOAT).attr("DstT", DT_INT32);
    b.op("Cast", "flag", {"x"}).attr("SrcT", DT_FLOAT).attr("DstT", DT_BOOL);
    b.op("Cast", "h", {"x"}).attr("SrcT", DT_FLOAT).attr("DstT", DT_HALF);
    b.constant("n", DT_INT32, {}, {1});
    b.op("Add", "mixed", {"x", "n"});
    Evaluator evaluator(b.graph());
    const auto out = evaluator.run({}, {"i", "flag", "h"});
    EXPECT_THAT(out[0].to_doubles(), ElementsAreArray({-1, 1, 0, 2147483647}));
    EXPECT_THAT(out[1].to_doubles(), ElementsAreArray({1, 1, 0, 1}));
    EXPECT_EQ(out[2].dtype(), DT_HALF);
    EXPECT_THAT(out[2].to_doubles(), ElementsAreArray({-1.7001953125, 1.7001953125, 0.0, double(INFINITY)}));
    EXPECT_THROW(evaluator.run({}, "mixed"), Error);  // no implicit promotion
}

TEST(Kernels, RefusalsNameTheNode) {
    struct Case {
        const char* label;
        std::function<void(GraphBuilder&)> build;  // adds node "y"; "x" is [2, 3] float, "i" [2] int32
        const char* message;
    };
    const Case cases[] = {
        {"range step", [](GraphBuilder& b) {
             b.constant("zero", DT_INT32, {}, {0});
             b.op("Range", "y", {"zero", "zero", "zero"});
         }, "[ERROR] node y (Range): delta must not be zero"},
        {"reshape count", [](GraphBuilder& b) { b.op("Reshape", "y", {"x", "i"}); }, "cannot reshape a tensor with 6 elements to shape [1, 4]"},
        {"permutation", [](GraphBuilder& b) { b.op("Transpose", "y", {"x", "i"}); }, "[1, 4] is not a permutation"},
        {"gather index", [](GraphBuilder& b) {
             b.constant("axis", DT_INT32, {}, {1});
             b.op("GatherV2", "y", {"x", "i", "axis"});
         }, "index 4 is not in [0, 3)"},
        {"tile multiples", [](GraphBuilder& b) {
             b.constant("m", DT_INT32, {3}, {1, 1, 1});
             b.op("Tile", "y", {"x", "m"});
         }, "3 multiples for an input of shape [2, 3]"},
        {"split parts", [](GraphBuilder& b) {
             b.constant("axis", DT_INT32, {}, {1});
             b.op("Split", "y", {"axis", "x"}).attr("num_split", 2);
         }, "dimension of size 3 does not split into 2 equal parts"},
        {"negative padding", [](GraphBuilder& b) {
             b.constant("p", DT_INT32, {2, 2}, {0, 0, -1, 0});
             b.op("Pad", "y", {"x", "p"});
         }, "paddings [0, 0, -1, 0] must not be negative"},
        {"concat shapes", [](GraphBuilder& b) {
             b.constant("axis", DT_INT32, {}, {0});
             b.constant("z", DT_FLOAT, {2, 2}, {0});
             b.op("ConcatV2", "y", {"x", "z", "axis"});
         }, "inputs of shapes [2, 3] and [2, 2] cannot be joined on axis 0"},
        {"block divisibility", [](GraphBuilder& b) {
             b.constant("x4", DT_FLOAT, {1, 3, 3, 1}, {0});
             b.constant("block", DT_INT32, {2}, {2, 2});
             b.constant("p", DT_INT32, {2, 2}, {0, 0, 0, 0});
             b.op("SpaceToBatchND", "y", {"x4", "block", "p"});
         }, "padded size 3 of dimension 1 is not a multiple of block size 2"},
        {"channels first convolution", [](GraphBuilder& b) {
             b.constant("x4", DT_FLOAT, {1, 1, 3, 3}, {0});
             b.constant("w", DT_FLOAT, {1, 1, 3, 1}, {0});
             b.op("Conv2D", "y", {"x4", "w"}).attr("strides", {1, 1, 1, 1}).attr("padding", "SAME").attr("data_format", "NCHW");
         }, "data format NCHW is not supported, only NHWC"},
        {"missing attribute", [](GraphBuilder& b) {
             b.constant("x4", DT_FLOAT, {1, 3, 3, 1}, {0});
             b.op("MaxPool", "y", {"x4"}).attr("ksize", {1, 2, 2, 1}).attr("padding", "VALID");
         }, "[ERROR] node y (MaxPool) has no attribute strides"},
        {"absurd size", [](GraphBuilder& b) {
             b.constant("dims", DT_INT64, {3}, {100000, 100000, 100000});
             b.constant("v", DT_FLOAT, {}, {0});
             b.op("Fill", "y", {"dims", "v"});
         }, "[ERROR] node y (Fill): a tensor of shape [100000, 100000, 100000] is too large"},
        {"too few inputs", [](GraphBuilder& b) { b.op("MatMul", "y", {"x"}); }, "[ERROR] node y (MatMul): expects 2 inputs, has 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GraphBuilder b;
        b.constant("x", DT_FLOAT, {2, 3}, iota(6));
        b.constant("i", DT_INT32, {2}, {1, 4});
        c.build(b);
        try {
            run(b, "y");
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(Evaluator, FeedsFetchesAndRefusals) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{-1, 2});
    b.constant("w", DT_FLOAT, {2, 2}, {1, 2, 3, 4});
    b.op("MatMul", "mm", {"x", "w"});
    b.op("Relu", "r", {"mm"});
    b.op("Unpack", "u", {"r"}).attr("num", 2).attr("axis", 1);
    b.op("Mystery", "m", {"x"});
    Evaluator evaluator(b.graph());
    const Tensor x = Tensor::from_doubles(DT_FLOAT, {1, 2}, {1, -1});
    const auto out = evaluator.run({{"x", x}}, {"r", "u:1", "mm:0"});
    EXPECT_THAT(out[0].to_doubles(), ElementsAreArray({0, 0}));
    EXPECT_THAT(out[1].to_doubles(), ElementsAreArray({0}));
    EXPECT_THAT(out[2].to_doubles(), ElementsAreArray({-2, -2}));
    // A fed inner tensor replaces what computes it.
    EXPECT_THAT(evaluator.run({{"mm", Tensor::from_doubles(DT_FLOAT, {1, 2}, {5, -5})}}, "r").to_doubles(), ElementsAreArray({5, 0}));

    auto message = [&](const FeedList& feeds, const std::string& fetch) {
        try {
            evaluator.run(feeds, fetch);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message({}, "r"), "[ERROR] placeholder x was not fed");
    EXPECT_EQ(message({{"x", x}}, "m"), "[ERROR] node m: op type Mystery cannot be evaluated");
    EXPECT_EQ(message({{"x", x}}, "u:2"), "[ERROR] node u (Unpack) has no output 2");
    // A constant, kept across runs, is fetched like any value and has one output.
    EXPECT_THAT(evaluator.run({}, "w").to_doubles(), ElementsAreArray({1, 2, 3, 4}));
    EXPECT_EQ(message({}, "w:1"), "[ERROR] node w (Const) has no output 1");
    EXPECT_EQ(message({{"x", Tensor::from_doubles(DT_INT32, {1, 2}, {1, 1})}}, "r"),
              "[ERROR] placeholder x takes DT_FLOAT, fed DT_INT32 [1, 2]");
    EXPECT_EQ(message({{"x", Tensor::from_doubles(DT_FLOAT, {1, 3}, {1, 1, 1})}}, "r"),
              "[ERROR] placeholder x has shape [?, 2], fed DT_FLOAT [1, 3]");
    EXPECT_EQ(message({{"x", x}}, "nothing"), "[ERROR] the graph has no node named nothing");

    GraphBuilder broken;
    broken.op("Relu", "r", {"missing:1"});
    try {
        Evaluator e(broken.graph());
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] node r has input missing:1, which names no node");
    }
}

TEST(Evaluator, ValuesKeptAcrossRunsFollowTheFeeds) {
    // wr reads a constant alone, so it is computed once; feeding it, or what it reads, must
    // still win in any later run, and a tensor fetched twice comes out whole both times.
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    b.constant("w", DT_FLOAT, {2, 2}, {1, 2, 3, 4});
    b.op("Identity", "wr", {"w"});
    b.op("MatMul", "mm", {"x", "wr"});
    // Kept or dropped with each run, the values are the same.
    for (const bool keep : {true, false}) {
        Evaluator evaluator(b.graph(), keep);
        const Tensor x = Tensor::from_doubles(DT_FLOAT, {1, 2}, {1, 1});
        const Tensor twos = Tensor::from_doubles(DT_FLOAT, {2, 2}, {2, 2, 2, 2});
        for (int run = 0; run < 2; ++run) {
            const auto out = evaluator.run({{"x", x}}, {"mm", "wr", "mm", "wr"});
            EXPECT_THAT(out[0].to_doubles(), ElementsAreArray({4, 6})) << keep;
            EXPECT_EQ(out[2], out[0]) << keep;
            EXPECT_THAT(out[1].to_doubles(), ElementsAreArray({1, 2, 3, 4})) << keep;
            EXPECT_EQ(out[3], out[1]) << keep;
        }
        EXPECT_THAT(evaluator.run({{"x", x}, {"wr", twos}}, "mm").to_doubles(), ElementsAreArray({4, 4})) << keep;
        EXPECT_THAT(evaluator.run({{"x", x}, {"w", twos}}, "mm").to_doubles(), ElementsAreArray({4, 4})) << keep;
        EXPECT_THAT(evaluator.run({{"x", x}}, "mm").to_doubles(), ElementsAreArray({4, 6})) << keep;
        // "x" and "x:0" name one tensor: the later feed of it is the one read.
        const Tensor other = Tensor::from_doubles(DT_FLOAT, {1, 2}, {1, 0});
        EXPECT_THAT(evaluator.run({{"x", x}, {"x:0", other}}, "mm").to_doubles(), ElementsAreArray({1, 2})) << keep;
    }
}

TEST(Evaluator, RunsAfterAFailedOneComputeFromTheirOwnFeeds) {
    // Runs that name the same feeds and fetches reuse what they read of the names, and a run's
    // states and values stay for the next to reuse: neither may carry a value or a plan over
    // from a run that failed halfway or fed other values.
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    b.constant("w", DT_FLOAT, {2, 2}, {1, 2, 3, 4});
    b.op("MatMul", "mm", {"x", "w"});
    b.op("Relu", "r", {"mm"});
    b.op("Mystery", "m", {"mm"});
    const Tensor ones = Tensor::from_doubles(DT_FLOAT, {1, 2}, {1, 1});
    const Tensor minus = Tensor::from_doubles(DT_FLOAT, {1, 2}, {-1, 0});
    for (const bool keep : {true, false}) {
        Evaluator evaluator(b.graph(), keep);
        using Names = std::vector<std::string>;
        EXPECT_THROW(evaluator.run({{"x", ones}}, Names{"r", "m"}), Error);
        EXPECT_THAT(evaluator.run({{"x", minus}}, "mm").to_doubles(), ElementsAreArray({-1, -2})) << keep;
        EXPECT_THROW(evaluator.run({{"nothing", ones}}, Names{"r"}), Error);
        EXPECT_THROW(evaluator.run({}, Names{"r"}), Error);  // x is not fed
        EXPECT_THAT(evaluator.run({}, "w").to_doubles(), ElementsAreArray({1, 2, 3, 4})) << keep;
        for (const Tensor* x : {&ones, &minus, &ones}) {
            const std::vector<double> relu = x == &ones ? std::vector<double>{4, 6} : std::vector<double>{0, 0};
            EXPECT_EQ(evaluator.run({{"x", *x}}, "r").to_doubles(), relu) << keep;
        }
        EXPECT_THROW(evaluator.run({{"x", Tensor::from_doubles(DT_FLOAT, {1, 3}, {1, 1, 1})}}, "r"), Error);
        EXPECT_THAT(evaluator.run({{"x", ones}}, Names{"r"})[0].to_doubles(), ElementsAreArray({4, 6})) << keep;
    }
}

TEST(Evaluator, TwinsOnThreadsComputeWhatEachFeeds) {
    // Twins share decoded constants and kept values. One of them switches between two sets of
    // feeds, which replaces the kept values of the others under them while they run: each must
    // still compute from its own feeds.
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    b.constant("w", DT_FLOAT, {2, 2}, {1, 2, 3, 4});
    b.constant("v", DT_FLOAT, {2, 2}, {0, 1, 1, 0});
    b.op("Identity", "wr", {"w"});
    b.op("Identity", "vr", {"v"});
    b.op("MatMul", "mm", {"x", "wr"});
    b.op("MatMul", "swap", {"x", "vr"});
    const Evaluator first(b.graph(), true);
    std::vector<Evaluator> twins;
    for (int t = 0; t < 4; ++t) twins.push_back(first.twin());
    const Tensor twos = Tensor::from_doubles(DT_FLOAT, {2, 2}, {2, 2, 2, 2});
    std::vector<int> wrong(twins.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < twins.size(); ++t)
        threads.emplace_back([&, t] {
            for (int run = 0; run < 200; ++run) {
                const double a = static_cast<double>(t) + run;
                FeedList feeds = {{"x", Tensor::from_doubles(DT_FLOAT, {1, 2}, {a, 1})}};
                const bool fed_weight = t == 0 && run % 2;
                if (fed_weight) feeds.emplace_back("wr", twos);
                const auto out = twins[t].run(feeds, std::vector<std::string>{"mm", "swap"});
                const std::vector<double> mm = fed_weight ? std::vector<double>{2 * a + 2, 2 * a + 2}
                                                          : std::vector<double>{a + 3, 2 * a + 4};
                wrong[t] += out[0].to_doubles() != mm || out[1].to_doubles() != std::vector<double>{1, a};
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(wrong, Each(0));
}

TEST(Evaluator, RunsOneNodeOnGivenInputs) {
    NodeDef node;
    node.set_name("pack");
    node.set_op("Pack");
    (*node.mutable_attr())["axis"] = attr_int(1);
    const auto out = run_node(node, {Tensor::from_doubles(DT_INT64, {2}, {1, 2}), Tensor::from_doubles(DT_INT64, {2}, {3, 4})});
    EXPECT_EQ(out[0].shape(), (Shape{2, 2}));
    EXPECT_THAT(out[0].view<int64_t>(), ElementsAreArray({1, 3, 2, 4}));
    EXPECT_TRUE(has_kernel("DepthwiseConv2dNative"));
    EXPECT_FALSE(has_kernel("TensorArrayV3"));
}

}  // namespace
}  // namespace velkor::tf
