// OpsSplit, which holds its outputs stacked, and OpsSubSplit, the view of one of them.
#include <charconv>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/v150/layerset/concat.h"
#include "velkor/v150/layerset/data_move.h"
#include "velkor/v150/layerset/family_rows.h"

namespace velkor::v150::layerset {

const OpTraits OpsSplit::TRAITS{"Split", 2, Device::Npu, ""};
OpsSplit::OpsSplit(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    is_resident_ = false;
}

std::vector<int64_t> OpsSplit::get_split_shape(const Shape& shape, int64_t dim) {
    const auto rank = static_cast<int64_t>(shape.size());
    const auto d = static_cast<size_t>(dim < 0 ? dim + rank : dim);
    return {get_shape_num(Shape(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(d))), shape.at(d),
            get_shape_num(Shape(shape.begin() + static_cast<std::ptrdiff_t>(d) + 1, shape.end()))};
}

bool OpsSplit::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    cmd_op = CmdKind::Copy;
    num_split_ = attr_int(*this, "num_split");
    if (num_split_ < 1)
        error("{} (Split): attribute \"num_split\" is {}; a split makes one output or more",
                                name_, num_split_);
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} Split input_ops error!", name_);
    if (!input_ops_[0]->is_content_prepared())
        error("{} Split input op0 must be prepared!", name_);
    const std::vector<int64_t> axis = int_value(*this, *input_ops_[0]);
    if (axis.size() != 1) error("{} Split input_ops[0] error!", name_);
    OpsBase& data_op = *input_ops_[1];
    const Shape& data_shape = *data_op.shape();
    const auto rank = static_cast<int64_t>(data_shape.size());
    if (axis[0] < -rank || axis[0] >= rank)
        error("{} Split axis {} is out of range for data of shape {}", name_, axis[0],
                                shape_text(data_shape));
    dim_ = axis[0] < 0 ? axis[0] + rank : axis[0];
    const auto d = static_cast<size_t>(dim_);
    // Every output takes an equal share.
    if (data_shape[d] % num_split_ != 0)
        error("{} Split: dimension {} of {} does not divide into {} parts", name_, dim_,
                                shape_text(data_shape), num_split_);
    Shape shape = data_shape;
    shape[d] = data_shape[d] / num_split_;
    const int64_t no_split_num = get_shape_num(Shape(shape.begin(), shape.begin() + dim_));
    shape.insert(shape.begin(), num_split_);
    size_ = tensor_bytes(*this, shape);
    shape_ = std::move(shape);
    // Nothing but single elements before the axis: the outputs lie stacked in the data already.
    // A constant is folded instead, so that the outputs own their values.
    if (no_split_num == 1 && !data_op.is_content_prepared()) refer_to(&data_op, RefMode::OptiValueRef, 0);
    return true;
}

void OpsSplit::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    AttrMap attrs;
    attrs["num_split"].set_i(num_split_);
    set_value(fold_node(*this, "Split", {tf::Tensor::from_int64s(tf::DT_INT64, {}, {dim_}), value_tensor(*input_ops_[1])},
                        attrs));
    update_prepared_info();
}

void OpsSplit::write_op_cmd(const EncoderContext& ctx) {
    if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
    const OpsBase& data_op = *input_ops_[1];
    const std::vector<int64_t> split_shape = get_split_shape(*data_op.shape(), dim_);
    const int64_t height = split_shape[0], width = split_shape[1], channel = split_shape[2];
    const int64_t q = width / num_split_;
    CmdAttrs cmd_attrs;
    int64_t in_offset = 0, out_offset = 0;
    if (channel == 1) {
        // Nothing after the axis: the axis is the copy's channel.
        cmd_attrs.set("shape", Shape{1, height, q});
        cmd_attrs.set("data_channel_bias_width", width);
        cmd_attrs.set("data_width_bias_width", int64_t{1});
        cmd_attrs.set("out_channel_bias_width", q);
        cmd_attrs.set("out_width_bias_width", int64_t{1});
        in_offset = q;
        out_offset = height * q;
    } else {
        cmd_attrs.set("shape", Shape{height, q, channel});
        cmd_attrs.set("data_channel_bias_width", channel);
        cmd_attrs.set("data_width_bias_width", width);
        cmd_attrs.set("out_channel_bias_width", channel);
        cmd_attrs.set("out_width_bias_width", q);
        in_offset = channel * q;
        out_offset = get_shape_num(*shape_) / num_split_;
    }
    set_copy_formats(cmd_attrs, data_op, *this);
    int64_t cmd_offset = 0;
    for (const OpsBase* output_op : output_ops_) {
        const auto* sub = dynamic_cast<const OpsSubSplit*>(output_op);
        if (!(sub)) bug("{} reads Split {} without a SubSplit", output_op->name(), name_);
        const int64_t k = sub->aux();
        cmd_attrs.set("data_addr", data_relative_addr(*this, data_op, k * in_offset * element_bytes(data_op)));
        cmd_attrs.set("out_addr", data_relative_addr(*this, *this, k * out_offset * element_bytes(*this)));
        cmd_attrs.set("cmd_addr", cmd_relative_addr(*this, cmd_offset));
        cmd_offset += append_cmds(*this, gen_op_cmd_for(*this, CmdKind::Copy, cmd_attrs, ctx));
    }
}

const OpTraits OpsSubSplit::TRAITS{"SubSplit", 1, Device::Ignore, ""};
OpsSubSplit::OpsSubSplit(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    auto colon = name_.find(':');
    if (colon == std::string::npos) return;
    const char* first = name_.data() + colon + 1;
    const char* last = name_.data() + name_.size();
    auto [end, ec] = std::from_chars(first, last, aux_);
    if (ec != std::errc() || end != last || first == last || aux_ < 0)
        error<ValueError>("{}: output index \"{}\" is not an integer", model_name(name_), model_name(std::string_view(first, last)));
}

bool OpsSubSplit::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} SubSplit input_ops error!", name_);
    OpsBase& split = *input_ops_[0];
    const Shape& stacked = *split.shape();
    if (stacked.empty() || aux_ >= stacked[0])
        error("{} reads output {} of {}, which has {}", name_, aux_, split.name(),
                                stacked.empty() ? 0 : stacked[0]);
    Shape shape(stacked.begin() + 1, stacked.end());
    size_ = tensor_bytes(*this, shape);
    // A folded Split hands each output its own value; otherwise the output is its share of the
    // Split's data.
    if (!split.is_content_prepared()) refer_to(&split, RefMode::OptiValueRef, aux_ * size_);
    shape_ = std::move(shape);
    return true;
}

void OpsSubSplit::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    const Value& stacked = *input_ops_[0]->value();
    const auto num = static_cast<size_t>(get_shape_num(*shape_));
    const auto from = static_cast<size_t>(aux_) * num;
    if (!(from + num <= stacked.size())) bug("{} has no value of output {}", input_ops_[0]->name(), aux_);
    set_value(Value(stacked.begin() + static_cast<std::ptrdiff_t>(from),
                    stacked.begin() + static_cast<std::ptrdiff_t>(from + num)));
    update_prepared_info();
}

// The op-type table's rows of this family.
FamilyRows split_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsSplit>("Split", true),
        row<OpsSubSplit>("SubSplit", false),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
