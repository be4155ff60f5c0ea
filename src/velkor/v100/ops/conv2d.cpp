// Plain and depthwise convolutions: their attributes, output shape and pads, the road each takes,
// the filter re-layout, the staging of the input and the convolution command; the hand-off of a
// padded input plane to a pool that writes it; and the MCU helper that turns an NCHW result back
// into NHWC.
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/conv2d.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

// ---- Shared rules of the window ops ----------------------------------------------------------

AxisWindow conv_window(int64_t in, int64_t kernel, int64_t stride, std::string_view padding) {
    if (stride < 1) bug("conv_window: stride {}", stride);
    if (padding == "SAME") {
        const int64_t out = ceil_div(in, stride);
        const int64_t total = std::max<int64_t>((out - 1) * stride + kernel - in, 0);
        return {out, total / 2, total - total / 2};
    }
    if (padding == "VALID") return {in >= kernel ? (in - kernel) / stride + 1 : 0, 0, 0};
    bug("conv_window: padding {}", padding);
}

PlaneWindow plane_window(const OpsBase& op, std::string_view what, PlaneExtents in, PlaneExtents kernel, PlaneExtents stride,
                         std::string_view padding) {
    const PlaneWindow window{conv_window(in[0], kernel[0], stride[0], padding), conv_window(in[1], kernel[1], stride[1], padding)};
    if (window.h.out < 1 || window.w.out < 1)
        error("{} {} {} output {} x {}: the {} {} x {} does not fit the input {} x {}", op.name(), op.type(), padding,
              window.h.out, window.w.out, what, kernel[0], kernel[1], in[0], in[1]);
    return window;
}

void check_padding(const OpsBase& op, const std::string& padding) {
    if (padding != "SAME" && padding != "VALID")
        error("{} {} padding {} is not supported, only SAME or VALID", op.name(), op.type(), padding);
}

void check_data_format(const OpsBase& op, const std::string& data_format) {
    if (data_format != "NHWC" && data_format != "NCHW")
        error("{} {} data format {} is not supported, only NHWC or NCHW", op.name(), op.type(), data_format);
}

void check_four(const OpsBase& op, const char* what, const std::vector<int64_t>& values) {
    if (values.size() != 4 || std::any_of(values.begin(), values.end(), [](int64_t v) { return v < 1; }))
        error("{} {} {} {} must be four entries of at least 1", op.name(), op.type(), what, shape_text(values));
    if (std::any_of(values.begin(), values.end(), [](int64_t v) { return v > std::numeric_limits<CTYPES_INT>::max(); }))
        error("{} {} {} {} do not fit the 32-bit fields of its command", op.name(), op.type(), what, shape_text(values));
}

void check_dilations(const OpsBase& op) {
    const std::vector<int64_t> dilations = attr_ints(op, "dilations", std::vector<int64_t>{1, 1, 1, 1});
    if (std::any_of(dilations.begin(), dilations.end(), [](int64_t d) { return d != 1; }))
        error("{} {} dilations {} are not supported, only 1", op.name(), op.type(), shape_text(dilations));
}

std::string bytes_text(const std::string& value) { return "b'" + value + "'"; }

std::array<CTYPES_INT, 4> dims4(const Shape& shape) {
    if (shape.size() > 4) bug("dims4: the rank-{} shape {} has no room in four dimensions", shape.size(), shape_text(shape));
    std::array<CTYPES_INT, 4> dims{};
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0 || shape[i] > std::numeric_limits<CTYPES_INT>::max())
            bug("dims4: dimension {} of {}", i, shape_text(shape));
        dims[i] = static_cast<CTYPES_INT>(shape[i]);
    }
    return dims;
}

Shape nchw_of(const Shape& nhwc) { return {nhwc.at(0), nhwc.at(3), nhwc.at(1), nhwc.at(2)}; }

// ---- OpsConv2DBase ----------------------------------------------------------------------------

