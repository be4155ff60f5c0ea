// The tile size of a cache-blocked depthwise convolution.
#include <gtest/gtest.h>

#include "support/element_bytes.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v122/depthtiler.h"

namespace velkor::v122::depthtiler {
namespace {

using v180::bitloom::expect_error;
using velkor::testing::S16;

TEST(DsconvUnitPlan, TileTable) {
    const struct {
        const char* what;
        Shape in_shape, w_shape, out_shape;
        const char* w_format;
        std::vector<int64_t> strides;
        int64_t cache_size;
        TilePlan plan;
    } cases[] = {
        {"full-width bands", {1, 58, 58, 32}, {3, 3, 32, 1}, {1, 56, 56, 32}, "HWCM", {1, 1, 1, 1}, 32768 * S16,
         {(9 * 58 * 32 + 7 * 56 * 32) * S16, {7, 56, 9, 58}}},
        {"one row of columns", {1, 113, 113, 32}, {3, 3, 32, 1}, {1, 56, 56, 32}, "HWCM", {1, 2, 2, 1}, 8192 * S16,
         {(3 * 73 * 32 + 36 * 32) * S16, {1, 36, 3, 73}}},
        {"one pixel fits exactly", {1, 10, 10, 64}, {3, 3, 64, 1}, {1, 8, 8, 64}, "HWCM", {1, 1, 1, 1}, 640 * S16,
         {640 * S16, {1, 1, 3, 3}}},
        {"one byte short of one pixel", {1, 10, 10, 64}, {3, 3, 64, 1}, {1, 8, 8, 64}, "HWCM", {1, 1, 1, 1},
         640 * S16 - 1, {0, {0, 0, 0, 0}}},
        // A full-width row that fills the cache exactly is planned as a one-row tile.
        {"full-width row fills the cache", {1, 6, 8, 4}, {3, 3, 4, 1}, {1, 4, 6, 4}, "HWCM", {1, 1, 1, 1}, 240,
         {240, {1, 6, 3, 8}}},
        {"whole output in one tile", {1, 6, 6, 8}, {3, 3, 8, 1}, {1, 4, 4, 8}, "HWCM", {1, 1, 1, 1}, 1 << 20,
         {(6 * 6 * 8 + 4 * 4 * 8) * S16, {4, 4, 6, 6}}},
        {"multiplier 2", {1, 8, 12, 4}, {3, 3, 4, 2}, {1, 6, 10, 8}, "HWCM", {1, 1, 1, 1}, 1000,
         {960, {3, 10, 5, 12}}},
        // CMHW: channels from the input; a filter count of 10 over 4 channels is multiplier 2.
        {"CMHW", {1, 8, 12, 4}, {10, 99, 3, 3}, {1, 6, 10, 8}, "CMHW", {1, 1, 1, 1}, 1000, {960, {3, 10, 5, 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dsconv_get_unit_in_out_hw(c.in_shape, c.w_shape, c.out_shape, c.w_format, c.strides, c.cache_size),
                  c.plan);
    }
}

TEST(DsconvUnitPlan, RefusedPlans) {
    // The closed forms count elements; with 16-bit elements the two aligned buffers of this
    // 3x9 tile take 56 + 56 bytes of a 110-byte cache.
    expect_error<Error>(
        [] { dsconv_get_unit_in_out_hw({1, 7, 9, 1}, {1, 1, 1, 1}, {1, 7, 9, 1}, "HWCM", {1, 1, 1, 1}, 110); },
        "[ERROR] dsconv tile of 3x9 outputs takes 112 cache bytes once its buffers are aligned to 4 bytes, more than "
        "the cache's 110");
    expect_error<Error>(
        [] { dsconv_get_unit_in_out_hw({1, 8, 8, 4}, {3, 3, 4, 1}, {1, 6, 6, 4}, "HWIO", {1, 1, 1, 1}, 4096); },
        "[ERROR] dsconv weight format: HWIO unsupport!");
    expect_error<Error>(
        [] { dsconv_get_unit_in_out_hw({1, 8, 8, 4}, {3, 3, 4, 1}, {1, 6, 6, 4}, "HWCM", {1, 0, 1, 1}, 4096); },
        "[ERROR] dsconv strides [1, 0, 1, 1] must be at least 1");
    // Fewer filters than input channels leave no multiplier to divide by.
    expect_error<Error>(
        [] { dsconv_get_unit_in_out_hw({1, 8, 8, 4}, {3, 1, 3, 3}, {1, 6, 6, 4}, "CMHW", {1, 1, 1, 1}, 4096); },
        "[ERROR] dsconv filter [3, 1, 3, 3] (CMHW) needs at least one row, column, channel and multiplier");
    expect_error<Error>(
        [] { dsconv_get_unit_in_out_hw({1, 8, 8, 4}, {3, 3, 4, 1}, {1, 0, 6, 4}, "HWCM", {1, 1, 1, 1}, 4096); },
        "[ERROR] dsconv output [1, 0, 6, 4] has no pixel to tile");
}

}  // namespace
}  // namespace velkor::v122::depthtiler
