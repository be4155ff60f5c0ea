// The walk over a convolution's tiles and the requests of one tile.
#include <gtest/gtest.h>

#include "support/element_bytes.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v122/depthtiler.h"

namespace velkor::v122::depthtiler {
namespace {

using v180::numkit::Format;

using v180::bitloom::expect_error;
using velkor::testing::S16;

TEST(DepthtilerUnits, ThreeBandsOfSamePadding) {
    const auto units = depthtiler_units({1, 8, 8, 16}, {3, 3, 16, 1}, {1, 8, 8, 16}, "HWCM", {1, 1, 1, 1},
                                        {1, 1, 1, 1}, {3, 8, 5, 10});
    // p_t, p_b, p_l, p_r, copy_in_h, copy_in_w, copy_out_h, copy_out_w, the four indices
    const std::vector<UnitAttrs> expected = {
        {1, 0, 1, 1, 4, 8, 3, 8, 0, 0, 0, 0},
        {0, 0, 1, 1, 5, 8, 3, 8, 2, 0, 3, 0},
        {0, 1, 1, 1, 3, 8, 2, 8, 5, 0, 6, 0},
    };
    EXPECT_EQ(units, expected);
}

TEST(DepthtilerUnits, BandsOfTilesWithoutPadding) {
    // Output 4x5 from a 6x7 input; tiles of 1x2 outputs: three columns of tiles per band, the
    // last one narrower, and windows clipped by nothing.
    const auto units = depthtiler_units({1, 6, 7, 2}, {3, 3, 2, 1}, {1, 4, 5, 2}, "HWCM", {1, 1, 1, 1},
                                        {0, 0, 0, 0}, {1, 2, 3, 4});
    ASSERT_EQ(units.size(), 12u);
    EXPECT_EQ(units[0], (UnitAttrs{0, 0, 0, 0, 3, 4, 1, 2, 0, 0, 0, 0}));
    EXPECT_EQ(units[1], (UnitAttrs{0, 0, 0, 0, 3, 4, 1, 2, 0, 2, 0, 2}));
    EXPECT_EQ(units[2], (UnitAttrs{0, 0, 0, 0, 3, 3, 1, 1, 0, 4, 0, 4}));
    EXPECT_EQ(units[11], (UnitAttrs{0, 0, 0, 0, 3, 3, 1, 1, 3, 4, 3, 4}));
}

TEST(DepthtilerUnits, ATileLargerThanTheOutputIsCutToIt) {
    const auto units = depthtiler_units({1, 4, 4, 8}, {3, 3, 8, 1}, {1, 4, 4, 8}, "HWCM", {1, 1, 1, 1},
                                        {1, 1, 1, 1}, {10, 10, 12, 12});
    EXPECT_EQ(units, (std::vector<UnitAttrs>{{1, 1, 1, 1, 4, 4, 4, 4, 0, 0, 0, 0}}));
    EXPECT_TRUE(depthtiler_units({1, 4, 4, 8}, {3, 3, 8, 1}, {1, 0, 4, 8}, "HWCM", {1, 1, 1, 1}, {1, 1, 1, 1},
                                 {1, 4, 3, 6})
                    .empty());
}

TEST(DepthtilerUnits, RefusedWalks) {
    expect_error<Error>(
        [] {
            depthtiler_units({1, 8, 8, 4}, {3, 3, 4, 1}, {1, 8, 8, 4}, "HWCM", {1, 1, 1, 1}, {1, 1, 1, 1},
                             {0, 0, 0, 0});
        },
        "[ERROR] dsconv tile of 0x0 outputs: no tile fits the cache");
    // Padding as tall as a one-row tile's window: the first band would copy no input row.
    expect_error<Error>(
        [] {
            depthtiler_units({1, 8, 8, 4}, {3, 3, 4, 1}, {1, 12, 8, 4}, "HWCM", {1, 1, 1, 1}, {3, 3, 1, 1},
                             {1, 8, 3, 10});
        },
        "[ERROR] dsconv padding of 3 rows before the input leaves the tile at output row 0 no input to copy");
    expect_error<Error>(
        [] {
            depthtiler_units({1, 8, 8, 4}, {3, 3, 4, 1}, {1, 8, 8, 4}, "NHWC", {1, 1, 1, 1}, {1, 1, 1, 1},
                             {1, 8, 3, 10});
        },
        "[ERROR] dsconv weight format: NHWC unsupport!");
}

// A convolution of 4 channels by a CMHW filter of 8, 3x3.
DsConvInfo example_info() {
    DsConvInfo info;
    info.cmd_op = v180::bitloom::CmdKind::DepthwiseConv2d;
    info.cmd_attrs = {{"stride_height", int64_t{1}}, {"pad_top", int64_t{9}}, {"data_shape", Shape{1, 4, 6, 10}}};
    info.in_addr_type = IoType::In;
    info.in_addr = 0x100;
    info.out_addr_type = IoType::Out;
    info.out_addr = 0x40;
    info.cache_addr = 0;
    return info;
}

TEST(UnitDsConvRequests, CmhwTileAwayFromTheCorner) {
    const DsConvInfo info = example_info();
    const UnitAttrs unit{0, 0, 0, 0, 4, 5, 2, 3, 1, 3, 2, 4};
    const TileRequests r =
        unit_ds_conv_requests({1, 6, 10, 4}, {8, 1, 3, 3}, {1, 6, 10, 8}, "CMHW", unit, 0x20, 0x120, info);

    const CmdAttrs copy_in{
        {"shape", Shape{4, 5, 4}},          {"data_stride_channel", int64_t{4}}, {"data_stride_width", int64_t{10}},
        {"out_stride_channel", int64_t{4}}, {"out_stride_width", int64_t{5}},    {"bits", int64_t{16}},
        {"data_addr", int64_t{0x30000100 + 52 * S16}}, {"out_addr", int64_t{0x90000020}},
    };
    const CmdAttrs copy_out{
        {"shape", Shape{2, 3, 8}},          {"data_stride_channel", int64_t{8}}, {"data_stride_width", int64_t{3}},
        {"out_stride_channel", int64_t{8}}, {"out_stride_width", int64_t{10}},   {"bits", int64_t{16}},
        {"data_addr", int64_t{0x90000120}}, {"out_addr", int64_t{0x10000040 + 192 * S16}},
    };
    EXPECT_EQ(r.copy_in.entries(), copy_in.entries());
    EXPECT_EQ(r.copy_out.entries(), copy_out.entries());
    // The convolution's own request with the tile's eight keys; the rest passes unchanged.
    const CmdAttrs ds{
        {"stride_height", int64_t{1}},   {"pad_top", int64_t{0}},         {"data_shape", Shape{1, 4, 5, 4}},
        {"out_shape", Shape{1, 2, 3, 8}}, {"data_addr", int64_t{0x90000020}}, {"out_addr", int64_t{0x90000120}},
        {"pad_bottom", int64_t{0}},       {"pad_left", int64_t{0}},       {"pad_right", int64_t{0}},
    };
    EXPECT_EQ(r.ds_conv.entries(), ds.entries());
    EXPECT_EQ(info.cmd_attrs.get_int("pad_top"), 9) << "the caller's request is left as it was";
}

TEST(UnitDsConvRequests, HwcmTakesItsChannelsFromTheFilter) {
    // The input's channel entry is never read for HWCM.
    const UnitAttrs unit{1, 0, 1, 0, 2, 2, 2, 2, 0, 0, 0, 0};
    const TileRequests r =
        unit_ds_conv_requests({1, 6, 10, 999}, {3, 3, 4, 2}, {1, 6, 10, 8}, "HWCM", unit, 0, 0x40, example_info());
    EXPECT_EQ(r.copy_in.get_ints("shape"), (Shape{2, 2, 4}));
    EXPECT_EQ(r.copy_out.get_ints("shape"), (Shape{2, 2, 8}));
    EXPECT_EQ(r.copy_in.get_int("data_addr"), 0x30000100) << "a corner tile starts at the tensor's first element";
    EXPECT_EQ(r.ds_conv.get_int("pad_top"), 1);
    EXPECT_EQ(r.ds_conv.get_int("pad_left"), 1);
}

TEST(UnitDsConvRequests, TileCopiesMove16BitElementsOnly) {
    DsConvInfo info = example_info();
    info.cmd_attrs.set("data_format", Format::Int8);
    info.cmd_attrs.set("data_scale", 0.5);
    const TileRequests r = unit_ds_conv_requests({1, 6, 10, 4}, {3, 3, 4, 2}, {1, 6, 10, 8}, "HWCM",
                                                 {0, 0, 0, 0, 3, 3, 1, 1, 0, 0, 0, 0}, 0, 0x40, info);
    expect_error<Error>([&] { tile_encoder_requests(r, info); },
                        "[ERROR] dsconv tiles copy 16-bit elements; the convolution's int8 data are not 16-bit");
}

}  // namespace
}  // namespace velkor::v122::depthtiler
