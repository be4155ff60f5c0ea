// The convolution plus the add of a compile-time constant that follows it, as one op: it takes
// the place of both in the graph and the op order, and writes one convolution-plus-add command
// behind the staging of its input. NCHW data only.
#include <algorithm>
#include <any>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/conv2d.h"
#include "velkor/v100/ops/links.h"

namespace velkor::v100::ops {

namespace {

// The value the convolution left under `key`, when it left one of type T.
template <class T>
std::optional<T> left_by(const OpsBase& conv, const char* key) {
    const std::any* value = conv.extra_attr(key);
    if (!value) return std::nullopt;
    const T* typed = std::any_cast<T>(value);
    if (!typed) bug("{}: extra attribute {} holds another type", conv.name(), key);
    return *typed;
}

bool is_convolution(const OpsBase* op) { return op->type() == "Conv2D" || op->type() == "DepthwiseConv2dNative"; }

}  // namespace

const OpTraits OpsConv2DAdd::TRAITS{"Conv2DAdd", 3, Device::Npu, ""};
OpsConv2DAdd::OpsConv2DAdd(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConv2D(TRAITS, std::move(name), std::move(attrs), ctx) {}

void OpsConv2DAdd::init(const std::vector<OpsBase*>& material_ops, OpsBase* relative_op, Position position) {
    if (material_ops.size() < 2) bug("{}: a merged convolution-plus-add needs the convolution and the add", name_);
    OpsBase* conv2d_op = material_ops[0];
    OpsBase* add = material_ops[1];
    conv_type_ = left_by<std::string>(*conv2d_op, "conv_type").value_or("");
    need_ds_padding_copy_ = left_by<bool>(*conv2d_op, "need_ds_padding_copy").value_or(false);
    pad_top_ = left_by<int64_t>(*conv2d_op, "pad_top").value_or(0);
    pad_bottom_ = left_by<int64_t>(*conv2d_op, "pad_bottom").value_or(0);
    pad_left_ = left_by<int64_t>(*conv2d_op, "pad_left").value_or(0);
    pad_right_ = left_by<int64_t>(*conv2d_op, "pad_right").value_or(0);
    padding_ = left_by<std::string>(*conv2d_op, "padding");
    strides_ = left_by<std::vector<int64_t>>(*conv2d_op, "strides");
    data_format_ = left_by<std::string>(*conv2d_op, "data_format");
    extra_info_ = left_by<std::string>(*conv2d_op, "extra_info").value_or("");
    // The no-argument steps the driver asks later answer from the add.
    add_op_ = add;

    replace_ref_target_op(conv2d_op);
    gen_op_id(relative_op, position);
    insert(conv2d_op, add);
    gen_shape();
    prepare_content();
    exe_info_ = conv2d_op->exe_info();
}

void OpsConv2DAdd::insert(OpsBase* conv2d_op, OpsBase* add) {
    std::vector<OpsBase*> addends;
    for (OpsBase* input : add->input_ops())
        if (!is_convolution(input)) addends.push_back(input);
    std::vector<OpsBase*> inputs = conv2d_op->input_ops();
    inputs.insert(inputs.end(), addends.begin(), addends.end());
    input_ops_ = std::move(inputs);
    output_ops_ = add->output_ops();
    for (OpsBase* producer : conv2d_op->input_ops()) links::replace_all(producer->output_ops(), conv2d_op, this);
    for (OpsBase* producer : addends) links::replace_all(producer->output_ops(), add, this);
    links::repoint_readers(*add, this);
}

bool OpsConv2DAdd::gen_shape() {
    if (!add_op_) bug("{}: the merged convolution-plus-add has no add to take its shape from", name_);
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (!add_op_->shape()) bug("{}: merged with {}, which has no shape", name_, add_op_->name());
    shape_ = *add_op_->shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsConv2DAdd::prepare_content() {
    if (!add_op_) bug("{}: the merged convolution-plus-add has no add to take its value from", name_);
    if (_input_op_no_exe()) return;
    content_prepared_ = add_op_->content_prepared();
    set_value(add_op_->value());
}

void OpsConv2DAdd::_calc_common_addr(bool need_append) {
    const OpsBase& data = *input_ops_.at(0);
    const OpsBase& addend = *input_ops_.at(2);
    check_filter("Conv2DAdd input1");
    if (!addend.content_prepared())
        error("{} Conv2DAdd input1 must be prepared: its addend {} is not known at compile time", name_, addend.name());
    if (data_format() != "NCHW") bug("{}: a merged convolution-plus-add on {} data", name_, data_format());
    refuse_empty_output();

    const Shape output_shape = *shape_;
    const Shape strides_shape = strides();
    Shape add_shape = *addend.shape();
    if (add_shape.size() == 1) add_shape = {add_shape[0], 1, 1};
    const CmdArray4D add_operand{NPU_ADDR, -1, dims4(add_shape), addend.host_values()};

    ConvCommand cmd = prepare_conv_command("Conv2DAdd", *data.shape(), output_shape, need_append);
    const CmdArray4D output = conv_output(cmd, output_shape);
    if (conv_type_ == "Conv2D")
        cmd.staged.npu_size +=
            image().zudnn_conv2d_add(cmd.input(), cmd.filter(), dims4(strides_shape), add_operand, output, conv_content(cmd));
    else if (conv_type_ == "DepthwiseConv2dNative")
        cmd.staged.npu_size += image().zudnn_depthwise_conv2d_add(cmd.input(), cmd.filter(), dims4(strides_shape),
                                                                  add_operand, output, conv_content(cmd));
    else
        bug("{}: a merged convolution-plus-add of the convolution type \"{}\"", name_, conv_type_);
    book_staged(cmd.staged);
}

}  // namespace velkor::v100::ops
