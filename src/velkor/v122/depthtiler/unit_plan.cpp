// The tile size of a cache-blocked depthwise convolution, found in closed form.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/error.h"
#include "velkor/v122/depthtiler.h"
#include "velkor/v122/depthtiler/filter.h"
#include "velkor/v180/numkit.h"

namespace velkor::v122::depthtiler {

using v180::numkit::align_4B;
using v180::numkit::S16_SIZE;

DsFilter ds_filter(const Shape& in_shape, const Shape& w_shape, const std::string& w_format) {
    DsFilter f;
    if (w_format == "HWCM") {
        f = {w_shape.at(0), w_shape.at(1), w_shape.at(2), w_shape.at(3)};
    } else if (w_format == "CMHW") {
        f = {w_shape.at(2), w_shape.at(3), in_shape.at(3), 0};
        if (f.channel > 0) f.multi = w_shape.at(0) / f.channel;
    } else {
        error("dsconv weight format: {} unsupport!", w_format);
    }
    // Every size below is divided by these.
    if (f.f_h < 1 || f.f_w < 1 || f.channel < 1 || f.multi < 1)
        error("dsconv filter {} ({}) needs at least one row, column, channel and multiplier",
              shape_text(w_shape), w_format);
    return f;
}

TilePlan dsconv_get_unit_in_out_hw(const Shape& in_shape, const Shape& w_shape, const Shape& out_shape,
                                   const std::string& w_format, const std::vector<int64_t>& strides, int64_t cache_size) {
    const int64_t total_out_h = out_shape.at(1), total_out_w = out_shape.at(2);
    const DsFilter f = ds_filter(in_shape, w_shape, w_format);
    const int64_t s_h = strides.at(1), s_w = strides.at(2);
    if (s_h < 1 || s_w < 1)
        error("dsconv strides [{}] must be at least 1", fmt::join(strides, ", "));
    if (total_out_h < 1 || total_out_w < 1)
        error("dsconv output {} has no pixel to tile", shape_text(out_shape));

    // Bytes of a tile reading `in_hw` input positions and writing `out_hw` output pixels.
    const auto buffers = [&](int64_t in_hw, int64_t out_hw) {
        return align_4B(in_hw * f.channel * S16_SIZE) + align_4B(out_hw * f.multi * f.channel * S16_SIZE);
    };
    if (buffers(f.f_h * f.f_w, 1) > cache_size) return {};

    const int64_t cache_hw_size = cache_size / S16_SIZE / f.channel;
    int64_t out_h = 1, out_w = total_out_w;
    const int64_t full_in_w = total_out_w * s_w + f.f_w - s_w;
    // The closed forms below leave out the 4-byte rounding; the plan is checked against it after.
    if (buffers(f.f_h * full_in_w, total_out_w) < cache_size) {
        out_h = (cache_hw_size - (f.f_h - s_h) * full_in_w) / (s_h * full_in_w + total_out_w * f.multi);
        out_h = std::min(out_h, total_out_h);
    } else {
        out_w = (cache_hw_size - f.f_h * (f.f_w - s_w)) / (f.f_h * s_w + f.multi);
        out_w = std::min(out_w, total_out_w);
    }
    const int64_t in_h = out_h * s_h + f.f_h - s_h;
    const int64_t in_w = out_w * s_w + f.f_w - s_w;
    const int64_t data_cache_size = buffers(in_h * in_w, out_h * out_w);
    if (data_cache_size > cache_size)
        error("dsconv tile of {}x{} outputs takes {} cache bytes once its buffers are aligned "
              "to 4 bytes, more than the cache's {}",
              out_h, out_w, data_cache_size, cache_size);
    return {data_cache_size, {out_h, out_w, in_h, in_w}};
}

}  // namespace velkor::v122::depthtiler
