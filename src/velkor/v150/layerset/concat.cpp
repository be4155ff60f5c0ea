// OpsConcatBase with Concat, ConcatV2 and Pack: shapes, folding, and one strided copy series
// per input into its column block of the output rows.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset/concat.h"
#include "velkor/v150/layerset/data_move.h"
#include "velkor/v150/layerset/family_rows.h"

namespace velkor::v150::layerset {

namespace {

int64_t count_from(const Shape& shape, int64_t from) { return get_shape_num(Shape(shape.begin() + from, shape.end())); }
int64_t count_before(const Shape& shape, int64_t to) { return get_shape_num(Shape(shape.begin(), shape.begin() + to)); }

}  // namespace

OpsConcatBase::OpsConcatBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
    is_resident_ = false;
    cmd_op = CmdKind::Copy;
}

bool OpsConcatBase::gen_shape(int64_t axis, const std::vector<OpsBase*>& data_ops) {
    if (!input_op_shape_prepared()) return false;
    const Shape& shape = *data_ops.front()->shape();
    const auto rank = static_cast<int64_t>(shape.size());
    const int64_t normalised = axis < 0 ? axis + rank : axis;
    if (normalised < 0 || normalised >= rank)
        error("Concat {} axis {} is out of range for data shape {}", name_, axis,
                                shape_text(shape));
    axis_ = normalised;
    const auto refuse = [&](const char* what) {
        return Error(fmt::format("[ERROR] Concat {} {} error, axis: {}, data shape {}!", name_, what, axis_,
                                 shape_text(shape)));
    };
    int64_t new_dim_size = 0;
    for (const OpsBase* op : data_ops) {
        const Shape& s = *op->shape();
        if (!std::equal(s.begin(), s.begin() + std::min<int64_t>(axis_, static_cast<int64_t>(s.size())), shape.begin()) ||
            static_cast<int64_t>(s.size()) <= axis_)
            throw refuse("shape");
        if (s.size() != shape.size() || !std::equal(s.begin() + axis_ + 1, s.end(), shape.begin() + axis_ + 1))
            throw refuse("shape2");
        new_dim_size += s[static_cast<size_t>(axis_)];
    }
    Shape out = shape;
    out[static_cast<size_t>(axis_)] = new_dim_size;
    size_ = tensor_bytes(*this, out);
    shape_ = std::move(out);
    return true;
}

void OpsConcatBase::write_op_cmd(const std::vector<OpsBase*>& input_ops, const Shape& out_shape,
                                 const EncoderContext& ctx) {
    if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
    const int64_t output_channel = count_from(out_shape, axis_);
    int64_t cmd_offset = 0;
    int64_t output_channel_offset = 0;
    CmdAttrs cmd_attrs;
    for (const OpsBase* data_op : input_ops) {
        const Shape& in = *data_op->shape();
        const int64_t input_width = axis_ != 0 ? count_before(in, axis_) : 1;
        const int64_t input_channel = count_from(in, axis_);
        cmd_attrs.set("shape", Shape{1, input_width, input_channel});
        cmd_attrs.set("data_channel_bias_width", input_channel);
        cmd_attrs.set("data_width_bias_width", int64_t{1});
        cmd_attrs.set("out_channel_bias_width", output_channel);
        cmd_attrs.set("out_width_bias_width", int64_t{1});
        cmd_attrs.set("data_addr", data_relative_addr(*this, *data_op));
        cmd_attrs.set("out_addr", data_relative_addr(*this, *this, output_channel_offset * element_bytes(*this)));
        cmd_attrs.set("cmd_addr", cmd_relative_addr(*this, cmd_offset));
        set_copy_formats(cmd_attrs, *data_op, *this);
        cmd_offset += append_cmds(*this, gen_op_cmd_for(*this, CmdKind::Copy, cmd_attrs, ctx));
        output_channel_offset += input_channel;
    }
}

OpsConcatAxisInput::OpsConcatAxisInput(const OpTraits& traits, std::string name, AttrMap attrs,
                                       OpContext& ctx, bool axis_first)
    : OpsConcatBase(traits, std::move(name), std::move(attrs), ctx), axis_first_(axis_first) {}

OpsBase& OpsConcatAxisInput::axis_op() const { return axis_first_ ? *input_ops_.front() : *input_ops_.back(); }