void OpsConv2DBase::_parse_attrs() {
    try {
        padding_ = attr_text(*this, "padding");
        strides_ = attr_ints(*this, "strides", std::nullopt);
        data_format_ = attr_text(*this, "data_format");
        extra_attr_["padding"] = *padding_;
        extra_attr_["strides"] = *strides_;
        extra_attr_["data_format"] = *data_format_;
    } catch (const std::exception& e) {
        print_parse_error(e);
    }
}

// A field the parse left unset is read again through the shared reader, which names what is
// wrong with the attribute.
std::string OpsConv2DBase::padding() const { return padding_ ? *padding_ : attr_text(*this, "padding"); }
std::vector<int64_t> OpsConv2DBase::strides() const {
    return strides_ ? *strides_ : attr_ints(*this, "strides", std::nullopt);
}
std::string OpsConv2DBase::data_format() const { return data_format_ ? *data_format_ : attr_text(*this, "data_format"); }

bool OpsConv2DBase::is_optimized_by_fc() const {
    if (type_ == "DilatedConv2D") return true;
    if (type_ != "Conv2D") return false;
    const Shape& w = *input_ops_.at(1)->shape();
    const int64_t filter_height = w[0], filter_width = w[1], in_channel = w[2], out_channel = w[3];
    if (filter_height == 1 && filter_width == 1) return true;
    if (data_format() == "NHWC" && in_channel >= 5 && out_channel >= 5) return true;
    return in_channel >= 32 && out_channel >= 32;
}

bool OpsConv2DBase::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} input num error", name_);
    check_dilations(*this);
    const Shape& d = *input_ops_[0]->shape();
    const Shape& f = *input_ops_[1]->shape();
    if (d.size() != 4) error("{} input0 shape error", name_);
    if (f.size() != 4) error("{} input1 shape error", name_);

    // A depthwise convolution reads NCHW data whatever its attribute says (its own step insists
    // on NCHW first).
    const bool depthwise = type_ == "DepthwiseConv2dNative";
    if (!depthwise && type_ != "Conv2D" && type_ != "DilatedConv2D") bug("Conv2DBase error: {}", type_);
    const std::string format = depthwise ? std::string("NCHW") : data_format();
    check_data_format(*this, format);
    const bool nhwc = format == "NHWC";
    const int64_t in_channel = nhwc ? d[3] : d[1];
    if (in_channel != f[2]) error("{} in channel error", name_);
    const int64_t in_height = nhwc ? d[1] : d[2], in_width = nhwc ? d[2] : d[3];
    const int64_t out_channel = depthwise ? f[2] * f[3] : f[3];

    const std::vector<int64_t> s = strides();
    check_four(*this, "strides", s);
    const int64_t s_height = nhwc ? s[1] : s[2], s_width = nhwc ? s[2] : s[3];
    if (s_height > 20 || s_width > 20)
        error("{} strides H: {}, W: {} should not be larger than 20", name_, s_height, s_width);

    const int64_t k_height = (dilation_h_ - 1) * (f[0] - 1) + f[0];
    const int64_t k_width = (dilation_w_ - 1) * (f[1] - 1) + f[1];
    const std::string pad = padding();
    check_padding(*this, pad);
    const auto [wh, ww] = plane_window(*this, "kernel", {in_height, in_width}, {k_height, k_width}, {s_height, s_width}, pad);
    pad_top_ = wh.pad_before;
    pad_bottom_ = wh.pad_after;
    pad_left_ = ww.pad_before;
    pad_right_ = ww.pad_after;
    nhwc_ = nhwc ? 1 : 0;
    shape_ = nhwc ? Shape{d[0], wh.out, ww.out, out_channel} : Shape{d[0], out_channel, wh.out, ww.out};
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;

    if (is_optimized_by_fc()) {
        use_fc_ = true;
    } else {
        // NHWC data of several channels goes through the MCU, which lays it out padded; else
        // SAME padding needs a padded copy of the input. The result is NCHW either way.
        if (in_channel > 1 && nhwc)
            device_ = Device::CpuNpu;
        else if (pad == "SAME")
            need_ds_padding_copy_ = true;
        if (out_channel > 1 && nhwc) need_expand_ = true;
    }

    extra_info_ = fmt::format("{}, strides: {}, {}", bytes_text(format), shape_text(s), bytes_text(pad));
    extra_attr_["conv_type"] = type_;
    extra_attr_["pad_top"] = pad_top_;
    extra_attr_["pad_bottom"] = pad_bottom_;
    extra_attr_["pad_left"] = pad_left_;
    extra_attr_["pad_right"] = pad_right_;
    extra_attr_["extra_info"] = extra_info_;
    extra_attr_["need_ds_padding_copy"] = need_ds_padding_copy_;
    return true;
}

