// The element-wise op-unit kinds: tensor with tensor, tensor with scalar, tensor with a
// per-channel vector, scalar with tensor, and the squared difference as two tensor-tensor steps.
#include "velkor/v180/bitloom/element_wise_cmd.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

const OpUnitLayout<ELEMENT_WISE_FIELDS> ELEMENT_WISE_CMD_LIST;

const OpUnitLayout<TENSOR_SCALAR_FIELDS> TENSOR_SCALAR_CMD_LIST;

const OpUnitLayout<TENSOR_VECTOR_FIELDS> TENSOR_VECTOR_CMD_LIST;

const OpUnitLayout<TENSOR_TENSOR_FIELDS> TENSOR_TENSOR_CMD_LIST;

}  // namespace velkor::v180::bitloom

namespace velkor::v180::bitloom {

namespace {

// The tensor-tensor modes; the tensor-vector kind shares them.
std::optional<int64_t> tensor_tensor_mode(const std::string& calc_type) {
    if (calc_type == "Add" || calc_type == "AddV2" || calc_type == "BiasAdd") return 0;
    if (calc_type == "Sub") return 1;
    if (calc_type == "Mul") return 2;
    if (calc_type == "Div") return 3;
    return std::nullopt;
}

}  // namespace

CmdResult ElementWiseCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext&) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t length = numkit::get_shape_num(attrs.get_ints("shape"));
    const std::string& calc_type = attrs.get_text("calc_type");
    const auto calc_type_id = tensor_tensor_mode(calc_type);
    if (!calc_type_id) bug("calc_type {} not supported", calc_type);
    const OpOperand in0(attrs, "data0", "in0_format");
    const OpOperand in1(attrs, "data1", "in1_format");
    const OpOperand out(attrs, "out", "out_format");

    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel) {
        CmdWriter cmd(ELEMENT_WISE_CMD_LIST, cmd_addr, index);
        set_two_input_operands(cmd, index, offset, in0, in1, out);
        cmd.set("tensor_tensor_proc_mode", *calc_type_id);
        cmd.set("proc_type", 5);
        set_dense_tile(cmd, height, width, channel);
        return cmd.take();
    };
    return OPCmd::gen_op_flat_cmd(length, gen_one_cmd);
}

CmdResult TensorScalarCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext&) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t length = numkit::get_shape_num(attrs.get_ints("shape"));
    const std::string& calc_type = attrs.get_text("calc_type");
    const int64_t scalar = attrs.get_int("scalar");
    static constexpr std::pair<std::string_view, int64_t> kModes[] = {
        {"Add", 0}, {"AddV2", 0}, {"BiasAdd", 0}, {"Sub", 1},     {"Mul", 2},
        {"Div", 3}, {"Pow", 4},   {"Exp", 5},     {"Log", 6},     {"Maximum", 7}, {"Minimum", 8},
    };
    const auto mode = std::find_if(std::begin(kModes), std::end(kModes), [&](const auto& m) { return m.first == calc_type; });
    if (mode == std::end(kModes)) bug("tensor-scalar calc_type {} not supported", calc_type);
    const int64_t calc_type_id = mode->second;
    const OpOperand in(attrs, "data", "in_format");
    const OpOperand out(attrs, "out", "out_format");

    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel) {
        CmdWriter cmd(TENSOR_SCALAR_CMD_LIST, cmd_addr, index);
        set_operand<IN_SLOT>(cmd, in, offset);
        set_operand<OUT_SLOT>(cmd, out, offset);
        cmd.set("tensor_proc_mode", calc_type_id);
        cmd.set("proc_type", 6);
        set_dense_tile(cmd, height, width, channel);
        cmd.set("para", scalar);
        return cmd.take();
    };
    return OPCmd::gen_op_flat_cmd(length, gen_one_cmd);
}

CmdResult TensorRScalarCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext&) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t length = numkit::get_shape_num(attrs.get_ints("shape"));
    const std::string& calc_type = attrs.get_text("calc_type");
    const int64_t para = attrs.get_int("scalar");
    int64_t calc_type_id;
    if (calc_type == "RSub" || calc_type == "Sub")
        calc_type_id = 1;
    else if (calc_type == "RDiv" || calc_type == "Div" || calc_type == "RealDiv")
        calc_type_id = 3;
    else
        bug("reversed tensor-scalar calc_type {} not supported", calc_type);
    // The tensor is input 1; input 0 is the constant in `para`, in half precision, without a scale.
    const OpOperand in1(attrs, "data", "in1_format");
    const OpOperand out(attrs, "out", "out_format");

    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel) {
        CmdWriter cmd(TENSOR_TENSOR_CMD_LIST, cmd_addr, index);
        set_both_cache_clears(cmd, index);
        cmd.set("in0_format", 0);
        cmd.set("data0_addr", v150::memplan::BASE_FE_ADDR);
        set_operand<IN1_SLOT>(cmd, in1, offset);
        set_operand<OUT_SLOT>(cmd, out, offset);
        cmd.set("tensor_tensor_proc_mode", calc_type_id);
        cmd.set("proc_type", 5);
        set_dense_tile(cmd, height, width, channel);
        cmd.set("para", para);
        return cmd.take();
    };
    return OPCmd::gen_op_flat_cmd(length, gen_one_cmd);
}

