// Cache-blocked depthwise convolution: the output is cut into tiles whose input window and
// output block fit the NPU's data cache together; each tile's input is copied into the cache,
// convolved there and its output copied back.
//
//   plan = dsconv_get_unit_in_out_hw(...);      // tile size and the cache bytes it takes
//   cmds = depthtiler_cmd(..., plan.unit_io_hw, info);  // every tile's commands, in order
//
// Elements are 16-bit throughout; shapes are NHWC with one batch. The filter is read by its
// layout: "HWCM" [rows, columns, channels, multiplier] or "CMHW" [channels x multiplier, -,
// rows, columns] (its channels then come from the input shape).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v122::depthtiler {

using v150::memplan::IoType;
using v180::bitloom::CmdAttrs;
using v180::bitloom::CmdKind;
using v180::bitloom::CmdResult;
using v180::bitloom::EncoderContext;

// One full tile: its output rows and columns, and the rows and columns of the padded input they
// read. The last tile of a band or of a row may be smaller.
struct UnitIoHw {
    int64_t out_h = 0;
    int64_t out_w = 0;
    int64_t in_h = 0;
    int64_t in_w = 0;
    bool operator==(const UnitIoHw&) const = default;
};

struct TilePlan {
    int64_t data_cache_size = 0;  // bytes: the input buffer, then the output buffer, each 4-byte aligned
    UnitIoHw unit_io_hw;
    bool operator==(const TilePlan&) const = default;
};

// The largest tile that fits `cache_size` bytes: full-width bands of rows when one full-width
// row fits, else one row of as many columns as fit. All zeros when not even one output pixel
// fits. A plan whose aligned buffers come out larger than the cache is refused ("[ERROR] ").
TilePlan dsconv_get_unit_in_out_hw(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape,
                                   const std::string& w_format, const std::vector<int64_t>& strides, int64_t cache_size);

// One tile, in rows and columns (input ones of the unpadded input): the padding its own
// convolution adds on each side, the blocks it copies, and where they start.
struct UnitAttrs {
    int64_t unit_p_t = 0;
    int64_t unit_p_b = 0;
    int64_t unit_p_l = 0;
    int64_t unit_p_r = 0;
    int64_t copy_in_h = 0;
    int64_t copy_in_w = 0;
    int64_t copy_out_h = 0;
    int64_t copy_out_w = 0;
    int64_t copy_in_h_index = 0;
    int64_t copy_in_w_index = 0;
    int64_t copy_out_h_index = 0;
    int64_t copy_out_w_index = 0;
    bool operator==(const UnitAttrs&) const = default;
};

// The whole convolution as its tiles see it.
struct DsConvInfo {
    CmdKind cmd_op = CmdKind::DepthwiseConv2d;  // command kind of the depthwise encoder
    CmdAttrs cmd_attrs;  // the convolution's request: filter, strides, bias, formats, scales, "cmd_addr"
    IoType in_addr_type = IoType::Data;   // I/O type of the input tensor
    int64_t in_addr = 0;                  // offset of the input tensor in its region
    IoType out_addr_type = IoType::Data;  // I/O type of the output tensor
    int64_t out_addr = 0;                 // offset of the output tensor in its region
    int64_t cache_addr = 0;               // offset in "CACHE" where the tile buffers start
};

// A tile's three requests in the tiler's own terms. A copy moves element (r, c, k) of "shape"
// from "data_addr" + ((r * "data_stride_width" + c) * "data_stride_channel" + k) elements to
// "out_addr" + ((r * "out_stride_width" + c) * "out_stride_channel" + k) elements. The depthwise
// request is the convolution's own with the tile's NHWC "data_shape" and "out_shape", its two
// cache buffers and its "pad_top", "pad_bottom", "pad_left", "pad_right".
struct TileRequests {
    CmdAttrs copy_in;
    CmdAttrs ds_conv;
    CmdAttrs copy_out;
};

TileRequests unit_ds_conv_requests(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape,
                                   const std::string& w_format, const UnitAttrs& unit_attrs, int64_t cache_in_addr,
                                   int64_t cache_out_addr, const DsConvInfo& ds_conv_info);

// One request as an encoder takes it: its command kind and every key the encoder reads but
// "cmd_addr", which is known only once the commands before it are encoded.
struct EncoderRequest {
    CmdKind kind;
    CmdAttrs attrs;
};

// The tile's requests as the copy and depthwise encoders read them. The depthwise command works
// on channel-major buffers, so each copy runs one request per channel, gathering into or
// scattering from the cache buffer channel by channel; the copies take the input's or the
// output's format and scale from the convolution's request, which must be 16-bit.
std::vector<EncoderRequest> tile_encoder_requests(const TileRequests& requests, const DsConvInfo& ds_conv_info);

// The tile's commands (copy in, depthwise, copy out), full form, stored one after another from
// `cmd_addr`: each one's next-command address is the command behind it.
CmdResult unit_ds_conv(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape, const std::string& w_format,
                       const UnitAttrs& unit_attrs, int64_t cache_in_addr, int64_t cache_out_addr,
                       const DsConvInfo& ds_conv_info, int64_t cmd_addr, const EncoderContext& ctx);

// The tiles of a whole convolution, bands top to bottom and the tiles of a band left to right.
// `padding` is [top, bottom, left, right]; a tile's padding below and right is its window's
// overhang past the input. A zero tile, and padding that leaves a tile no input, are refused
// ("[ERROR] ").
std::vector<UnitAttrs> depthtiler_units(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape,
                                        const std::string& w_format, const std::vector<int64_t>& strides,
                                        const std::vector<int64_t>& padding, const UnitIoHw& unit_io_hw);

// Every tile's commands, as `unit_ds_conv` gives them, stored one after another from the
// request's "cmd_addr"; every tile uses the same two buffers from "cache_addr".
CmdResult depthtiler_cmd(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape,
                         const std::string& w_format, const std::vector<int64_t>& strides,
                         const std::vector<int64_t>& padding, const UnitIoHw& unit_io_hw,
                         const DsConvInfo& ds_conv_info, const EncoderContext& ctx);

}  // namespace velkor::v122::depthtiler
