#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/ops.h"

namespace velkor::v180::ops {

namespace memplan = v150::memplan;

OpsFormatConvert::OpsFormatConvert(std::string name, AttrMap attrs, RefManager& aliasbook, std::string type,
                                   std::string in_format, std::string out_format)
    : OpsBase(std::move(name), std::move(attrs), aliasbook),
      in_format_(std::move(in_format)),
      out_format_(std::move(out_format)) {
    type_ = std::move(type);
    device_ = "npu";
    input_num_ = 1;
    cmd_op = type_;
    // Its consumers read the format of what it writes.
    format = out_format_;
}

bool OpsFormatConvert::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    VELKOR_ASSERT(static_cast<int64_t>(input_ops_.size()) == input_num_,
                  fmt::format("[ERROR] {} input num of {} must be {}, but it's {}", name_, type_, input_num_,
                              input_ops_.size()));
    shape_ = *input_ops_[0]->shape();
    size_ = numkit::get_shape_bytes(*shape_, element_size(out_format_), name_);
    // Integer data it writes carry the scale of the tensor it converts, unless a record gave one.
    if (!scale && (out_format_ == "int8" || out_format_ == "int16")) scale = input_ops_[0]->scale;
    return true;
}

void OpsFormatConvert::write_op_cmd() {
    const OpsBase& input = *input_ops_[0];
    const bool to_int = out_format_ == "int8" || out_format_ == "int16";
    // The integer side carries the tensor's scale; the float side is the value itself.
    const double int_scale = to_int ? (scale ? *scale : require_scale(input)) : require_scale(input);
    const double data_scale = to_int ? 1.0 : int_scale;
    const double out_scale = to_int ? int_scale : 1.0;

    const Shape& shape = *shape_;
    bitloom::CmdAttrs cmd_attrs;
    cmd_attrs.set("cmd_addr", memplan::get_relative_addr("CMD", cmd_addr));
    cmd_attrs.set("data_addr", memplan::get_relative_addr(memplan::get_addr_type(input.io_type()), input.data_addr));
    cmd_attrs.set("out_addr", memplan::get_relative_addr(memplan::get_addr_type(io_type_), data_addr));
    cmd_attrs.set("shape", shape);
    if (in_format_ == "fp16" || out_format_ == "fp16") {
        // A strided copy that converts as it copies: both sides walk the same dense layout, a
        // scalar as one channel.
        const int64_t c = shape.empty() ? 1 : shape.back();
        cmd_attrs.set("data_channel_bias_width", c);
        cmd_attrs.set("out_channel_bias_width", c);
        cmd_attrs.set("data_width_bias_width", int64_t{1});
        cmd_attrs.set("out_width_bias_width", int64_t{1});
    }
    cmd_attrs.set("out_scale", out_scale);
    cmd_attrs.set("data_scale", data_scale);
    const auto result = bitloom::gen_op_cmd(type_, cmd_attrs);
    cmd_type = result.names;
    cmd = result.words;
}

#define VELKOR_CONVERT_OP_DEF(Class, Type, In, Out) \
    Class::Class(std::string name, AttrMap attrs, RefManager& aliasbook) \
        : OpsFormatConvert(std::move(name), std::move(attrs), aliasbook, Type, In, Out) {}
VELKOR_CONVERT_OP_DEF(OpsFp32ToInt8, "Fp32ToInt8", "fp32", "int8")
VELKOR_CONVERT_OP_DEF(OpsFp32ToInt16, "Fp32ToInt16", "fp32", "int16")
VELKOR_CONVERT_OP_DEF(OpsFp16ToInt8, "Fp16ToInt8", "fp16", "int8")
VELKOR_CONVERT_OP_DEF(OpsFp16ToInt16, "Fp16ToInt16", "fp16", "int16")
VELKOR_CONVERT_OP_DEF(OpsInt8ToFp32, "Int8ToFp32", "int8", "fp32")
VELKOR_CONVERT_OP_DEF(OpsInt16ToFp32, "Int16ToFp32", "int16", "fp32")
VELKOR_CONVERT_OP_DEF(OpsInt8ToFp16, "Int8ToFp16", "int8", "fp16")
VELKOR_CONVERT_OP_DEF(OpsInt16ToFp16, "Int16ToFp16", "int16", "fp16")
#undef VELKOR_CONVERT_OP_DEF

}  // namespace velkor::v180::ops
