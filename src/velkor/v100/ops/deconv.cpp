// The transposed convolution (Conv2DBackpropInput), NCHW only, on a unit of 64 lanes: the MCU
// spreads the data apart by the strides into a zero plane, and one stride-1 convolution with the
// filter turned by 180 degrees reads it. The data's place in the plane follows from the pads of
// the forward convolution whose input gradient this is, so the result is TensorFlow's.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/conv2d.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/notes.h"
#include "velkor/v100/ops/shape_values.h"

namespace velkor::v100::ops {

const OpTraits OpsConv2DBackpropInput::TRAITS{"Conv2DBackpropInput", 3, Device::Npu, notes::BACKPROP_INPUT};
OpsConv2DBackpropInput::OpsConv2DBackpropInput(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConv2DBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
    resident_mem_ = false;
}

void OpsConv2DBackpropInput::_parse_attrs() {
    try {
        padding_ = attr_text(*this, "padding");
        strides_ = attr_ints(*this, "strides", std::nullopt);
        data_format_ = attr_text(*this, "data_format");
    } catch (const std::exception& e) {
        print_parse_error(e);
    }
}

bool OpsConv2DBackpropInput::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    const std::string& unit = ctx().settings.NPU_UNIT;
    if (unit != "NPU64")
        error("{} NPU32 Conv2DBackpropInput not supported: NPU_UNIT is {}, and only NPU_UNIT: NPU64 runs it{}", name_,
              shown(unit), given_at(ctx().settings.config, "NPU_UNIT"));
    if (data_format() != "NCHW") error("{} data format error", name_);
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} input num error", name_);
    check_dilations(*this);
    const OpsBase& sizes = *input_ops_[0];
    if (!sizes.content_prepared() || !sizes.value() || sizes.value()->num_elements() != 4)
        error("{} input0 value error", name_);
    const Shape& f = *input_ops_[1]->shape();
    const Shape& d = *input_ops_[2]->shape();
    if (f.size() != 4) error("{} input1 shape error", name_);
    if (d.size() != 4) error("{} input2 shape error", name_);
    const Shape out = int_values(*this, sizes);
    area_bytes(*this, out, "output size");
    if (d[1] != f[3]) error("{} in channel error", name_);
    if (out[1] != f[2]) error("{} out channel error", name_);
    const std::vector<int64_t> s = strides();
    check_four(*this, "strides", s);
    if (s[2] > 20 || s[3] > 20) error("{} strides H: {}, W: {} should not be larger than 20", name_, s[2], s[3]);

    // The output size must be one the forward convolution maps onto the data: then the data's
    // first sample lies K - 1 minus the forward top (left) pad into the plane, never before it.
    const std::string pad = padding();
    check_padding(*this, pad);
    const AxisWindow wh = out[2] > 0 ? conv_window(out[2], f[0], s[2], pad) : AxisWindow{};
    const AxisWindow ww = out[3] > 0 ? conv_window(out[3], f[1], s[3], pad) : AxisWindow{};
    if (out[0] != d[0] || wh.out != d[2] || ww.out != d[3])
        error("{} output size {} does not fit the data {}: a {} convolution of it by a {} x {} kernel at strides {} x {} "
              "gives {} x {}",
              name_, shape_text(out), shape_text(d), pad, f[0], f[1], s[2], s[3], wh.out, ww.out);
    offset_h_ = f[0] - 1 - wh.pad_before;
    offset_w_ = f[1] - 1 - ww.pad_before;
    if (offset_h_ < 0 || offset_w_ < 0) bug("{}: data placed at ({}, {}) of its plane", name_, offset_h_, offset_w_);

    real_in_height_ = out[2] + f[0] - 1;
    real_in_width_ = out[3] + f[1] - 1;
    shape_ = out;
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    extra_info_ = fmt::format("{}, strides: {}, {}", bytes_text(data_format()), shape_text(s), bytes_text(pad));
    return true;
}

void OpsConv2DBackpropInput::_calc_common_addr(bool need_append) {
    if (!input_ops_.at(0)->content_prepared() || !input_ops_.at(1)->content_prepared())
        error("{} Conv2DBackpropInput input op0 and op1 must be prepared", name_);
    refuse_empty_output();
    const OpsBase& filter = *input_ops_[1];
    const Shape& d = *input_ops_.at(2)->shape();
    const std::vector<int64_t> s = strides();
    if ((*shape_)[2] * (*shape_)[3] > LIMITED_CONV2D_COL_BIAS)
        error("{} Conv2D can't support output height * width > 65535: {}", name_, shape_text(*shape_));
    const Shape& f = *filter.shape();
    const int64_t k_h = f[0], k_w = f[1], c_out = f[2], c_in = f[3];
    const Shape filter_shape{c_out, c_in, k_h, k_w};
    if (k_h < 3 || k_h > 11 || k_w < 3 || k_w > 11 || k_h != k_w || k_h % 2 != 1 || k_w % 2 != 1)
        error("{} Conv2D can't support filter shape: {}", name_, shape_text(filter_shape));

    // The convolution takes the turned kernels by the filter's third axis first:
    // W'[co][ci][kh][kw] = W[K_h-1-kh][K_w-1-kw][co][ci].
    const HardValues filter_data = filter_hard_value(filter, true, DEFAULT_DILATION, true);

    const int64_t common_size = d[0] * c_in * real_in_height_ * real_in_width_ * ctx().settings.FLOAT_SIZE;
    const AddrTriple at = _get_addr(common_size);
    priv_attr_ = {static_cast<uint32_t>(offset_h_),       static_cast<uint32_t>(offset_w_),
                  static_cast<uint32_t>(s[2]),            static_cast<uint32_t>(s[3]),
                  static_cast<uint32_t>(real_in_height_), static_cast<uint32_t>(real_in_width_)};
    priv_attr_.push_back(static_cast<uint32_t>(at.common_offs));
    need_fw_ = true;
    int64_t npu_size = image().zudnn_mcu(required_type_id("the zero insertion"), {at.npu_offs, need_append, &tail_cmd_offset_}, 0);
    const CmdArray4D input{CPU_COMMON_ADDR, at.common_offs, dims4({d[0], c_in, real_in_height_, real_in_width_})};
    const CmdArray4D filter_operand{NPU_ADDR, -1, dims4(filter_shape), &filter_data};
    const CmdArray4D output{addr_para_.cpu_type, at.cpu_offs, dims4(*shape_)};
    npu_size += image().zudnn_conv2d(input, filter_operand, dims4({s[0], s[1], 1, 1}), output,
                                     {at.npu_offs + npu_size, 1, &tail_cmd_offset_});
    addr_para_.record(at.cpu_offs, at.common_offs, at.npu_offs, size_, common_size, npu_size);
    _set_addr(size_, common_size, npu_size, at.common_offs);
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows deconv_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsConv2DBackpropInput>(79, {"Conv2DBackpropInput", 91}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
