// Max and average pooling as NPU pool commands, which read and write NCHW: NHWC data of several
// channels, and any input that SAME padding pads, goes through an MCU pre-pass that lays it out
// padded; an NHWC result of several channels is turned back by an MCU helper behind the pool.
// A pool feeding a convolution that owes a padded copy of its input writes straight into that
// padded plane instead.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/conv2d.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/notes.h"
#include "velkor/v100/ops/pool.h"

namespace velkor::v100::ops {

OpsPoolBase::OpsPoolBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}

void OpsPoolBase::_parse_attrs() {
    try {
        padding_ = attr_text(*this, "padding");
        ksize_ = attr_ints(*this, "ksize", std::nullopt);
        strides_ = attr_ints(*this, "strides", std::nullopt);
        data_format_ = attr_text(*this, "data_format");
    } catch (const std::exception& e) {
        print_parse_error(e);
    }
}

// A field the parse left unset is read again through the shared reader, which names what is
// wrong with the attribute.
std::string OpsPoolBase::padding() const { return padding_ ? *padding_ : attr_text(*this, "padding"); }
std::vector<int64_t> OpsPoolBase::ksize() const { return ksize_ ? *ksize_ : attr_ints(*this, "ksize", std::nullopt); }
std::vector<int64_t> OpsPoolBase::strides() const {
    return strides_ ? *strides_ : attr_ints(*this, "strides", std::nullopt);
}
std::string OpsPoolBase::data_format() const { return data_format_ ? *data_format_ : attr_text(*this, "data_format"); }

bool OpsPoolBase::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} MaxPool input num error", name_);
    const Shape& shape = *input_ops_[0]->shape();
    if (shape.size() != 4) error("{} MaxPool input0 shape error", name_);
    const std::string format = data_format();
    check_data_format(*this, format);
    const std::vector<int64_t> k = ksize(), s = strides();
    check_four(*this, "ksize", k);
    check_four(*this, "strides", s);
    const std::string pad = padding();
    check_padding(*this, pad);

    const bool nhwc = format == "NHWC";
    const int64_t in_height = nhwc ? shape[1] : shape[2], in_width = nhwc ? shape[2] : shape[3];
    const int64_t channel = nhwc ? shape[3] : shape[1];
    const int64_t k_height = nhwc ? k[1] : k[2], k_width = nhwc ? k[2] : k[3];
    const int64_t s_height = nhwc ? s[1] : s[2], s_width = nhwc ? s[2] : s[3];
    nhwc_ = nhwc ? 1 : 0;
    const auto [wh, ww] = plane_window(*this, "window", {in_height, in_width}, {k_height, k_width}, {s_height, s_width}, pad);
    pad_top_ = wh.pad_before;
    pad_bottom_ = wh.pad_after;
    pad_left_ = ww.pad_before;
    pad_right_ = ww.pad_after;
    shape_ = nhwc ? Shape{shape[0], wh.out, ww.out, channel} : Shape{shape[0], channel, wh.out, ww.out};
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    // The pool command reads NCHW planes that already hold their pads.
    if (wh.pad_total() > 0 || ww.pad_total() > 0 || (channel > 1 && nhwc)) {
        device_ = Device::CpuNpu;
        // Window and input are below 2^31 each: the padded sides are sums that fit.
        area_bytes(*this, {shape[0], channel, in_height + wh.pad_total(), in_width + ww.pad_total()},
                   fmt::format("ksize {} and strides {} pad its input to", shape_text(k), shape_text(s)));
    }
    if (channel > 1 && nhwc) need_expand_ = true;
    extra_info_ = fmt::format("{}, strides: {}, k_size: {}, {}", bytes_text(format), shape_text(s), shape_text(k),
                              bytes_text(pad));
    return true;
}

void OpsPoolBase::prepare_content() {}

std::vector<OpsBase*> OpsPoolBase::zu_expand_ops() {
    OpsBase* helper = nullptr;
    if (type_ == "MaxPool")
        helper = ctx().make<OpsMaxPool_1>(name_, attrs_);
    else if (type_ == "AvgPool")
        helper = ctx().make<OpsAvgPool_1>(name_, attrs_);
    else
        error("{} Pool type error!", name_);
    const std::vector<OpsBase*> outputs = output_ops_;
    helper->init({this}, outputs, this, Position::After);
    need_expand_ = false;
    return {helper};
}

std::vector<int64_t> OpsPoolBase::padded_output_plane() {
    if (output_ops_.size() != 1 || need_expand_) return {};
    OpsBase* consumer = output_ops_[0];
    const std::string& type = consumer->type();
    if (type != "Conv2D" && type != "Conv2DAdd" && type != "DepthwiseConv2dNative") return {};
    // The runtime reads a model output as it is, and a convolution reads a padded plane only as
    // its data input.
    if (is_model_output(io_type_) || consumer->input_ops().empty() || consumer->input_ops()[0] != this) return {};
    auto* conv = dynamic_cast<OpsConv2DBase*>(consumer);
    if (!conv) bug("{}: its consumer {} of type {} is no convolution op", name_, consumer->name(), type);
    return conv->padding_optimize();
}