void OpsConv2DBase::prepare_content() {}

std::vector<OpsBase*> OpsConv2DBase::zu_expand_ops() {
    auto* helper = ctx().make<OpsConv2D_1>(name_, attrs_);
    const std::vector<OpsBase*> outputs = output_ops_;
    helper->init({this}, outputs, this, Position::After);
    need_expand_ = false;
    return {helper};
}

void OpsConv2DBase::check_filter(std::string_view what) const {
    const OpsBase& filter = *input_ops_.at(1);
    if (!filter.content_prepared())
        error("{} {} must be prepared: its filter {} is not known at compile time", name_, what, filter.name());
    if (filter.output_ops().size() != 1)
        error("{} {} must be prepared: its filter {} has {} consumers, where the command embeds a filter read by "
              "one op only",
              name_, what, filter.name(), filter.output_ops().size());
}

namespace {

// Positions of the laid-out filter.
size_t laid_filter_size(const Shape& shape, const std::array<int64_t, 2>& dilation) {
    return static_cast<size_t>(shape[2] * shape[3] * ((shape[0] - 1) * dilation[0] + 1) * ((shape[1] - 1) * dilation[1] + 1));
}

// The filter's positions in the order the commands take them: kernel sets by output channel
// (shape[3]) then input channel (shape[2]), or the other way round with `input_major`; each
// kernel turned by 180 degrees with `reverse` and spread apart by the dilation. `put` gets,
// position by position, the index of the tap in the HWIO source, or -1 where the dilation leaves
// a zero between taps.
template <class Put>
void visit_laid_filter(const Shape& shape, bool reverse, int64_t dilation_h, int64_t dilation_w, bool input_major,
                       Put put) {
    const int64_t h = shape[0], w = shape[1], i_chan = shape[2], o_chan = shape[3];
    const int64_t real_h = (h - 1) * dilation_h + 1, real_w = (w - 1) * dilation_w + 1;
    const int64_t outer = input_major ? i_chan : o_chan, inner = input_major ? o_chan : i_chan;
    for (int64_t a = 0; a < outer; ++a)
        for (int64_t b = 0; b < inner; ++b) {
            const int64_t i = input_major ? b : a, j = input_major ? a : b;
            for (int64_t r = 0; r < real_h; ++r)
                for (int64_t c = 0; c < real_w; ++c) {
                    if (r % dilation_h != 0 || c % dilation_w != 0) {
                        put(int64_t{-1});
                        continue;
                    }
                    const int64_t k = r / dilation_h, m = c / dilation_w;
                    const int64_t sk = reverse ? h - 1 - k : k, sm = reverse ? w - 1 - m : m;
                    put(((sk * w + sm) * i_chan + j) * o_chan + i);
                }
        }
}

}  // namespace

const Shape& OpsConv2DBase::checked_filter_shape(const OpsBase& filter_op, int64_t values,
                                                 const std::array<int64_t, 2>& dilation) const {
    const std::optional<Shape>& shape = filter_op.shape();
    if (!shape || shape->size() < 4) bug("filter_transfer: {} of {} has no four-dimensional shape", name_, filter_op.name());
    if (values != (*shape)[0] * (*shape)[1] * (*shape)[2] * (*shape)[3])
        bug("filter_transfer: {} of {} holds {} values for the shape {}", name_, filter_op.name(), values,
            shape_text(*shape));
    if (dilation[0] < 1 || dilation[1] < 1) bug("filter_transfer: {} dilation [{}, {}]", name_, dilation[0], dilation[1]);
    return *shape;
}

