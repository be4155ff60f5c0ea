// Block-wise calibration: the MAC array forms a matrix product block by block and a depthwise
// convolution tile by tile; a MAC op's scale covers every value it holds on the way. Every
// block's range goes straight to a sink, so no block product outlives its block.
#include <chrono>
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/scalewise.h"
#include "velkor/v180/scalewise/layer_methods.h"

namespace velkor::v180::scalewise {

namespace {

// Ops of one block-op run.
constexpr size_t block_layers_group_num = 20;

// A tensor's elements as float32, the precision the MAC model works in.
std::vector<float> floats_of(const tf::Tensor& t) {
    if (t.dtype() == tf::DT_FLOAT) return {t.view<float>().begin(), t.view<float>().end()};
    const std::vector<double> d = t.to_doubles();
    return {d.begin(), d.end()};
}

std::vector<float> bias_of(const OpsBase& op, bool has_bias, int64_t channels) {
    if (!has_bias) return {};
    if (op.input_ops().size() < 3 || !op.input_ops()[2]->value())
        error("{} ({}) has no constant bias input", op.name(), op.type());
    const auto& value = *op.input_ops()[2]->value();
    if (static_cast<int64_t>(value.size()) != channels)
        error("{} ({}) has a bias of {} values for {} output channels", op.name(), op.type(),
              value.size(), channels);
    return {value.begin(), value.end()};
}

void sink_range(std::span<const float> values, const RangeSink& sink) {
    float lo = values.front(), hi = values.front();
    for (const float v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    sink(lo, hi);
}

void sink_range(std::span<const double> values, const RangeSink& sink) {
    double lo = values.front(), hi = values.front();
    for (const double v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    sink(lo, hi);
}

// Strides and dilations of a convolution op along the height and the width.
struct Steps {
    int64_t stride_h, stride_w, dilation_h, dilation_w;
};
Steps steps_of(const v150::layerset::OpsConv2DBase& conv) {
    const auto& dilations = conv.dilations();
    const bool dilated = dilations.size() == 4;
    return {(*conv.strides())[1], (*conv.strides())[2], dilated ? dilations[1] : 1, dilated ? dilations[2] : 1};
}

template <class F>
void expect(bool condition, const OpsBase& op, F&& message) {
    if (!condition) error("{} ({}): {}", op.name(), op.type(), message());
}

// `op` as a convolution with the geometry block-wise calibration reads, given an NHWC input and
// a filter whose input channels match it.
const v150::layerset::OpsConv2DBase& checked_conv_op(const OpsBase& op, const tf::Tensor& input_data,
                                                     const tf::Tensor& weight_value) {
    const auto* conv = dynamic_cast<const v150::layerset::OpsConv2DBase*>(&op);
    if (!conv || !conv->strides() || !op.shape())
        error("{} ({}) has no convolution geometry for block-wise calibration", op.name(),
              op.type());
    expect(input_data.rank() == 4 && weight_value.rank() == 4 && weight_value.shape()[2] == input_data.shape()[3], op,
           [&] { return fmt::format("input {} and filter {} do not match", tf::describe(input_data), tf::describe(weight_value)); });
    return *conv;
}

}  // namespace

void blockwise_matrix_multiply_ranges(std::span<const float> x, std::span<const float> w, int64_t N,
                                      std::span<const float> bias, int64_t row_unit, int64_t col_unit,
                                      const RangeSink& sink) {
    const auto K = static_cast<int64_t>(x.size());
    if (!(static_cast<int64_t>(w.size()) == K * N && row_unit > 0 && col_unit > 0)) bug("block-wise product of mismatched operands");
    std::vector<float> product(static_cast<size_t>(std::min(col_unit, N)));
    std::vector<double> running(product.size());
    for (int64_t c0 = 0; c0 < N; c0 += col_unit) {
        const int64_t n = std::min(col_unit, N - c0);
        const std::span<float> P(product.data(), static_cast<size_t>(n));
        const std::span<double> S(running.data(), static_cast<size_t>(n));
        for (int64_t r0 = 0; r0 < K; r0 += row_unit) {
            std::fill(P.begin(), P.end(), 0.0f);
            for (int64_t q = r0; q < std::min(K, r0 + row_unit); ++q) {
                const float xq = x[static_cast<size_t>(q)];
                const float* row = w.data() + q * N + c0;
                for (int64_t t = 0; t < n; ++t) P[static_cast<size_t>(t)] += xq * row[t];
            }
            if (r0 == 0 && !bias.empty())
                for (int64_t t = 0; t < n; ++t) P[static_cast<size_t>(t)] += bias[static_cast<size_t>(c0 + t)];
            sink_range(std::span<const float>(P), sink);
            if (r0 == 0) {
                std::copy(P.begin(), P.end(), S.begin());
                continue;
            }
            for (int64_t t = 0; t < n; ++t) S[static_cast<size_t>(t)] += P[static_cast<size_t>(t)];
            sink_range(std::span<const double>(S), sink);
        }
    }
}

void _get_blockwise_fc_output_minmax(const OpsBase& op, const tf::Tensor& input_data, const tf::Tensor& weight_value,
                                     int64_t row_unit, int64_t col_unit, bool has_bias, const RangeSink& sink) {
    expect(input_data.rank() == 2, op, [&] { return fmt::format("the input {} is no matrix", tf::describe(input_data)); });
    const auto flag = [&](const char* name) {
        const auto attr = op.attrs().find(name);
        return attr != op.attrs().end() && attr->second.b();
    };
    // The compile turns only a constant left operand, which leaves nothing to run on the MAC array.
    expect(!flag("transpose_a"), op, [&] { return std::string("block-wise calibration takes no turned left operand"); });
    const int64_t batch = input_data.shape()[0], channel = input_data.shape()[1];
    expect(weight_value.rank() == 2, op, [&] { return fmt::format("the weight {} is no matrix", tf::describe(weight_value)); });
    const bool turned = flag("transpose_b");
    // A turned weight [N, K] is laid out as [K, N] for the MAC array, as the compile lays out its image.
    const int64_t w_total_row = weight_value.shape()[turned ? 1 : 0], w_total_col = weight_value.shape()[turned ? 0 : 1];
    if (!(channel == w_total_row)) error("The number of columns in input must be equal to the number of rows in weights for MatMul");
    const std::vector<float> x = floats_of(input_data);
    std::vector<float> w = floats_of(weight_value);
    if (turned) {
        std::vector<float> laid_out(w.size());
        for (int64_t k = 0; k < w_total_row; ++k)
            for (int64_t n = 0; n < w_total_col; ++n)
                laid_out[static_cast<size_t>(k * w_total_col + n)] = w[static_cast<size_t>(n * w_total_row + k)];
        w = std::move(laid_out);
    }
    const std::vector<float> bias = bias_of(op, has_bias, w_total_col);
    for (int64_t r = 0; r < batch; ++r)
        blockwise_matrix_multiply_ranges(std::span<const float>(x).subspan(static_cast<size_t>(r * channel),
                                                                           static_cast<size_t>(channel)),
                                         w, w_total_col, bias, row_unit, col_unit, sink);
}

v150::layerset::Conv2DInfo gen_conv2d_info(const Shape& data_shape, const Shape& weight_shape,
                                           const std::vector<int64_t>& strides, const std::string& padding,
                                           const std::vector<int64_t>& dilations, const std::string& conv2d_type) {
    return v150::layerset::conv2d_geometry(data_shape, weight_shape, strides, padding, dilations, conv2d_type);
}

void _get_blockwise_conv2d_output_minmax(const OpsBase& op, const tf::Tensor& input_data,
                                         const tf::Tensor& weight_value, int64_t row_unit, int64_t col_unit,
                                         bool has_bias, const RangeSink& sink) {
    const auto& conv = checked_conv_op(op, input_data, weight_value);
    const Shape& in = input_data.shape();
    const Shape& f = weight_value.shape();
    const int64_t batch = in[0], height = in[1], width = in[2], c_in = in[3];
    const int64_t w_height = f[0], w_width = f[1], c_out = f[3];
    // The positions are the convolution's own output, whatever consumes it.
    const Shape& out = *conv.shape();
    const int64_t out_height = out[1], out_width = out[2];
    const auto [stride_h, stride_w, dilation_h, dilation_w] = steps_of(conv);

    const std::vector<float> x = floats_of(input_data), w = floats_of(weight_value);
    const std::vector<float> bias = bias_of(op, has_bias, c_out);
    const std::vector<float> zeros(static_cast<size_t>(c_in), 0.0f);
    const std::span<const float> all(x);
    const std::span<const float> taps(w);
    for (int64_t i = 0; i < w_height; ++i)
        for (int64_t j = 0; j < w_width; ++j) {
            const auto tap = taps.subspan(static_cast<size_t>((i * w_width + j) * c_in * c_out), static_cast<size_t>(c_in * c_out));
            // The bias is added once, with the first tap.
            const std::span<const float> b = i == 0 && j == 0 ? std::span<const float>(bias) : std::span<const float>();
            for (int64_t oh = 0; oh < out_height; ++oh)
                for (int64_t ow = 0; ow < out_width; ++ow) {
                    const int64_t y = i * dilation_h + oh * stride_h - conv.pad_top();
                    const int64_t xx = j * dilation_w + ow * stride_w - conv.pad_left();
                    const bool inside = y >= 0 && y < height && xx >= 0 && xx < width;
                    for (int64_t n = 0; n < batch; ++n) {
                        // A position in the padding reads zeros.
                        const auto pixel = inside ? all.subspan(static_cast<size_t>(((n * height + y) * width + xx) * c_in),
                                                                static_cast<size_t>(c_in))
                                                  : std::span<const float>(zeros);
                        blockwise_matrix_multiply_ranges(pixel, tap, c_out, b, row_unit, col_unit, sink);
                    }
                }
        }
}

AxisTiling get_ds_conv2d_params(int64_t in_unit, int64_t data_length, int64_t filter_length, int64_t stride,
                                bool is_width) {
    if (stride < 1) bug<ValueError>("depthwise tiling: stride {} must be at least 1", stride);
    const auto get_out_func = [](int64_t i, int64_t f, int64_t s) { return ceil_div(i - f + 1, s); };
    const auto tiling = [&](int64_t unit) {
        AxisTiling t;
        t.in_unit = unit;
        t.in_stride_unit = (unit - filter_length + 1) / stride * stride;
        if (t.in_stride_unit <= 0)
            error<ValueError>("depthwise tiling: a tile of {} positions holds no output of a filter of {} at stride {}",
                              unit, filter_length, stride);
        t.loop_num = ceil_div(data_length, t.in_stride_unit);
        t.in_last = data_length - (t.loop_num - 1) * t.in_stride_unit;
        // A remainder shorter than the filter joins the tile before it.
        if (t.in_last < filter_length && t.loop_num > 1) {
            --t.loop_num;
            t.in_last += t.in_stride_unit;
        }
        t.out_unit = get_out_func(unit, filter_length, stride);
        t.out_last = get_out_func(t.in_last, filter_length, stride);
        t.out_stride_unit = t.in_stride_unit / stride;
        return t;
    };
    AxisTiling t = tiling(in_unit);
    if (data_length <= in_unit || !is_width) return t;
    // The encoder's width cut; its refusals stay the encoder's, so that calibration still takes
    // the few tiny tiles the encoder refuses (a model with them fails when compiled).
    return tiling(bitloom::mac_aligned_out_unit(t.out_unit, stride) * stride - 1 + filter_length);
}

void _get_blockwise_depthwise_output_minmax(const OpsBase& op, const tf::Tensor& input_data,
                                            const tf::Tensor& weight_value, int64_t row_unit, int64_t col_unit,
                                            bool has_bias, const RangeSink& sink) {
    const auto& conv = checked_conv_op(op, input_data, weight_value);
    const Shape& in = input_data.shape();
    const Shape& f = weight_value.shape();
    const int64_t batch = in[0], height = in[1], width = in[2], channel = in[3];
    const int64_t mult = f[3], c_out = channel * mult;
    const auto [stride_h, stride_w, dilation_h, dilation_w] = steps_of(conv);
    // Tiles must hold whole windows: a dilated filter spans its dilated extent.
    const int64_t span_h = (f[0] - 1) * dilation_h + 1, span_w = (f[1] - 1) * dilation_w + 1;
    const int64_t in_height = height + conv.pad_top() + conv.pad_bottom();
    const int64_t in_width = width + conv.pad_left() + conv.pad_right();

    AxisTiling height_params, width_params;
    try {
        height_params = get_ds_conv2d_params(row_unit, in_height, span_h, stride_h, false);
        width_params = get_ds_conv2d_params(col_unit, in_width, span_w, stride_w, true);
    } catch (const ValueError& e) {
        error("{} ({}): {}", op.name(), op.type(), e.what());
    }

    const std::vector<float> x = floats_of(input_data), w = floats_of(weight_value);
    const std::vector<float> bias = bias_of(op, has_bias, c_out);
    // The padded input, read in place: positions in the padding are zeros.
    const auto at = [&](int64_t n, int64_t py, int64_t px, int64_t c) {
        const int64_t y = py - conv.pad_top(), xx = px - conv.pad_left();
        if (y < 0 || y >= height || xx < 0 || xx >= width) return 0.0f;
        return x[static_cast<size_t>(((n * height + y) * width + xx) * channel + c)];
    };
    // Outputs of a tile of `extent` positions, convolved without padding of its own.
    const auto outputs = [](int64_t extent, int64_t span, int64_t stride) {
        return extent >= span ? (extent - span) / stride + 1 : 0;
    };
    std::vector<float> tile;
    for (int64_t h = 0; h < height_params.loop_num; ++h) {
        const int64_t y0 = h * height_params.in_stride_unit;
        const int64_t unit_h = h == height_params.loop_num - 1 ? height_params.in_last : height_params.in_unit;
        const int64_t out_h = outputs(std::min(unit_h, in_height - y0), span_h, stride_h);
        for (int64_t t = 0; t < width_params.loop_num; ++t) {
            const int64_t x0 = t * width_params.in_stride_unit;
            const int64_t unit_w = t == width_params.loop_num - 1 ? width_params.in_last : width_params.in_unit;
            const int64_t out_w = outputs(std::min(unit_w, in_width - x0), span_w, stride_w);
            if (out_h == 0 || out_w == 0) continue;
            tile.assign(static_cast<size_t>(batch * out_h * out_w * c_out), 0.0f);
            float* dst = tile.data();
            for (int64_t n = 0; n < batch; ++n)
                for (int64_t oy = 0; oy < out_h; ++oy)
                    for (int64_t ox = 0; ox < out_w; ++ox, dst += c_out) {
                        for (int64_t ky = 0; ky < f[0]; ++ky)
                            for (int64_t kx = 0; kx < f[1]; ++kx) {
                                const int64_t py = y0 + oy * stride_h + ky * dilation_h;
                                const int64_t px = x0 + ox * stride_w + kx * dilation_w;
                                const float* wk = w.data() + (ky * f[1] + kx) * c_out;
                                for (int64_t c = 0; c < channel; ++c) {
                                    const float v = at(n, py, px, c);
                                    for (int64_t m = 0; m < mult; ++m) dst[c * mult + m] += v * wk[c * mult + m];
                                }
                            }
                        if (!bias.empty())
                            for (int64_t k = 0; k < c_out; ++k) dst[k] += bias[static_cast<size_t>(k)];
                    }
            sink_range(std::span<const float>(tile), sink);
        }
    }
}

bool is_block_op(const std::string& type) {
    static const std::vector<std::string> block_ops_type = {"MatMul",          "MatMulBiasAdd",
                                                            "Conv2D",          "Conv2DBiasAdd",
                                                            "DepthwiseConv2dNative", "DepthwiseConv2dBiasAdd"};
    return std::find(block_ops_type.begin(), block_ops_type.end(), type) != block_ops_type.end();
}

void _get_blockwise_output_minmax(const OpsBase& op, const tf::Tensor& input_data, const tf::Tensor& weight_value,
                                  const RangeSink& sink) {
    const MacUnits units = mac_units();
    // The 8-bit column unit goes with 8-bit data.
    const int64_t col_unit = config().get_bool("DATA_COMPRESS_ENABLE") ? units.COL_UNIT_8BIT : units.COL_UNIT_16BIT;
    const std::string& type = op.type();
    const bool has_bias = type.ends_with("BiasAdd");
    if (type == "MatMul" || type == "MatMulBiasAdd")
        _get_blockwise_fc_output_minmax(op, input_data, weight_value, units.ROW_UNIT, col_unit, has_bias, sink);
    else if (type == "Conv2D" || type == "Conv2DBiasAdd")
        _get_blockwise_conv2d_output_minmax(op, input_data, weight_value, units.ROW_UNIT, col_unit, has_bias, sink);
    else if (type == "DepthwiseConv2dNative" || type == "DepthwiseConv2dBiasAdd")
        _get_blockwise_depthwise_output_minmax(op, input_data, weight_value, units.ROW_UNIT, col_unit, has_bias, sink);
    else
        bug("{} ({}) is no op of the MAC array", op.name(), type);
}

ScaleList _get_block_ops_scale_by_abs_minmax(const Samples& features, tf::GraphDef graph_def,
                                             const std::vector<std::string>& in_names,
                                             const std::vector<std::string>& out_names,
                                             const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops) {
    LayerRunner runner = make_runner(std::move(graph_def), in_names, out_names, in_shapes);
    ScaleList scale_list;
    scale_list.reserve(ops.size());
    for_each_group(names_of(ops), block_layers_group_num, [&](size_t i, std::span<const std::string> group) {
        const std::span<OpsBase* const> target_ops = std::span(ops).subspan(i, group.size());
        std::vector<std::string> fetches, weight_tensors;
        for (const OpsBase* op : target_ops) {
            if (op->input_ops().size() < 2)
                error("{} ({}) has no weight input", op->name(), op->type());
            fetches.push_back(get_layer_name(op->input_ops()[0]->name()));
            weight_tensors.push_back(op->input_ops()[1]->name() + ":0");
        }
        const std::vector<std::string> layer_names = layer_names_of(group);
        fetches.insert(fetches.end(), layer_names.begin(), layer_names.end());
        const std::vector<tf::Tensor> weight_values = runner.fetch_constants(weight_tensors);

        std::vector<std::vector<Range>> ranges(runner.workers(features), std::vector<Range>(group.size()));
        runner.run(features, fetches, [&](size_t w, size_t, std::span<const tf::Tensor> outputs) {
            for (size_t j = 0; j < group.size(); ++j) {
                Range& range = ranges[w][j];
                _get_blockwise_output_minmax(*target_ops[j], outputs[j], weight_values[j],
                                             [&](double lo, double hi) { range.add(lo, hi); });
                values_of(outputs[group.size() + j], group[j], [&](auto values) { range.add(values); });
            }
        });
        for (size_t j = 0; j < group.size(); ++j) {
            Range total;
            for (const auto& worker : ranges) total.add(worker[j]);
            scale_list.push_back(layer_record(layer_names[j], layer_names[j], total.abs_max(group[j]), ops[i + j]->uid()));
        }
    });
    return scale_list;
}

ScaleList _get_scale_by_abs_minmax_block(const Samples& features, tf::GraphDef graph_def,
                                         const std::vector<std::string>& in_names,
                                         const std::vector<std::string>& out_names,
                                         const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops) {
    std::vector<OpsBase*> block_ops, no_block_ops;
    for (OpsBase* op : ops) (is_block_op(op->type()) ? block_ops : no_block_ops).push_back(op);
    ScaleList block_ops_scale, no_block_ops_scale;
    if (!block_ops.empty()) {
        const auto start_time = std::chrono::steady_clock::now();
        // The last runner takes the graph itself, the first a copy.
        tf::GraphDef graph = no_block_ops.empty() ? std::move(graph_def) : graph_def;
        block_ops_scale = _get_block_ops_scale_by_abs_minmax(features, std::move(graph), in_names, out_names, in_shapes, block_ops);
        const double elapsed_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
        std::cout << "The code took " << float_text(elapsed_time) << " seconds to run." << std::endl;
    }
    if (!no_block_ops.empty())
        no_block_ops_scale = _get_scale_by_abs_minmax(features, std::move(graph_def), in_names, out_names, in_shapes, no_block_ops);

    // Each runner answers its ops in order: the records go back to the ops by position, not by
    // a name that several ops may share.
    ScaleList sorted_scale_list;
    sorted_scale_list.reserve(ops.size());
    size_t b = 0, n = 0;
    for (const OpsBase* op : ops)
        sorted_scale_list.push_back(is_block_op(op->type()) ? block_ops_scale.at(b++) : no_block_ops_scale.at(n++));
    return sorted_scale_list;
}

}  // namespace velkor::v180::scalewise
