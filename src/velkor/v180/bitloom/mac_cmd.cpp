#include "velkor/v180/bitloom/mac_cmd.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"

namespace velkor::v180::bitloom {

int64_t mac_format_code(Format format, std::string_view what) {
    const int64_t code = numkit::format_row(format).mac_code;
    if (code < 0) bug("{} {} not supported", what, format);
    return code;
}

bool has_bias(const CmdAttrs& attrs) {
    return attrs.contains("bias_value") && !attrs.get_doubles("bias_value").empty();
}

const std::vector<int64_t>& shape_attr(const CmdAttrs& attrs, const std::string& key, size_t min_len) {
    const std::vector<int64_t>& shape = attrs.get_ints(key);
    if (shape.size() < min_len)
        bug("command attribute {} [{}] has {} entries, {} needed", key,
            fmt::join(shape, ", "), shape.size(), min_len);
    return shape;
}

void check_filter_values(size_t count, const std::vector<int64_t>& shape) {
    int64_t needed = 1;
    for (int64_t dim : shape) {
        if (dim < 1) bug("weight_shape [{}] has an empty dimension", fmt::join(shape, ", "));
        needed *= dim;
    }
    if (static_cast<int64_t>(count) != needed)
        bug("weight_value holds {} values, weight_shape [{}] needs {}", count, fmt::join(shape, ", "), needed);
}

numkit::ScaleParams mac_scale_params(const CmdAttrs& attrs, bool use_bias) {
    const Format data_format = attrs.get_format("data_format");
    const Format weight_format = attrs.get_format("weight_format");
    const Format out_format = attrs.get_format("out_format");
    double weight_scale = attrs.get_double("weight_scale");
    int quant = 8;
    if (data_format == Format::Int16 || out_format == Format::Int16) {
        quant = 16;
        if (weight_format == Format::Int8) weight_scale /= 256;
    }
    const double bias_scale = use_bias ? attrs.get_double("bias_scale") : 0.0;
    return numkit::calculate_scale_params(attrs.get_double("data_scale"), weight_scale, bias_scale,
                                          attrs.get_double("out_scale"), quant, data_format, weight_format,
                                          out_format, use_bias);
}

WeightCoding weight_coding(const CmdAttrs& attrs, const std::string& scale_key, const std::string& format_key) {
    using Rule = WeightCoding::Rule;
    using Width = WeightCoding::Width;
    if (!attrs.contains(scale_key)) return {Rule::Half, Width::Half};
    const double scale = attrs.get_double(scale_key);
    if (scale == 0) return {Rule::AsIs, Width::Int64};
    const Format format = attrs.get_format(format_key);
    if (format == Format::Fp16) return {Rule::Half, Width::Half};
    if (!numkit::is_integer(format)) bug("convert_from_float32: format {} not supported", format);
    const int bits = numkit::format_row(format).bits;
    return {Rule::Quant, bits <= 8 ? Width::Int8 : bits <= 16 ? Width::Int16 : Width::Int64, numkit::Quantizer(scale, bits)};
}

int64_t as_is_code(double v, const std::string& scale_key) {
    // The values are codes already; a value no integer holds is refused, never wrapped.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
        error("weight value {} is not an integer code ({} is 0)", v, scale_key);
    return static_cast<int64_t>(std::trunc(v));
}

std::vector<int64_t> convert_weight_values(std::span<const double> values, const CmdAttrs& attrs,
                                           const std::string& scale_key, const std::string& format_key,
                                           const EncoderContext& ctx) {
    const WeightCoding coding = weight_coding(attrs, scale_key, format_key);
    std::vector<int64_t> codes;
    if (coding.rule == WeightCoding::Rule::Half) {
        const std::vector<uint16_t> patterns = ctx.float32_to_float16(values);
        return std::vector<int64_t>(patterns.begin(), patterns.end());
    }
    codes.reserve(values.size());
    for (double v : values) codes.push_back(coding.rule == WeightCoding::Rule::AsIs ? as_is_code(v, scale_key) : coding.quant(v));
    return codes;
}

MacTiling mac_tiling(int64_t rows, int64_t cols, int64_t row_unit, int64_t col_unit) {
    MacTiling t;
    t.row_loop_num = CmdAssist::ceil_div(rows, row_unit);
    t.col_loop_num = CmdAssist::ceil_div(cols, col_unit);
    t.last_row = rows - (t.row_loop_num - 1) * row_unit;
    t.last_col = cols - (t.col_loop_num - 1) * col_unit;
    return t;
}

Error tiles_overflow(const Error& overflow, int64_t count, std::string_view noun, const TileUnit& unit,
                     const EncoderContext& ctx, int64_t field_max) {
    return Error(fmt::format("{}: {} {}s are {} tiles of {} {} {}{}, past the {} the field counts; set {} to {} or more, "
                             "as the hardware has it{}",
                             overflow.what(), count, noun, CmdAssist::ceil_div(count, unit.size), unit.key, unit.size, noun,
                             unit.size == 1 ? "" : "s", field_max, unit.key, CmdAssist::ceil_div(count, field_max),
                             given_at(ctx.config, unit.key)));
}

TileUnit conv2d_col_tile(const CmdAttrs& attrs, const EncoderContext& ctx) {
    const Format data_format = attrs.get_format("data_format");
    const Format weight_format = attrs.get_format("weight_format");
    const Format out_format = attrs.get_format("out_format");
    if (data_format == Format::Int16 || weight_format == Format::Int16 || out_format == Format::Int16)
        return ctx.col_tile_16bit();
    if (weight_format == Format::Int8) return ctx.col_tile_8bit();
    bug("conv2d has no column unit for data_format {}, weight_format {}, out_format {}",
        data_format, weight_format, out_format);
}

WeightImage mac_weight_image(int64_t height, int64_t width, int64_t in_channel, int64_t out_channel, int64_t col_unit,
                             const CmdAttrs& attrs, const EncoderContext& ctx) {
    const size_t count = attrs.get_values("weight_value").size();
    check_filter_values(count, {height, width, in_channel, out_channel});
    const bool use_bias = has_bias(attrs);
    const std::span<const double> bias = use_bias ? std::span<const double>(attrs.get_doubles("bias_value")) : std::span<const double>();

    const int64_t row_unit = ctx.ROW_UNIT();
    const MacTiling tiling = mac_tiling(in_channel, out_channel, row_unit, col_unit);
    // Every weight and each bias value the columns reach has a place in the image.
    const size_t bias_used = std::min(bias.size(), static_cast<size_t>(tiling.col_loop_num * col_unit));
    return write_weight_image(attrs, bias.first(bias_used), count + bias_used, ctx, [&](auto& put) {
        for (int64_t i = 0; i < height; ++i)
            for (int64_t j = 0; j < width; ++j)
                for (int64_t k = 0; k < tiling.row_loop_num; ++k) {
                    const int64_t c_end = std::min(in_channel, (k + 1) * row_unit);
                    // The tiles of these rows read all of them, in order.
                    put.block(static_cast<size_t>(((i * width + j) * in_channel + k * row_unit) * out_channel),
                              static_cast<size_t>((c_end - k * row_unit) * out_channel));
                    for (int64_t m = 0; m < tiling.col_loop_num; ++m) {
                        const int64_t o_end = std::min(out_channel, (m + 1) * col_unit);
                        const auto first = static_cast<size_t>(((i * width + j) * in_channel + k * row_unit) * out_channel);
                        put.tile(first + static_cast<size_t>(m * col_unit), static_cast<size_t>(c_end - k * row_unit),
                                 static_cast<size_t>(out_channel), static_cast<size_t>(o_end - m * col_unit));
                        if (!bias_used || i != 0 || j != 0 || k != 0) continue;
                        const size_t b_end = std::min(bias_used, static_cast<size_t>((m + 1) * col_unit));
                        for (size_t b = static_cast<size_t>(m * col_unit); b < b_end; ++b) put.bias(b);
                    }
                }
    });
}

}  // namespace velkor::v180::bitloom
