// The walk over a whole depthwise convolution: row bands of tiles, each tile's input window
// clipped to the input, with the clipped part becoming the tile's own padding.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v122/depthtiler.h"
#include "velkor/v122/depthtiler/filter.h"
#include "velkor/v180/numkit.h"

namespace velkor::v122::depthtiler {

namespace {

// One axis of a tile: its outputs, the inputs it copies and the padding added on either side.
struct AxisSpan {
    int64_t real_out = 0;
    int64_t copy_in = 0;
    int64_t copy_in_index = 0;
    int64_t pad_before = 0;
    int64_t pad_after = 0;
};

AxisSpan axis_span(int64_t out_index, int64_t out_unit, int64_t in_unit, int64_t total_out, int64_t total_in,
                   int64_t stride, int64_t filter, int64_t pad_before, const char* axis) {
    AxisSpan s;
    int64_t real_in = in_unit;
    s.real_out = out_unit;
    if (out_index + out_unit >= total_out) {
        s.real_out = total_out - out_index;
        real_in = s.real_out * stride + filter - stride;
    }
    s.copy_in = real_in;
    s.copy_in_index = out_index * stride - pad_before;
    if (s.copy_in_index < 0) {
        s.pad_before = -s.copy_in_index;
        s.copy_in = real_in - s.pad_before;
        s.copy_in_index = 0;
    }
    if (s.copy_in_index + s.copy_in > total_in) {
        s.pad_after = s.copy_in - (total_in - s.copy_in_index);
        s.copy_in -= s.pad_after;
    }
    if (s.copy_in < 1)
        error("dsconv padding of {} {}s before the input leaves the tile at output {} {} no "
              "input to copy",
              pad_before, axis, axis, out_index);
    return s;
}

}  // namespace

std::vector<UnitAttrs> depthtiler_units(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape,
                                        const std::string& w_format, const std::vector<int64_t>& strides,
                                        const std::vector<int64_t>& padding, const UnitIoHw& unit_io_hw) {
    const UnitIoHw& t = unit_io_hw;
    if (t.out_h < 1 || t.out_w < 1)
        error("dsconv tile of {}x{} outputs: no tile fits the cache", t.out_h, t.out_w);
    const int64_t total_in_h = in_shape.at(1), total_in_w = in_shape.at(2);
    const int64_t total_out_h = out_shape.at(1), total_out_w = out_shape.at(2);
    const DsFilter f = ds_filter(in_shape, w_shape, w_format);
    const int64_t s_h = strides.at(1), s_w = strides.at(2);
    const int64_t p_t = padding.at(0), p_l = padding.at(2);
    padding.at(3);  // all four sides are given, though only top and left place the windows

    std::vector<UnitAttrs> units;
    for (int64_t out_h_index = 0; out_h_index < total_out_h; out_h_index += t.out_h) {
        const AxisSpan rows = axis_span(out_h_index, t.out_h, t.in_h, total_out_h, total_in_h, s_h, f.f_h, p_t, "row");
        for (int64_t out_w_index = 0; out_w_index < total_out_w; out_w_index += t.out_w) {
            const AxisSpan cols =
                axis_span(out_w_index, t.out_w, t.in_w, total_out_w, total_in_w, s_w, f.f_w, p_l, "column");
            units.push_back({rows.pad_before, rows.pad_after, cols.pad_before, cols.pad_after, rows.copy_in,
                             cols.copy_in, rows.real_out, cols.real_out, rows.copy_in_index, cols.copy_in_index,
                             out_h_index, out_w_index});
        }
    }
    return units;
}

CmdResult depthtiler_cmd(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape,
                         const std::string& w_format, const std::vector<int64_t>& strides,
                         const std::vector<int64_t>& padding, const UnitIoHw& unit_io_hw,
                         const DsConvInfo& ds_conv_info, const EncoderContext& ctx) {
    const std::vector<UnitAttrs> units =
        depthtiler_units(in_shape, w_shape, out_shape, w_format, strides, padding, unit_io_hw);
    const DsFilter f = ds_filter(in_shape, w_shape, w_format);
    // Every tile reuses the buffers of a full tile: its input window, then its output block.
    const int64_t cache_in_addr = ds_conv_info.cache_addr;
    const int64_t cache_out_addr =
        cache_in_addr + v180::numkit::align_4B(unit_io_hw.in_h * unit_io_hw.in_w * f.channel * v180::numkit::S16_SIZE);

    CmdResult cmd;
    int64_t cmd_addr = ds_conv_info.cmd_attrs.get_int("cmd_addr");
    for (const UnitAttrs& unit : units) {
        const CmdResult tile = unit_ds_conv(in_shape, w_shape, out_shape, w_format, unit, cache_in_addr, cache_out_addr,
                                            ds_conv_info, cmd_addr, ctx);
        cmd.names.insert(cmd.names.end(), tile.names.begin(), tile.names.end());
        cmd.words.insert(cmd.words.end(), tile.words.begin(), tile.words.end());
        cmd_addr += static_cast<int64_t>(tile.words.size()) * v180::numkit::UINT_SIZE;
    }
    return cmd;
}

}  // namespace velkor::v122::depthtiler
