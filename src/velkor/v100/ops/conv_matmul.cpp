// Convolutions done as matrix multiplies: one product per filter tap over the rows of the input
// that the tap reads, the later taps adding to the output. NHWC data is read and written in
// place; NCHW data goes through two MCU layout steps around the products, as the private
// firmware routine "Conv2D_1x1_Transpose".
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/conv2d.h"

namespace velkor::v100::ops {

namespace {

uint32_t word(int64_t value, const OpsBase& op, std::string_view what) {
    if (value < 0 || value > int64_t{0xFFFFFFFF}) bug("{}: {} {} does not fit a private word", op.name(), what, value);
    return static_cast<uint32_t>(value);
}

int64_t mcu_step_type_id(std::string_view type) {
    const std::optional<int64_t> id = OpsDict::get_op_type_id(type);
    if (!id) bug("the op-type table lacks the MCU step {}", type);
    return *id;
}

}  // namespace

std::vector<uint8_t> OpsConv2DBase::_get_batch_flags(const BatchFlagsArgs& a) {
    const int64_t input_h = a.p_t + a.p_b + a.i_h, input_w = a.p_l + a.p_r + a.i_w;
    std::vector<uint8_t> grid(static_cast<size_t>(a.b * input_h * input_w), BATCH_FLAGS_SKIP);
    const auto border = [&](int64_t h, int64_t w) { return h < a.p_t || h >= a.p_t + a.i_h || w < a.p_l || w >= a.p_l + a.i_w; };
    for (int64_t n = 0; n < a.b; ++n)
        for (int64_t h = 0; h < input_h; ++h)
            for (int64_t w = 0; w < input_w; ++w)
                if (border(h, w)) grid[static_cast<size_t>((n * input_h + h) * input_w + w)] = BATCH_FLAGS_SKIP_ZERO;
    for (int64_t n = 0; n < a.b; ++n)
        for (int64_t j = 0; j < a.o_h; ++j)
            for (int64_t k = 0; k < a.o_w; ++k) {
                const int64_t offset_h = a.begin_h + j * a.s_h, offset_w = a.begin_w + k * a.s_w;
                if (offset_h < 0 || offset_h >= input_h || offset_w < 0 || offset_w >= input_w)
                    bug("_get_batch_flags: output ({}, {}) samples ({}, {}) outside the {} x {} grid", j, k, offset_h,
                        offset_w, input_h, input_w);
                grid[static_cast<size_t>((n * input_h + offset_h) * input_w + offset_w)] =
                    border(offset_h, offset_w) ? BATCH_FLAGS_NORMAL_ZERO : BATCH_FLAGS_NORMAL;
            }
    return grid;
}

FcResult OpsConv2DBase::_calc_conv2d_fc(const Shape& i_shape, const Shape& w_shape, const Shape& o_shape,
                                        const HostValues& w_value, const FcContext& context) {
    const int64_t batch = i_shape.at(0), i_height = i_shape.at(1), i_width = i_shape.at(2);
    const int64_t w_height = w_shape.at(0), w_width = w_shape.at(1), in_channel = w_shape.at(2),
                  out_channel = w_shape.at(3);
    const int64_t o_height = o_shape.at(1), o_width = o_shape.at(2);
    const FcContext& c = context;

    // The data matrix counts the input as if it were padded: the flags say which of its rows
    // are the frame.
    const int64_t fc_data_row = batch * (c.pad_top + c.pad_bottom + i_height) * (c.pad_left + c.pad_right + i_width);
    const int64_t fc_data_col = in_channel;
    const int64_t fc_out_row = batch * o_height * o_width;
    const int64_t fc_w_row = in_channel, fc_w_col = out_channel;
    const int64_t tap = in_channel * out_channel;
    if (w_value.size() != w_height * w_width * tap)
        bug("{}: _calc_conv2d_fc takes {} filter values for the filter {}", name_, w_value.size(), shape_text(w_shape));

    const CmdMatrix data{c.in_cpu_type, c.in_cpu_offs, fc_data_row, fc_data_col};
    const CmdMatrix out{c.out_cpu_type, c.out_cpu_offs, fc_out_row, fc_w_col};
    const bool compress = ctx().settings.CONV2D_COMPRESS_ENABLE;
    int64_t npu_size = 0;
    for (int64_t i = 0; i < w_height; ++i)
        for (int64_t j = 0; j < w_width; ++j) {
            const CmdMatrix weight{NPU_ADDR, -1, fc_w_row, fc_w_col, w_value.slice((i * w_width + j) * tap, tap)};
            const std::vector<uint8_t> batch_flags = _get_batch_flags(
                {i * c.dilation_h, j * c.dilation_w, batch, o_height, o_width, i_height, i_width, c.stride_h,
                 c.stride_w, c.pad_top, c.pad_bottom, c.pad_left, c.pad_right});
            if (i == 0 && j == 0)
                npu_size += image().zudnn_matmul(data, weight, out, {c.npu_offs + npu_size, c.need_append, &tail_cmd_offset_},
                                                 &batch_flags, compress);
            else
                npu_size += image().zudnn_matmul_add(data, weight, out, out, {c.npu_offs + npu_size, 1, &tail_cmd_offset_},
                                                     &batch_flags, compress);
        }
    return {npu_size, i_height * i_width, o_height * o_width};
}

void OpsConv2DBase::_calc_conv2d_1x1(bool need_append) {
    refuse_empty_output();
    const OpsBase& data_op = *input_ops_.at(0);
    const OpsBase& filter_op = *input_ops_.at(1);
    const std::string format = data_format();
    check_data_format(*this, format);
    const std::vector<int64_t> s = strides();
    const Shape& d = *data_op.shape();
    const Shape& f = *filter_op.shape();

    if (format == "NHWC") {
        const AddrTriple at = _get_addr();
        const FcContext context{data_op.addr_para().cpu_type, data_op.addr_para().cpu_offs, addr_para_.cpu_type,
                                at.cpu_offs, at.npu_offs, need_append, s[1], s[2], pad_top_, pad_bottom_, pad_left_,
                                pad_right_, dilation_h_, dilation_w_};
        const int64_t npu_size = _calc_conv2d_fc(d, f, *shape_, filter_op.host_values(), context).npu_size;
        addr_para_.record(at.cpu_offs, -1, at.npu_offs, size_, 0, npu_size);
        _set_addr(size_, 0, npu_size, at.common_offs);
        return;
    }

    // The MCU puts the input in NHWC order into the scratch, the products write their NHWC
    // result behind it, and the MCU brings that back in NCHW order into the output.
    device_ = Device::CpuNpuCpu;
    retype("Conv2D_1x1_Transpose");
    // The input's bytes by its shape: a view's own size may be 0.
    const int64_t data_size = get_shape_num(d) * ctx().settings.FLOAT_SIZE;
    const int64_t common_size = size_ + data_size;
    const AddrTriple at = _get_addr(common_size);
    int64_t total_npu_size = 0;
    int64_t cur_npu_offs = at.npu_offs;
    need_fw_ = true;
    int64_t npu_size = image().zudnn_mcu(mcu_step_type_id("Conv2D_1x1_TO_NHWC"), {cur_npu_offs, need_append, &tail_cmd_offset_}, 0);
    cur_npu_offs += npu_size;
    total_npu_size += npu_size;

    const int64_t nhwc_cpu_offs = at.common_offs;
    const int64_t fc_cpu_offs = nhwc_cpu_offs + data_size;
    const FcContext context{CPU_COMMON_ADDR, nhwc_cpu_offs, CPU_COMMON_ADDR, fc_cpu_offs, cur_npu_offs, true, s[2], s[3],
                            pad_top_, pad_bottom_, pad_left_, pad_right_, dilation_h_, dilation_w_};
    const Shape i_shape{d[0], d[2], d[3], d[1]};
    const Shape o_shape{(*shape_)[0], (*shape_)[2], (*shape_)[3], (*shape_)[1]};
    const FcResult fc = _calc_conv2d_fc(i_shape, f, o_shape, filter_op.host_values(), context);
    cur_npu_offs += fc.npu_size;
    total_npu_size += fc.npu_size;

    npu_size = image().zudnn_mcu(mcu_step_type_id("Conv2D_1x1_TO_NCHW"), {cur_npu_offs, 1, &tail_cmd_offset_}, 0);
    total_npu_size += npu_size;
    priv_attr_ = {word(d[1], *this, "fc_data_col"),
                  word(fc.one_batch_fc_data_row, *this, "one_batch_fc_data_row"),
                  word(nhwc_cpu_offs, *this, "nhwc_cpu_offs"),
                  word(fc.one_batch_fc_out_row, *this, "one_batch_fc_out_row"),
                  word(f[3], *this, "fc_w_col"),
                  word(fc_cpu_offs, *this, "fc_cpu_offs"),
                  word(d[0], *this, "batch")};
    addr_para_.record(at.cpu_offs, at.common_offs, at.npu_offs, size_, common_size, total_npu_size);
    _set_addr(size_, common_size, total_npu_size, at.common_offs);
}

}  // namespace velkor::v100::ops
