// OpsPoolBase: attributes, the supported window, output shape, folding and FLOPs, and the
// command attributes of OpsMaxPool and OpsAvgPool.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/v150/layerset/conv2d.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/kernel_fold.h"
#include "velkor/v150/layerset/operand_formats.h"
#include "velkor/v150/layerset/reduce.h"
#include "velkor/v180/costcount.h"

namespace velkor::v150::layerset {

namespace {

std::string list_text(const std::vector<int64_t>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

}  // namespace

OpsPoolBase::OpsPoolBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
    is_resident_ = false;
    cmd_op = CmdKind::Pool;
    _parse_attrs();
}

constexpr std::string_view NOTE_POOL =
    "数据格式只支持NHWC\n"
    "池化窗口H和W范围必须是1-15\n"
    "池化窗口H和W不能都是1\n"
    "池化窗口H和stride_h必须相同，池化窗口W和stride_w必须相同";

const OpTraits OpsMaxPool::TRAITS{"MaxPool", 1, Device::Npu, NOTE_POOL};
OpsMaxPool::OpsMaxPool(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsPoolBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsAvgPool::TRAITS{"AvgPool", 1, Device::Npu, NOTE_POOL};
OpsAvgPool::OpsAvgPool(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsPoolBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

// TensorFlow gives only the data format a default.
void OpsPoolBase::_parse_attrs() {
    padding_ = attr_text(*this, "padding");
    ksize_ = attr_ints(*this, "ksize", std::nullopt);
    strides_ = attr_ints(*this, "strides", std::nullopt);
    data_format_ = attr_text(*this, "data_format", "NHWC");
}

bool OpsPoolBase::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Pool input num error", name_);
    const Shape& in_shape = *input_ops_[0]->shape();
    const bool positive = std::all_of(in_shape.begin(), in_shape.end(), [](int64_t d) { return d >= 1; });
    if (in_shape.size() != 4 || !positive)
        error("{} Pool input0 shape error{}", name_, input_shape_note(in_shape, "[N, H, W, C]"));
    if (data_format_ != "NHWC")
        error("{} Pool input0 shape error", name_);
    const std::vector<int64_t>& ksize = ksize_;
    const std::vector<int64_t>& strides = strides_;
    if (ksize.size() != 4 || strides.size() != 4)
        error("{} ksize {} and strides {} must have 4 entries", name_, list_text(ksize),
                                list_text(strides));
    // The pool command's own window rules; a constant input is folded with the reference kernels
    // whatever its window.
    const bool folded = input_ops_[0]->is_content_prepared();
    if (!folded && ksize != strides)
        error("{} ksize is not equal to strides: ksize {}, strides {}; the pool command steps by its window: cut "
              "the graph before the pool (OUTPUT_OPS) and pool on the host",
              name_, list_text(ksize), list_text(strides));
    // The pool command walks height and width only; a window across images or channels would
    // change the output's batch or channels.
    if (ksize[0] != 1 || ksize[3] != 1)
        error("{} ({}): ksize {} pools over the batch or channel dimension; only height and "
                                "width can be pooled",
                                name_, type_, list_text(ksize));
    if (!folded && !(1 <= ksize[1] && ksize[1] <= 15 && 1 <= ksize[2] && ksize[2] <= 15))
        error("{} ksize must in range [1, 15]", name_);
    const int64_t in_height = in_shape[1], in_width = in_shape[2], channel = in_shape[3];
    const int64_t k_height = ksize[1], k_width = ksize[2], s_height = strides[1], s_width = strides[2];
    if (std::min({k_height, k_width, s_height, s_width}) < 1)
        error("{} ({}): ksize {} and strides {} must be positive", name_, type_, list_text(ksize), list_text(strides));
    if (!folded && (in_height % k_height != 0 || in_width % k_width != 0))
        error("{} ({}): pool input shape {} ksize {} not supported, input h/w must be divisible by ksize", name_, type_,
              shape_text(in_shape), list_text(ksize));

    const std::string& padding = padding_;
    int64_t out_height = 0, out_width = 0;
    // Written so that no step overflows whatever the window and strides: (out - 1) * stride
    // stays below the input.
    if (padding == "SAME") {
        out_height = ceil_div(in_height, s_height);
        out_width = ceil_div(in_width, s_width);
        const int64_t pad_h = std::max<int64_t>(0, (out_height - 1) * s_height - in_height + k_height);
        const int64_t pad_w = std::max<int64_t>(0, (out_width - 1) * s_width - in_width + k_width);
        pads_ = {pad_h / 2, pad_h - pad_h / 2, pad_w / 2, pad_w - pad_w / 2};
    } else if (padding == "VALID") {
        out_height = in_height >= k_height ? (in_height - k_height) / s_height + 1 : 0;
        out_width = in_width >= k_width ? (in_width - k_width) / s_width + 1 : 0;
        pads_ = {0, 0, 0, 0};
    } else {
        error("{} Pool padding not supported", name_);
    }
    if (!folded && pads_ != std::array<int64_t, 4>{0, 0, 0, 0})
        error("{} Pool padding not supported", name_);
    if (out_height < 1 || out_width < 1)
        error("{} ({}): ksize {} is larger than its input {}", name_, type_, list_text(ksize), shape_text(in_shape));

    shape_ = Shape{in_shape[0], out_height, out_width, channel};
    size_ = shape_size();
    extra_info_ = fmt::format("{}, strides: {}, k_size: {}, {}", bytes_literal(data_format_), list_text(strides),
                              list_text(ksize), bytes_literal(padding));
    return true;
}

void OpsPoolBase::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    set_value(fold_with_kernel(*this, {input_value_tensor(*this, *input_ops_[0])}));
    update_prepared_info();
}

int64_t OpsPoolBase::get_flops() const {
    // The window is read from "ksize"; the shape step admits NHWC data only.
    return v180::costcount::flops_pool(input_ops_.at(0)->shape().value_or(Shape{}), shape_.value_or(Shape{}),
                                       {{"ksize", ksize_}, {"data_format", data_format_}});
}

void OpsPoolBase::write_op_cmd(const EncoderContext& ctx) {
    if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
    const auto [kind, attrs] = cmd_request();
    CmdResult result = gen_op_cmd_for(*this, kind, attrs, ctx);
    cmd_type = std::move(result.names);
    cmd = std::move(result.words);
}

CmdAttrs OpsPoolBase::io_attrs() const {
    const OpsBase& data = *input_ops_.at(0);
    CmdAttrs attrs;
    attrs.set("data_addr", get_relative_addr(get_addr_type(data.io_type()), data.data_addr));
    attrs.set("out_addr", get_relative_addr(get_addr_type(io_type_), data_addr));
    attrs.set("cmd_addr", get_relative_addr(AddrRegion::Cmd, cmd_addr));
    set_op_unit_operand(attrs, "data", *this, data, "data", UnitSide::In);
    set_op_unit_operand(attrs, "out", *this, *this, "output", UnitSide::Out);
    return attrs;
}

CmdAttrs OpsPoolBase::pool_attrs(const char* pool_mode) const {
    const Shape& shape = *input_ops_.at(0)->shape();
    CmdAttrs attrs = io_attrs();
    attrs.set("pool_height", window_height());
    attrs.set("pool_width", window_width());
    // The window's area itself, not its reciprocal; every area up to 225 is exact.
    if (std::string_view(pool_mode) == "AvgPool")
        attrs.set("pool_h_w", static_cast<int64_t>(v180::numkit::scalar_float32_to_float16(
                                  static_cast<double>(window_height() * window_width()))));
    attrs.set("pool_mode", std::string(pool_mode));
    attrs.set("shape", shape);
    attrs.set("data_channel_bias_width", shape[3]);
    attrs.set("data_width_bias_width", shape[2]);
    attrs.set("out_channel_bias_width", shape[3]);
    attrs.set("out_width_bias_width", shape[2] / window_width());
    return attrs;
}

std::pair<CmdKind, CmdAttrs> OpsMaxPool::cmd_request() const {
    if (window_height() != 1 || window_width() != 1) return {CmdKind::Pool, pool_attrs("MaxPool")};
    // The output equals the input: one dense copy.
    const Shape& shape = *input_ops_.at(0)->shape();
    const int64_t c = shape.back();
    CmdAttrs attrs = io_attrs();
    attrs.set("data_channel_bias_width", c);
    attrs.set("data_width_bias_width", int64_t{1});
    attrs.set("out_channel_bias_width", c);
    attrs.set("out_width_bias_width", int64_t{1});
    attrs.set("shape", Shape{1, get_shape_num(Shape(shape.begin(), shape.end() - 1)), c});
    return {CmdKind::Copy, attrs};
}

std::pair<CmdKind, CmdAttrs> OpsAvgPool::cmd_request() const { return {CmdKind::Pool, pool_attrs("AvgPool")}; }

// The op-type table's rows of this family.
FamilyRows pool_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsMaxPool>("MaxPool", true),
        row<OpsAvgPool>("AvgPool", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
