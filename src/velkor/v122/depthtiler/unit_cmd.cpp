// The commands of one tile: copy the input block into the cache, convolve it there, copy the
// output block back; and how those requests reach the copy and depthwise encoders.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v122/depthtiler.h"
#include "velkor/v122/depthtiler/filter.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/numkit.h"

namespace velkor::v122::depthtiler {

using v150::memplan::AddrRegion;
using v150::memplan::get_addr_type;
using v150::memplan::get_relative_addr;
using v180::numkit::Format;
using v180::numkit::S16_SIZE;

namespace {

CmdAttrs copy_request(const Shape& shape, int64_t data_stride_channel, int64_t data_stride_width,
                      int64_t out_stride_channel, int64_t out_stride_width, int64_t data_addr, int64_t out_addr) {
    return {
        {"shape", shape},
        {"data_stride_channel", data_stride_channel},
        {"data_stride_width", data_stride_width},
        {"out_stride_channel", out_stride_channel},
        {"out_stride_width", out_stride_width},
        {"bits", int64_t{16}},
        {"data_addr", data_addr},
        {"out_addr", out_addr},
    };
}

// NHWC [1, h, w, c] as the depthwise encoder reads it, channel-major [1, c, h, w].
Shape channel_major(const Shape& nhwc) { return {nhwc.at(0), nhwc.at(3), nhwc.at(1), nhwc.at(2)}; }

// One copy request per channel between the tensor's rows and the channel-major cache buffer.
// `cache_is_destination` tells which side of `copy` is the cache.
void append_channel_copies(std::vector<EncoderRequest>& out, const CmdAttrs& copy, bool cache_is_destination,
                           Format format, double scale) {
    const int64_t bits = copy.get_int("bits");
    if (bits != S16_SIZE * 8 || v180::numkit::get_format_size(format) != S16_SIZE)
        error("dsconv tiles copy 16-bit elements; the convolution's {} data are not 16-bit", format);
    const Shape& shape = copy.get_ints("shape");
    const int64_t rows = shape.at(0), columns = shape.at(1), channels = shape.at(2);
    const int64_t data_addr = copy.get_int("data_addr"), out_addr = copy.get_int("out_addr");
    for (int64_t k = 0; k < channels; ++k) {
        // Tensor side: the element's place in its pixel; cache side: its channel's plane.
        const int64_t tensor_offset = k * S16_SIZE, plane_offset = k * rows * columns * S16_SIZE;
        CmdAttrs request{
            {"data_addr", data_addr + (cache_is_destination ? tensor_offset : plane_offset)},
            {"out_addr", out_addr + (cache_is_destination ? plane_offset : tensor_offset)},
            {"out_format", format},
            {"data_format", format},
            // The same tensor on both sides: the scales of an identity copy.
            {"out_scale", v180::numkit::op_unit_scale(format, scale, v180::numkit::UnitSide::Out)},
            {"data_scale", v180::numkit::op_unit_scale(format, scale, v180::numkit::UnitSide::In)},
            {"shape", Shape{rows, columns, 1}},
        };
        if (cache_is_destination) {
            request.set("data_channel_bias_width", copy.get_int("data_stride_channel"));
            request.set("data_width_bias_width", copy.get_int("data_stride_width"));
            request.set("out_channel_bias_width", int64_t{1});
            request.set("out_width_bias_width", columns);
        } else {
            request.set("data_channel_bias_width", int64_t{1});
            request.set("data_width_bias_width", columns);
            request.set("out_channel_bias_width", copy.get_int("out_stride_channel"));
            request.set("out_width_bias_width", copy.get_int("out_stride_width"));
        }
        out.push_back({CmdKind::Copy, std::move(request)});
    }
}

}  // namespace

TileRequests unit_ds_conv_requests(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape,
                                   const std::string& w_format, const UnitAttrs& unit_attrs, int64_t cache_in_addr,
                                   int64_t cache_out_addr, const DsConvInfo& ds_conv_info) {
    const UnitAttrs& u = unit_attrs;
    const DsFilter f = ds_filter(in_shape, w_shape, w_format);
    const int64_t total_in_w = in_shape.at(2), total_out_w = out_shape.at(2);
    const int64_t out_channel = f.channel * f.multi;
    const int64_t in_offset = (u.copy_in_h_index * total_in_w * f.channel + u.copy_in_w_index * f.channel) * S16_SIZE;
    const int64_t out_offset =
        (u.copy_out_h_index * total_out_w * out_channel + u.copy_out_w_index * out_channel) * S16_SIZE;
    const int64_t cache_in = get_relative_addr(AddrRegion::Cache, cache_in_addr);
    const int64_t cache_out = get_relative_addr(AddrRegion::Cache, cache_out_addr);

    TileRequests requests;
    requests.copy_in = copy_request({u.copy_in_h, u.copy_in_w, f.channel}, f.channel, total_in_w, f.channel, u.copy_in_w,
                                    get_relative_addr(get_addr_type(ds_conv_info.in_addr_type), ds_conv_info.in_addr + in_offset),
                                    cache_in);
    requests.ds_conv = ds_conv_info.cmd_attrs;
    requests.ds_conv.set("data_shape", Shape{1, u.copy_in_h, u.copy_in_w, f.channel});
    requests.ds_conv.set("out_shape", Shape{1, u.copy_out_h, u.copy_out_w, out_channel});
    requests.ds_conv.set("data_addr", cache_in);
    requests.ds_conv.set("out_addr", cache_out);
    requests.ds_conv.set("pad_top", u.unit_p_t);
    requests.ds_conv.set("pad_bottom", u.unit_p_b);
    requests.ds_conv.set("pad_left", u.unit_p_l);
    requests.ds_conv.set("pad_right", u.unit_p_r);
    requests.copy_out =
        copy_request({u.copy_out_h, u.copy_out_w, out_channel}, out_channel, u.copy_out_w, out_channel, total_out_w,
                     cache_out,
                     get_relative_addr(get_addr_type(ds_conv_info.out_addr_type), ds_conv_info.out_addr + out_offset));
    return requests;
}

std::vector<EncoderRequest> tile_encoder_requests(const TileRequests& requests, const DsConvInfo& ds_conv_info) {
    const CmdAttrs& conv = ds_conv_info.cmd_attrs;
    std::vector<EncoderRequest> out;
    append_channel_copies(out, requests.copy_in, true, conv.get_format("data_format"), conv.get_double("data_scale"));

    CmdAttrs ds = requests.ds_conv;
    ds.set("data_shape", channel_major(ds.get_ints("data_shape")));
    ds.set("out_shape", channel_major(ds.get_ints("out_shape")));
    for (const char* side : {"top", "bottom", "left", "right"})
        ds.set(fmt::format("padding_{}", side), ds.get_int(fmt::format("pad_{}", side)));
    out.push_back({ds_conv_info.cmd_op, std::move(ds)});

    append_channel_copies(out, requests.copy_out, false, conv.get_format("out_format"), conv.get_double("out_scale"));
    return out;
}

CmdResult unit_ds_conv(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape, const std::string& w_format,
                       const UnitAttrs& unit_attrs, int64_t cache_in_addr, int64_t cache_out_addr,
                       const DsConvInfo& ds_conv_info, int64_t cmd_addr, const EncoderContext& ctx) {
    const TileRequests requests = unit_ds_conv_requests(in_shape, w_shape, out_shape, w_format, unit_attrs,
                                                        cache_in_addr, cache_out_addr, ds_conv_info);
    CmdResult result;
    for (EncoderRequest& request : tile_encoder_requests(requests, ds_conv_info)) {
        request.attrs.set("cmd_addr", cmd_addr);
        const CmdResult part = v180::bitloom::gen_op_cmd(request.kind, request.attrs, ctx);
        result.names.insert(result.names.end(), part.names.begin(), part.names.end());
        result.words.insert(result.words.end(), part.words.begin(), part.words.end());
        cmd_addr += static_cast<int64_t>(part.words.size()) * v180::numkit::UINT_SIZE;
    }
    return result;
}

}  // namespace velkor::v122::depthtiler
