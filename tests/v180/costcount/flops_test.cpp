// The FLOPs model: one count per op kind from shapes and attributes, and the calls it refuses.
#include <functional>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v180/costcount.h"

namespace velkor::v180::costcount {
namespace {

using FlopsFn = int64_t (*)(const std::vector<Shape>&, const Shape&, const FlopsAttrs&);

FlopsAttrs layout(const char* data_format) {
    return {{"data_format", std::string(data_format)}, {"weight_format", std::string("HWIO")}};
}
FlopsAttrs pool(const char* data_format, std::vector<int64_t> ksize) {
    return {{"data_format", std::string(data_format)}, {"ksize", std::move(ksize)}};
}
FlopsAttrs axis(int64_t a) { return {{"axis", a}}; }
FlopsAttrs axes(std::vector<int64_t> a) { return {{"axis", std::move(a)}}; }

struct FlopsCase {
    const char* what;
    FlopsFn count;
    std::vector<Shape> input_shapes;
    Shape out_shape;
    FlopsAttrs attrs;
    int64_t flops;
};

const FlopsCase kCases[] = {
    // Element-wise: the broadcast's element count; the output shape and attributes never count.
    {"add", flops_add, {{2, 3}, {3}}, {}, {}, 6},
    {"sub, operands swapped", flops_sub, {{3}, {2, 3}}, {}, {}, 6},
    {"multiply", flops_multiply, {{4, 1, 3}, {2, 1}}, {4, 2, 3}, {}, 24},
    {"div", flops_div, {{2, 1}, {1, 2}}, {}, {}, 4},
    {"pow", flops_pow, {{2, 3}, {3}}, {9, 9}, {{"any", std::string("key")}}, 6},
    {"maximum", flops_maximum, {{2, 3}, {3}}, {}, {}, 6},
    {"minimum", flops_minimum, {{2, 3}, {3}, {7, 7}}, {}, {}, 6},
    {"arithmetic", flops_arithmetic, {{2, 3}, {3}}, {}, {}, 6},
    {"biasadd", flops_biasadd, {{1, 8, 8, 16}, {16}}, {1, 8, 8, 16}, {}, 1024},
    {"squared difference", flops_squared_difference, {{1, 4, 4, 8}, {1, 1, 1, 8}}, {}, {}, 256},
    {"squared difference, broadcast", flops_squared_difference, {{4, 1, 3}, {2, 1}}, {}, {}, 48},
    {"scalars", flops_add, {{}, {}}, {}, {}, 1},
    {"squared difference of scalars", flops_squared_difference, {{}, {}}, {}, {}, 2},
    {"scalar and matrix", flops_add, {{}, {3, 4}}, {}, {}, 12},
    {"zero dimension counts 1", flops_add, {{0, 5}, {5}}, {}, {}, 1},
    {"0 broadcasts against 1, and an empty result counts 1", flops_add, {{2, 0}, {2, 1}}, {}, {}, 1},

    // Multiply-accumulate layers.
    {"conv2d NHWC", flops_conv2d, {{1, 4, 4, 4}, {3, 3, 4, 8}}, {1, 2, 2, 8}, layout("NHWC"), 2304},
    {"conv2d with bias", flops_conv2d_biasadd, {{1, 4, 4, 4}, {3, 3, 4, 8}}, {1, 2, 2, 8}, layout("NHWC"), 2336},
    {"conv2d NCHW", flops_conv2d, {{1, 4, 4, 4}, {3, 3, 4, 8}}, {1, 8, 2, 2}, layout("NCHW"), 2304},
    {"conv2d, output channels unread", flops_conv2d, {{1, 4, 4, 4}, {3, 3, 4, 8}}, {1, 2, 2, 99}, layout("NHWC"), 2304},
    {"depthwise", flops_ds_conv2d, {{1, 6, 6, 8}, {3, 3, 8, 2}}, {1, 4, 4, 16}, layout("NHWC"), 4608},
    {"depthwise with bias", flops_ds_conv2d_biasadd, {{1, 6, 6, 8}, {3, 3, 8, 2}}, {1, 4, 4, 16}, layout("NHWC"), 4864},
    {"matmul", flops_matmul, {{4, 3}, {3, 5}}, {9}, {}, 120},
    {"matmul with bias: one add per column", flops_matmul_biasadd, {{4, 3}, {3, 5}}, {}, {}, 125},
    {"batched matmul counts its first two dimensions", flops_matmul, {{2, 4, 3}, {3, 5}}, {}, {}, 80},

    // Reductions: n - 1 per reduced dimension of size n, for every position of the others.
    {"sum over one axis", flops_sum, {{2, 3, 4}}, {}, axis(1), 16},
    {"sum over [1, 2]", flops_sum, {{2, 3, 4}}, {}, axes({1, 2}), 22},
    {"sum over [2, 1]", flops_sum, {{2, 3, 4}}, {}, axes({2, 1}), 22},
    {"sum over [-1, -2]", flops_sum, {{2, 3, 4}}, {}, axes({-1, -2}), 22},
    {"sum over every axis", flops_sum, {{2, 3, 4}}, {}, axes({0, 1, 2}), 23},
    {"axis -1 alone", flops_sum, {{2, 3, 4}}, {}, axis(-1), 18},
    {"no axes", flops_sum, {{2, 3, 4}}, {}, axes({}), 0},
    {"an axis of size 1 adds 0", flops_sum, {{2, 1, 4}}, {}, axis(1), 0},
    {"an axis past the rank", flops_sum, {{2, 3, 4}}, {}, axis(3), 24},
    {"a repeated axis makes two steps", flops_sum, {{2, 3, 4}}, {}, axes({1, 1}), 22},
    {"mean", flops_mean, {{2, 3, 4}}, {}, axes({1, 2}), 22},
    {"max", flops_max, {{2, 3, 4}}, {}, axes({1, 2}), 22},
    {"min", flops_min, {{2, 3, 4}}, {}, axes({1, 2}), 22},

    // Pools: the output's elements times the window.
    {"maxpool NHWC", flops_maxpool, {{1, 16, 16, 16}}, {1, 8, 8, 16}, pool("NHWC", {1, 2, 2, 1}), 4096},
    {"avgpool NHWC", flops_avgpool, {{1, 16, 16, 16}}, {1, 8, 8, 16}, pool("NHWC", {1, 2, 2, 1}), 4096},
    {"avgpool NCHW", flops_avgpool, {{1, 16, 10, 10}}, {1, 16, 8, 8}, pool("NCHW", {1, 1, 3, 3}), 9216},
    {"a fifth output dimension is not read", flops_maxpool, {{}}, {1, 8, 8, 16, 5}, pool("NHWC", {1, 2, 2, 1}), 4096},

    // One-input ops: the first input's elements, twice for rsqrt and batch norm.
    {"rsqrt", flops_rsqrt, {{1, 4, 4, 8}}, {}, {}, 256},
    {"sqrt", flops_sqrt, {{1, 4, 4, 8}}, {}, {}, 128},
    {"square", flops_square, {{1, 4, 4, 8}}, {}, {}, 128},
    {"reciprocal", flops_reciprocal, {{1, 4, 4, 8}}, {}, {}, 128},
    {"log", flops_log, {{1, 4, 4, 8}}, {}, {}, 128},
    {"negative", flops_negative, {{1, 4, 4, 8}}, {}, {}, 128},
    {"batch norm: data input alone", flops_batch_normal, {{2, 3, 3, 16}, {16}, {16}}, {7}, {{"x", int64_t{1}}}, 576},
    {"log of a scalar", flops_log, {{}}, {}, {}, 1},
    {"rsqrt of a scalar", flops_rsqrt, {{}}, {}, {}, 2},

    // Softmax: 18 + 40 + 20 + 0 + 18 + 40 + 20 for [2, 10].
    {"softmax [2, 10]", flops_softmax, {{2, 10}}, {2, 10}, axis(1), 156},
    {"softmax [1, 1000]", flops_softmax, {{1, 1000}}, {1, 1000}, axis(1), 7998},
    {"softmax [2, 5, 10]", flops_softmax, {{2, 5, 10}}, {2, 5, 10}, axis(2), 780},
    {"softmax [10]", flops_softmax, {{10}}, {10}, axis(0), 78},
};

TEST(Flops, CountsPerOpKind) {
    for (const FlopsCase& c : kCases) EXPECT_EQ(c.count(c.input_shapes, c.out_shape, c.attrs), c.flops) << c.what;
}

TEST(Flops, WorkersTakeOneShape) {
    EXPECT_EQ(flops_reduce({2, 3, 4}, {}, axes({1, 2})), 22);
    EXPECT_EQ(flops_pool({}, {1, 8, 8, 16}, pool("NHWC", {1, 2, 2, 1})), 4096);
}

template <typename Exception>
void expect_failure(const std::function<void()>& call, const char* message, const char* what) {
    try {
        call();
        ADD_FAILURE() << what << ": no failure";
    } catch (const Exception& e) {
        if (message) {
            EXPECT_STREQ(e.what(), message) << what;
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": " << e.what();
    }
}

TEST(Flops, Refusals) {
    const std::vector<Shape> conv = {{1, 4, 4, 4}, {3, 3, 4, 8}};
    expect_failure<ValueError>([] { flops_add({{2, 3}, {4, 3}}, {}, {}); }, "[ERROR] broadcasting error", "shapes apart");
    expect_failure<ValueError>([] { flops_sub({{5}, {2}}, {}, {}); }, "[ERROR] broadcasting error", "vectors apart");
    expect_failure<ValueError>([] { flops_add({{0}, {7}}, {}, {}); }, "[ERROR] broadcasting error", "0 against 7");
    expect_failure<ValueError>([] { flops_biasadd({{1, 16, 8, 8}, {16}}, {}, {}); }, "[ERROR] broadcasting error",
                               "bias along another axis");
    expect_failure<std::out_of_range>([] { flops_add({{2, 3}}, {}, {}); }, nullptr, "one input shape");

    expect_failure<Bug>([&] { flops_conv2d(conv, {1, 2, 2, 8}, {}); }, "[BUG] FLOPs attribute data_format missing",
                        "no data_format");
    expect_failure<ValueError>([&] { flops_conv2d(conv, {1, 2, 2, 8}, layout("HWNC")); }, "[ERROR] Unsupported data format!",
                               "another layout");
    expect_failure<ValueError>([&] { flops_conv2d(conv, {1, 2, 2, 8}, layout("nhwc")); }, "[ERROR] Unsupported data format!",
                               "lower case");
    expect_failure<std::out_of_range>([&] { flops_conv2d(conv, {1, 2, 2}, layout("NHWC")); }, nullptr,
                                      "three-entry output");
    expect_failure<ValueError>([&] { flops_conv2d(conv, {1, 2, 2}, layout("HWNC")); }, "[ERROR] Unsupported data format!",
                               "the layout is checked before the output");
    expect_failure<std::out_of_range>([] { flops_conv2d({{1, 4, 4, 4}, {3, 3, 4}}, {1, 2, 2, 8}, layout("NHWC")); },
                                      nullptr, "three-entry filter");
    expect_failure<std::out_of_range>([] { flops_matmul({{4}, {3, 5}}, {}, {}); }, nullptr, "one-entry data shape");

    expect_failure<Bug>([] { flops_sum({{2, 3}}, {}, {}); }, "[BUG] FLOPs attribute axis missing", "no axis");
    expect_failure<Bug>([] { flops_maxpool({{}}, {1, 8, 8, 16}, {{"data_format", std::string("NHWC")}}); },
                        "[BUG] FLOPs attribute ksize missing", "no ksize");
    expect_failure<ValueError>([] { flops_maxpool({{}}, {1, 8, 8, 16}, pool("nhwc", {1, 2, 2, 1})); },
                               "[ERROR] Unsupported data format!", "pool layout");
    expect_failure<std::out_of_range>([] { flops_maxpool({{}}, {1, 8, 8}, pool("NHWC", {1, 2, 2, 1})); }, nullptr,
                                      "three-entry pool output");

    expect_failure<Error>([] { flops_softmax({{2, 10}}, {2, 10}, axis(-1)); }, "[ERROR] axis must be last dimension.",
                          "negative axis");
    expect_failure<Error>([] { flops_softmax({{2, 10}}, {2, 10}, axes({1})); }, "[ERROR] axis must be last dimension.",
                          "a list of axes");
    expect_failure<Bug>([] { flops_softmax({{2, 10}}, {2, 10}, {}); }, "[BUG] FLOPs attribute axis missing",
                        "softmax without axis");
    expect_failure<std::out_of_range>([] { flops_softmax({{}}, {}, axis(-1)); }, nullptr, "softmax of a scalar");
}

}  // namespace
}  // namespace velkor::v180::costcount