std::vector<OpsBase*> OpsConcatAxisInput::data_ops() const {
    return axis_first_ ? std::vector<OpsBase*>(input_ops_.begin() + 1, input_ops_.end())
                       : std::vector<OpsBase*>(input_ops_.begin(), input_ops_.end() - 1);
}

bool OpsConcatAxisInput::gen_shape() {
    // Waiting for every input's shape first lets an axis that is folded later in the walk be
    // retried instead of refused.
    if (!input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) < input_num_)
        error("{} {} input_ops error!", name_, type_);
    const char* index = axis_first_ ? "0" : "[-1]";
    if (!axis_op().is_content_prepared())
        error("{} {} input op{} must be prepared!", name_, type_, index);
    const std::vector<int64_t> axis = int_value(*this, axis_op());
    if (axis.size() != 1) error("{} {} input_ops[{}] error!", name_, type_, axis_first_ ? "0" : "-1");
    return OpsConcatBase::gen_shape(axis[0], data_ops());
}

void OpsConcatAxisInput::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    std::vector<tf::Tensor> inputs;
    for (const OpsBase* op : data_ops()) inputs.push_back(value_tensor(*op));
    inputs.push_back(tf::Tensor::from_int64s(tf::DT_INT64, {}, {axis_}));
    set_value(fold_node(*this, "ConcatV2", inputs));
    update_prepared_info();
}

void OpsConcatAxisInput::write_op_cmd(const EncoderContext& ctx) { OpsConcatBase::write_op_cmd(data_ops(), *shape_, ctx); }

const OpTraits OpsConcat::TRAITS{"Concat", 2, Device::Npu, NOTE_DIMS_AT_COMPILE_TIME};
OpsConcat::OpsConcat(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsConcatAxisInput(TRAITS, std::move(name), std::move(attrs), ctx, true) {}

const OpTraits OpsConcatV2::TRAITS{"ConcatV2", 2, Device::Npu, NOTE_DIMS_AT_COMPILE_TIME};
OpsConcatV2::OpsConcatV2(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsConcatAxisInput(TRAITS, std::move(name), std::move(attrs), ctx, false) {}

const OpTraits OpsPack::TRAITS{"Pack", 1, Device::Npu, ""};
OpsPack::OpsPack(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsConcatBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    axis_ = attr_int(*this, "axis", 0);
}

bool OpsPack::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    const auto n = static_cast<int64_t>(input_ops_.size());
    if (n < input_num_) error("{} Pack input_ops error!", name_);
    Shape shape = *input_ops_[0]->shape();
    const auto rank = static_cast<int64_t>(shape.size());
    const int64_t axis = axis_ < 0 ? axis_ + rank + 1 : axis_;
    if (axis < 0 || axis > rank)
        error("{} Pack axis {} is out of range for inputs of shape {}", name_, axis_,
                                shape_text(shape));
    for (const OpsBase* op : input_ops_)
        if (*op->shape() != shape)
            error("{} Pack input {} has shape {}, not the {} of {}", name_, op->name(),
                                    shape_text(*op->shape()), shape_text(shape), input_ops_[0]->name());
    axis_ = axis;
    shape.insert(shape.begin() + axis_, n);
    size_ = tensor_bytes(*this, shape);
    shape_ = std::move(shape);
    return true;
}

void OpsPack::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    std::vector<tf::Tensor> inputs;
    for (const OpsBase* op : input_ops_) inputs.push_back(value_tensor(*op));
    AttrMap attrs;
    attrs["axis"].set_i(axis_);
    set_value(fold_node(*this, "Pack", inputs, attrs));
    update_prepared_info();
}

// Stacking along a new axis a lays the inputs out as joining them along their axis a: input
// k fills columns k x (its elements from a on) of every output row. A new last axis is the
// same with one element per column, so the output's own shape serves as the joined view.
void OpsPack::write_op_cmd(const EncoderContext& ctx) { OpsConcatBase::write_op_cmd(input_ops_, *shape_, ctx); }

// The op-type table's rows of this family.
FamilyRows concat_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsConcat>("Concat", true),
        row<OpsConcatV2>("ConcatV2", true),
        row<OpsPack>("Pack", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