std::vector<uint8_t> OpsConv2DBase::filter_layout(const OpsBase& filter_op, std::span<const uint8_t> src, size_t elem,
                                                  bool reverse, const std::array<int64_t, 2>& dilation,
                                                  bool input_major) const {
    const Shape& shape = checked_filter_shape(filter_op, static_cast<int64_t>(src.size() / elem), dilation);
    // The positions between taps stay 0, whose pattern is all zero bits in every format the
    // filter comes in.
    std::vector<uint8_t> out;
    out.reserve(laid_filter_size(shape, dilation) * elem);
    visit_laid_filter(shape, reverse, dilation[0], dilation[1], input_major, [&](int64_t from) {
        if (from < 0) out.insert(out.end(), elem, 0);
        else out.insert(out.end(), src.begin() + from * static_cast<int64_t>(elem), src.begin() + (from + 1) * static_cast<int64_t>(elem));
    });
    return out;
}

std::vector<double> OpsConv2DBase::filter_transfer(const OpsBase& filter_op, bool reverse,
                                                   const std::array<int64_t, 2>& dilation) const {
    if (!filter_op.value()) bug("filter_transfer: {} of {} has no value", name_, filter_op.name());
    const std::vector<double> src = filter_op.value()->to_doubles();
    const std::vector<uint8_t> laid = filter_layout(
        filter_op, {reinterpret_cast<const uint8_t*>(src.data()), src.size() * sizeof(double)}, sizeof(double), reverse, dilation);
    std::vector<double> out(laid.size() / sizeof(double));
    std::memcpy(out.data(), laid.data(), laid.size());
    return out;
}

HardValues OpsConv2DBase::filter_hard_value(const OpsBase& filter_op, bool reverse,
                                            const std::array<int64_t, 2>& dilation, bool input_major) const {
    if (!filter_op.value()) bug("filter_transfer: {} of {} has no value", name_, filter_op.name());
    const HostValues values = filter_op.host_values();
    const auto format = ctx().settings.float_format();
    const int64_t elem = ctx().settings.FLOAT_SIZE;
    if (!values.is_float32()) {
        HardValues whole{elem, std::vector<uint8_t>(static_cast<size_t>(values.size() * elem))};
        values.write(whole.bytes, format);
        whole.bytes = filter_layout(filter_op, whole.bytes, static_cast<size_t>(elem), reverse, dilation, input_major);
        return whole;
    }
    // Float32 taps are gathered in the commands' order a chunk at a time, each chunk converted
    // straight into the result: no converted copy of the whole filter in the filter's order.
    const std::span<const float> src = values.float32_values();
    const Shape& shape = checked_filter_shape(filter_op, static_cast<int64_t>(src.size()), dilation);
    HardValues laid{elem, {}};
    laid.bytes.reserve(laid_filter_size(shape, dilation) * static_cast<size_t>(elem));
    std::array<float, 256> chunk;  // on the stack, with the conversion's own buffers below it
    size_t filled = 0;
    const auto flush = [&] {
        const size_t at = laid.bytes.size();
        laid.bytes.resize(at + filled * static_cast<size_t>(elem));
        HostValues::float32({chunk.data(), filled}).write(std::span<uint8_t>(laid.bytes).subspan(at), format);
        filled = 0;
    };
    visit_laid_filter(shape, reverse, dilation[0], dilation[1], input_major, [&](int64_t from) {
        chunk[filled++] = from < 0 ? 0.0f : src[static_cast<size_t>(from)];
        if (filled == chunk.size()) flush();
    });
    flush();
    return laid;
}

std::vector<int64_t> OpsConv2DBase::padding_optimize() {
    if (!need_ds_padding_copy_) return {};
    const std::string format = data_format();
    check_data_format(*this, format);
    need_ds_padding_copy_ = false;
    const Shape& d = *input_ops_.at(0)->shape();
    const int64_t height = format == "NHWC" ? d.at(1) : d.at(2);
    const int64_t width = format == "NHWC" ? d.at(2) : d.at(3);
    return {height + pad_top_ + pad_bottom_, width + pad_left_ + pad_right_, pad_top_, pad_left_};
}