CmdResult TensorVectorCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const Shape& shape = attrs.get_ints("shape");
    const std::string& calc_type = attrs.get_text("calc_type");
    const auto calc_type_id = tensor_tensor_mode(calc_type);
    if (!calc_type_id) bug("tensor-vector calc_type {} not supported", calc_type);
    if (shape.empty()) bug("tensor-vector shape [] has no channel dimension");
    const auto height_width = OPCmd::get_bias_height_width(shape);
    if (!height_width)
        error("tensor-vector shape {} cannot be cut into rows of at most {} positions", shape_text(shape),
              OPCmd::UNIT_WIDTH);
    const int64_t channel = shape.back();
    const OpOperand in0(attrs, "data0", "in0_format");
    const OpOperand in1(attrs, "data1", "in1_format");
    const OpOperand out(attrs, "out", "out_format");

    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t full_channel,
                           int64_t cur_channel) {
        CmdWriter cmd(TENSOR_VECTOR_CMD_LIST, cmd_addr, index);
        set_two_input_operands(cmd, index, offset, in0, in1, out);
        cmd.set("tensor_vector_proc_mode", *calc_type_id);
        cmd.set("proc_type", 4);
        set_strided_tile(cmd, height, width, cur_channel, full_channel, width, full_channel, width);
        return cmd.take();
    };
    return OPCmd::gen_op_bias_cmd(height_width->height, height_width->width, channel, gen_one_cmd,
                                  ctx.op_unit_channels.fp16);
}

CmdResult SquaredDifferenceCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t data0_addr = attrs.get_int("data0_addr");
    const int64_t data1_addr = attrs.get_int("data1_addr");
    const int64_t tmp_addr = attrs.get_int("tmp_addr");
    const int64_t out_addr = attrs.get_int("out_addr");
    const Format data0_format = attrs.get_format("data0_format");
    const Format data1_format = attrs.get_format("data1_format");
    const Format out_format = attrs.get_format("out_format");
    const double data0_scale = attrs.get_double("data0_scale");
    const double data1_scale = attrs.get_double("data1_scale");
    const double out_scale = attrs.get_double("out_scale");
    const Shape& shape = attrs.get_ints("shape");

    // The difference goes to the scratch area at the square root of the output's step, so that
    // its square lands on the output's scale.
    if (out_format != Format::Int8 && out_format != Format::Int16)
        error("squared difference out_format {} not supported: it takes int8 or int16", out_format);
    if (!(out_scale > 0)) error("squared difference needs a positive out_scale, not {}", out_scale);
    const double q = static_cast<double>(numkit::format_row(out_format).max);
    const double r = std::sqrt(out_scale / q);

    CmdAttrs sub_attrs = {
        {"cmd_addr", cmd_addr},         {"data0_addr", data0_addr},     {"data1_addr", data1_addr},
        {"out_addr", tmp_addr},         {"data0_format", data0_format}, {"data1_format", data1_format},
        {"out_format", out_format},     {"data0_scale", data0_scale},   {"data1_scale", data1_scale},
        {"out_scale", 1.0 / r},         {"shape", shape},               {"calc_type", std::string("Sub")},
    };
    CmdResult result = ElementWiseCmd{}.gen_cmd(sub_attrs, ctx);

    const int64_t mul_cmd_addr = cmd_addr + static_cast<int64_t>(result.words.size()) * numkit::UINT_SIZE;
    CmdAttrs mul_attrs = {
        {"cmd_addr", mul_cmd_addr}, {"data0_addr", tmp_addr},     {"data1_addr", tmp_addr},
        {"out_addr", out_addr},     {"data0_format", out_format}, {"data1_format", out_format},
        {"out_format", out_format}, {"data0_scale", r},           {"data1_scale", r},
        {"out_scale", 1.0 / out_scale}, {"shape", shape},         {"calc_type", std::string("Mul")},
    };
    CmdResult square = ElementWiseCmd{}.gen_cmd(mul_attrs, ctx);
    result.names.insert(result.names.end(), square.names.begin(), square.names.end());
    result.words.insert(result.words.end(), square.words.begin(), square.words.end());
    return result;
}

}  // namespace velkor::v180::bitloom