void OpsPoolBase::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    const OpsBase& data = *input_ops_.at(0);
    const std::string format = data_format();
    check_data_format(*this, format);
    const bool nhwc = format == "NHWC";
    Shape input_shape = nhwc ? nchw_of(*data.shape()) : *data.shape();
    const Shape output_shape = nhwc ? nchw_of(*shape_) : *shape_;
    const Shape ksize_shape = nhwc ? nchw_of(ksize()) : ksize();
    const Shape strides_shape = nhwc ? nchw_of(strides()) : strides();
    const int64_t float_size = ctx().settings.FLOAT_SIZE;

    std::vector<int64_t> bias_info = padded_output_plane();
    if (!bias_info.empty()) {
        // The plane's border is the zero of a resident block that only this pool writes, and
        // only inside its window.
        size_ = output_shape[0] * output_shape[1] * bias_info[0] * bias_info[1] * float_size;
        resident_mem_ = true;
    } else {
        bias_info = {output_shape[2], output_shape[3], 0, 0};
    }

    int64_t common_size = 0, record_common_offs = -1, npu_size = 0;
    int64_t input_addr_type = 0, input_addr = -1;
    AddrTriple at;
    bool append = need_append;
    if (device_ == Device::CpuNpu) {
        // The MCU lays the input out as padded NCHW planes in the scratch, border included.
        common_size = input_shape[0] * input_shape[1] * (input_shape[2] + pad_top_ + pad_bottom_) *
                      (input_shape[3] + pad_left_ + pad_right_) * float_size;
        at = _get_addr(common_size);
        record_common_offs = at.common_offs;
        priv_attr_ = {static_cast<uint32_t>(nhwc_), static_cast<uint32_t>(pad_top_), static_cast<uint32_t>(pad_bottom_),
                      static_cast<uint32_t>(pad_left_), static_cast<uint32_t>(pad_right_)};
        priv_attr_.push_back(static_cast<uint32_t>(at.common_offs));
        input_addr = at.common_offs;
        input_addr_type = CPU_COMMON_ADDR;
        need_fw_ = true;
        npu_size = image().zudnn_mcu(required_type_id("the MCU layout pass"), {at.npu_offs, need_append, &tail_cmd_offset_}, 0);
        append = true;
    } else {
        at = _get_addr();
        input_addr = data.addr_para().cpu_offs;
        input_addr_type = data.addr_para().cpu_type;
    }
    nativebridge::PoolPads pads;
    if (padding() == "SAME") {
        input_shape[2] += pad_top_ + pad_bottom_;
        input_shape[3] += pad_left_ + pad_right_;
        pads = {pad_top_, pad_bottom_, pad_left_, pad_right_};
    }
    int64_t pool_type = POOL_MAX;
    if (type_ == "MaxPool")
        pool_type = POOL_MAX;
    else if (type_ == "AvgPool")
        pool_type = POOL_AVG;
    else
        error("{} Pool type error!", name_);
    npu_size += image().zudnn_pool({input_addr_type, input_addr, dims4(input_shape)}, dims4(ksize_shape),
                                   dims4(strides_shape), {addr_para_.cpu_type, at.cpu_offs, dims4(output_shape)}, pool_type,
                                   {bias_info[0], bias_info[1], bias_info[2], bias_info[3]},
                                   {at.npu_offs + npu_size, append, &tail_cmd_offset_}, pads);
    const int64_t cpu_size = size_;
    addr_para_.record(at.cpu_offs, record_common_offs, at.npu_offs, cpu_size, common_size, npu_size);
    _set_addr(cpu_size, common_size, npu_size, at.common_offs);
}

const OpTraits OpsMaxPool::TRAITS{"MaxPool", 1, Device::Npu, notes::POOL};
OpsMaxPool::OpsMaxPool(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsPoolBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

const OpTraits OpsMaxPool_1::TRAITS{"MaxPool_1", 1, Device::Cpu, ""};
OpsMaxPool_1::OpsMaxPool_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsNCHW2NHWC(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsMaxPool_1::prepare_content() {}

const OpTraits OpsAvgPool::TRAITS{"AvgPool", 1, Device::Npu, notes::POOL};
OpsAvgPool::OpsAvgPool(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsPoolBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

const OpTraits OpsAvgPool_1::TRAITS{"AvgPool_1", 1, Device::Cpu, ""};
OpsAvgPool_1::OpsAvgPool_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsNCHW2NHWC(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsAvgPool_1::prepare_content() {}

// ---- Registration -------------------------------------------------------------------------

FamilyRows pool_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsMaxPool>(25, {"MaxPool", 36}, true),
        row<OpsAvgPool>(26, {"AvgPool", 90}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
