// OpsPad: the padded shape and pad widths, folding, and the zero fill plus per-batch copy into
// the interior. Sizes and offsets count elements of the op's own format.
#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/v150/layerset/data_move.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/layout.h"

namespace velkor::v150::layerset {

const OpTraits OpsPad::TRAITS{"Pad", 2, Device::Npu, ""};
OpsPad::OpsPad(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    is_resident_ = false;
    cmd_op = CmdKind::Copy;
}

bool OpsPad::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (input_ops_.size() != 2) bug("Pad input_ops error!");
    const OpsBase& data_op = *input_ops_[0];
    const OpsBase& pads_op = *input_ops_[1];
    const Shape& pads_shape = *pads_op.shape();
    if (!pads_op.is_content_prepared() || pads_shape.size() != 2 || pads_shape[1] != 2)
        error("{} Pad input op1 must be prepared!", name_);
    const Shape& in_shape = *data_op.shape();
    if (static_cast<int64_t>(in_shape.size()) != pads_shape[0])
        error("{} Pad input_ops[1] error!", name_);
    const std::vector<int64_t> pads = int_value(*this, pads_op);
    if (pads.size() != 2 * in_shape.size())
        error("{} Pad input op1 holds {} numbers for {} axes", name_, pads.size(),
                                in_shape.size());
    for (int64_t p : pads)
        if (p < 0) error("{} Pad paddings {} must not be negative", name_, shape_text(pads));

    Shape shape;
    const std::string what = fmt::format("{} Pad paddings {} of the shape {}", name_, shape_text(pads), shape_text(in_shape));
    for (size_t i = 0; i < in_shape.size(); ++i)
        shape.push_back(add_or_fail(add_or_fail(pads[2 * i], in_shape[i], what), pads[2 * i + 1], what));
    size_ = tensor_bytes(*this, shape);
    shape_ = shape;
    if (get_shape_num(shape) <= 1) error("{} ({}): pad num must > 1", name_, type_);

    const auto row = [&](size_t i) { return std::pair{pads[2 * i], pads[2 * i + 1]}; };
    switch (in_shape.size()) {
        case 1:
            std::tie(pad_c0_, pad_c1_) = row(0);
            break;
        case 2:
            std::tie(pad_w0_, pad_w1_) = row(0);
            std::tie(pad_c0_, pad_c1_) = row(1);
            break;
        case 3:
            std::tie(pad_h0_, pad_h1_) = row(0);
            std::tie(pad_w0_, pad_w1_) = row(1);
            std::tie(pad_c0_, pad_c1_) = row(2);
            break;
        case 4:
            if (row(0) != std::pair<int64_t, int64_t>{0, 0})
                error("{} Pad 4D batch pad not support", name_);
            dim4_batch_ = in_shape[0];
            std::tie(pad_h0_, pad_h1_) = row(1);
            std::tie(pad_w0_, pad_w1_) = row(2);
            std::tie(pad_c0_, pad_c1_) = row(3);
            break;
        default:
            break;
    }
    return true;
}

void OpsPad::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    set_value(fold_node(*this, "Pad", {value_tensor(*input_ops_[0]), index_tensor(*this, *input_ops_[1])}));
    update_prepared_info();
}

void OpsPad::write_op_cmd(const EncoderContext& ctx) {
    if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
    const OpsBase& data_op = *input_ops_[0];
    const Shape& in = *data_op.shape();
    const Shape& out = *shape_;
    // Checked before the fill, so a refused pad leaves no commands behind.
    if (in.empty() || in.size() > 4) error("{} ({}): Pad input shape len > 4 not supported", name_, type_);

    CmdAttrs fill;
    fill.set("shape", out);
    fill.set("out_addr", data_relative_addr(*this, *this));
    fill.set("cmd_addr", cmd_relative_addr(*this, 0));
    fill.set("out_format", format);
    int64_t cmd_offset = append_cmds(*this, gen_op_cmd_for(*this, CmdKind::FILL, fill, ctx));

    const size_t n = in.size();
    // Positions per row are 1 where the data have no row axis.
    const int64_t data_channel = in[n - 1], out_channel = out[n - 1];
    const int64_t data_width = n >= 3 ? in[n - 2] : 1, out_width = n >= 3 ? out[n - 2] : 1;
    CmdAttrs copy;
    copy.set("data_channel_bias_width", data_channel);
    copy.set("data_width_bias_width", data_width);
    copy.set("out_channel_bias_width", out_channel);
    copy.set("out_width_bias_width", out_width);
    copy.set("shape", dim4_batch_ > 1 ? Shape(in.begin() + 1, in.end()) : in);
    set_copy_formats(copy, data_op, *this);
    const int64_t in_one_batch_size = tensor_bytes(data_op, in) / dim4_batch_;
    const int64_t out_one_batch_size = tensor_bytes(*this, out) / dim4_batch_;
    const int64_t pad_offset = (pad_h0_ * out_width * out_channel + pad_w0_ * out_channel + pad_c0_) * element_bytes(*this);
    for (int64_t b = 0; b < dim4_batch_; ++b) {
        copy.set("data_addr", data_relative_addr(*this, data_op, b * in_one_batch_size));
        copy.set("out_addr", data_relative_addr(*this, *this, b * out_one_batch_size + pad_offset));
        copy.set("cmd_addr", cmd_relative_addr(*this, cmd_offset));
        cmd_offset += append_cmds(*this, gen_op_cmd_for(*this, CmdKind::Copy, copy, ctx));
    }
}

// The op-type table's rows of this family.
FamilyRows pad_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsPad>("Pad", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