StagedInput OpsConv2DBase::stage_input(const Shape& input_shape, bool need_filter_padding, bool need_append) {
    const OpsBase& data = *input_ops_.at(0);
    const int64_t float_size = ctx().settings.FLOAT_SIZE;
    const int64_t batch = input_shape[0], in_channel = input_shape[1];
    const int64_t padded_plane = (input_shape[2] + pad_top_ + pad_bottom_) * (input_shape[3] + pad_left_ + pad_right_);
    StagedInput staged;
    if (device_ == Device::CpuNpu) {
        // The MCU lays the NHWC input out as padded NCHW planes in the scratch, border included.
        staged.common_size = batch * in_channel * padded_plane * float_size;
        staged.at = _get_addr(staged.common_size);
        priv_attr_ = {static_cast<uint32_t>(nhwc_), static_cast<uint32_t>(pad_top_), static_cast<uint32_t>(pad_bottom_),
                      static_cast<uint32_t>(pad_left_), static_cast<uint32_t>(pad_right_)};
        priv_attr_.push_back(static_cast<uint32_t>(staged.at.common_offs));
        need_fw_ = true;
        staged.npu_size = image().zudnn_mcu(required_type_id("the MCU layout pass"),
                                            {staged.at.npu_offs, need_append, &tail_cmd_offset_}, 0);
    } else if (need_ds_padding_copy_) {
        // The copies write the planes' windows; the border is the zero of a resident block that
        // no op wrote before.
        resident_mem_ = true;
        staged.common_size = batch * in_channel * padded_plane * float_size;
        staged.at = _get_addr(staged.common_size);
        const AddrDict addr_dict{data.addr_para().cpu_type, data.addr_para().cpu_offs, CPU_COMMON_ADDR,
                                 staged.at.common_offs, staged.common_size};
        staged.npu_size = _padding_copy(addr_dict, staged.at.npu_offs, input_shape, need_append);
    } else if (data.addr_para().cpu_type == CPU_IN_ADDR && need_filter_padding) {
        // The input's bytes by its shape: a view's own size may be 0.
        resident_mem_ = true;
        const int64_t copy_len = get_shape_num(*data.shape());
        staged.common_size = copy_len * float_size;
        staged.at = _get_addr(staged.common_size);
        staged.npu_size = image().zudnn_vector_copy({data.addr_para().cpu_type, data.addr_para().cpu_offs, copy_len},
                                                    {CPU_COMMON_ADDR, staged.at.common_offs, copy_len},
                                                    {staged.at.npu_offs, need_append, &tail_cmd_offset_});
    } else {
        staged.at = _get_addr();
        staged.input_addr_type = data.addr_para().cpu_type;
        staged.input_addr = data.addr_para().cpu_offs;
        staged.need_append = need_append;
        return staged;
    }
    staged.record_common_offs = staged.at.common_offs;
    staged.input_addr_type = CPU_COMMON_ADDR;
    staged.input_addr = staged.at.common_offs;
    staged.need_append = true;
    return staged;
}

void OpsConv2DBase::_calc_common_addr(bool need_append) {
    check_filter("Conv2D input op1");
    if (use_fc_) {
        _calc_conv2d_1x1(need_append);
        return;
    }
    refuse_empty_output();
    const std::string format = data_format();
    check_data_format(*this, format);
    const bool nhwc = format == "NHWC";
    const Shape input_shape = nhwc ? nchw_of(*input_ops_.at(0)->shape()) : *input_ops_.at(0)->shape();
    const Shape output_shape = nhwc ? nchw_of(*shape_) : *shape_;
    const std::vector<int64_t> s = strides();
    const Shape strides_shape = nhwc ? nchw_of(s) : s;

    ConvCommand cmd = prepare_conv_command("Conv2D", input_shape, output_shape, need_append);
    const CmdArray4D output = conv_output(cmd, output_shape);
    if (type_ == "Conv2D" || type_ == "DilatedConv2D")
        cmd.staged.npu_size += image().zudnn_conv2d(cmd.input(), cmd.filter(), dims4(strides_shape), output, conv_content(cmd));
    else if (type_ == "DepthwiseConv2dNative")
        cmd.staged.npu_size +=
            image().zudnn_depthwise_conv2d(cmd.input(), cmd.filter(), dims4(strides_shape), output, conv_content(cmd));
    else
        bug("Convolution operators do not support the {} operation!", type_);
    book_staged(cmd.staged);
}

