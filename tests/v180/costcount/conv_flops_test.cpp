// FLOPs of convolutions: the output shape read by the data layout, channel counts from the filter.
#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v180/costcount.h"

namespace velkor::v180::costcount {
namespace {

FlopsAttrs layout(const char* data_format) {
    return {{"data_format", std::string(data_format)}, {"weight_format", std::string("HWIO")}};
}

TEST(ConvFlops, CountsByLayout) {
    const std::vector<Shape> conv = {{1, 4, 4, 4}, {3, 3, 4, 8}};
    EXPECT_EQ(flops_conv2d(conv, {1, 2, 2, 8}, layout("NHWC")), 2304);
    EXPECT_EQ(flops_conv2d_biasadd(conv, {1, 2, 2, 8}, layout("NHWC")), 2336);
    EXPECT_EQ(flops_conv2d(conv, {1, 8, 2, 2}, layout("NCHW")), 2304);
    EXPECT_EQ(flops_conv2d(conv, {1, 2, 2, 99}, layout("NHWC")), 2304) << "the output's channels are not read";
    const std::vector<Shape> ds = {{1, 6, 6, 8}, {3, 3, 8, 2}};
    EXPECT_EQ(flops_ds_conv2d(ds, {1, 4, 4, 16}, layout("NHWC")), 4608);
    EXPECT_EQ(flops_ds_conv2d_biasadd(ds, {1, 4, 4, 16}, layout("NHWC")), 4864);
}

TEST(ConvFlops, Refusals) {
    const std::vector<Shape> conv = {{1, 4, 4, 4}, {3, 3, 4, 8}};
    EXPECT_THROW(flops_conv2d(conv, {1, 2, 2, 8}, {}), Bug);
    EXPECT_THROW(flops_conv2d(conv, {1, 2, 2, 8}, layout("HWNC")), ValueError);
    EXPECT_THROW(flops_conv2d(conv, {1, 2, 2}, layout("NHWC")), std::out_of_range);
    EXPECT_THROW(flops_conv2d(conv, {1, 2, 2}, layout("HWNC")), ValueError) << "the layout is checked first";
    EXPECT_THROW(flops_conv2d({{1, 4, 4, 4}}, {1, 2, 2, 8}, layout("NHWC")), std::out_of_range);
}

}  // namespace
}  // namespace velkor::v180::costcount