OpsConv2DBase::ConvCommand OpsConv2DBase::prepare_conv_command(std::string_view what, Shape input_shape,
                                                               const Shape& output_shape, bool need_append) {
    if (output_shape[2] * output_shape[3] > LIMITED_CONV2D_COL_BIAS)
        error("{} {} can't support output height * width > 65535: {}", name_, what, shape_text(output_shape));
    const Shape& f = *input_ops_.at(1)->shape();
    const int64_t filter_height = (dilation_h_ - 1) * (f[0] - 1) + f[0];
    const int64_t filter_width = (dilation_w_ - 1) * (f[1] - 1) + f[1];
    ConvCommand cmd;
    cmd.filter_shape = {f[3], f[2], filter_height, filter_width};
    if (filter_height < 1 || filter_height > 11 || filter_width < 1 || filter_width > 11)
        error("{} {} can't support filter shape: {}", name_, what, shape_text(cmd.filter_shape));
    const bool need_filter_padding =
        filter_height == 1 || filter_height % 2 == 0 || filter_width == 1 || filter_width % 2 == 0;
    cmd.filter_data = filter_hard_value(*input_ops_[1], false, {dilation_h_, dilation_w_});

    cmd.staged = stage_input(input_shape, need_filter_padding, need_append);
    if (padding() == "SAME") {
        input_shape[2] += pad_top_ + pad_bottom_;
        input_shape[3] += pad_left_ + pad_right_;
    }
    cmd.input_dims = dims4(input_shape);
    return cmd;
}

void OpsConv2DBase::book_staged(const StagedInput& staged) {
    const int64_t cpu_size = size_;
    addr_para_.record(staged.at.cpu_offs, staged.record_common_offs, staged.at.npu_offs, cpu_size, staged.common_size,
                      staged.npu_size);
    _set_addr(cpu_size, staged.common_size, staged.npu_size, staged.at.common_offs);
}

// ---- Plain and depthwise convolutions --------------------------------------------------------

const OpTraits OpsConv2D::TRAITS{"Conv2D", 2, Device::Npu, notes::CONV2D};
OpsConv2D::OpsConv2D(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConv2D(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

const OpTraits OpsDepthwiseConv2dNative::TRAITS{"DepthwiseConv2dNative", 2, Device::Npu, notes::DEPTHWISE};
OpsDepthwiseConv2dNative::OpsDepthwiseConv2dNative(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConv2DBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

bool OpsDepthwiseConv2dNative::gen_shape() {
    if (data_format() != "NCHW") error("{} DepthwiseConv2dNative data format must be NCHW", name_);
    return OpsConv2DBase::gen_shape();
}

// ---- The NCHW-to-NHWC helpers ------------------------------------------------------------------

bool OpsNCHW2NHWC::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Conv2D_1 input_ops error!", name_);
    shape_ = *input_ops_[0]->shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsNCHW2NHWC::prepare_content() {}

void OpsNCHW2NHWC::_calc_common_addr(bool need_append) { _calc_mcu_addr(need_append); }

const OpTraits OpsConv2D_1::TRAITS{"Conv2D_1", 1, Device::Cpu, ""};
OpsConv2D_1::OpsConv2D_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsNCHW2NHWC(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsConv2D_1::prepare_content() {}

// ---- Registration -------------------------------------------------------------------------

FamilyRows conv2d_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsConv2D>(24, {"Conv2D", 35}, true),
        row<OpsDepthwiseConv2dNative>(78, {"DepthwiseConv2dNative", 89}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
