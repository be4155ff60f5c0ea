#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/ops.h"

namespace velkor::v180::ops {

namespace memplan = v150::memplan;

OpsFormatConvert::OpsFormatConvert(const v150::layerset::OpTraits& traits, std::string name, AttrMap attrs,
                                   OpContext& ctx, Format in_format, Format out_format)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx), in_format_(in_format), out_format_(out_format) {
    cmd_op = bitloom::parse_cmd_kind(type_);
    if (!cmd_op) bug("{}: no command kind converts as {}", name_, type_);
    // Its consumers read the format of what it writes.
    format = out_format_;
}

bool OpsFormatConvert::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} input num of {} must be {}, but it's {}", name_, type_, input_num_, input_ops_.size());
    shape_ = *input_ops_[0]->shape();
    // What it writes is in its own format, whatever its producer's.
    format = out_format_;
    size_ = shape_size();
    // Integer data it writes carry the scale of the tensor it converts, unless a record gave one.
    if (!scale && numkit::is_integer(out_format_)) scale = input_ops_[0]->scale;
    return true;
}

void OpsFormatConvert::write_op_cmd(const EncoderContext& ctx) {
    const OpsBase& input = *input_ops_[0];
    const bool to_int = numkit::is_integer(out_format_);
    // The integer side carries the tensor's step; the float side is the value itself.
    const double step = to_int ? (scale ? *scale : require_scale(input)) : require_scale(input);
    const double data_scale = numkit::op_unit_scale(in_format_, step, numkit::UnitSide::In);
    const double out_scale = numkit::op_unit_scale(out_format_, step, numkit::UnitSide::Out);

    const Shape& shape = *shape_;
    bitloom::CmdAttrs cmd_attrs;
    cmd_attrs.set("cmd_addr", memplan::get_relative_addr(memplan::AddrRegion::Cmd, cmd_addr));
    cmd_attrs.set("data_addr", memplan::get_relative_addr(memplan::get_addr_type(input.io_type()), input.data_addr));
    cmd_attrs.set("out_addr", memplan::get_relative_addr(memplan::get_addr_type(io_type_), data_addr));
    cmd_attrs.set("shape", shape);
    if (in_format_ == Format::Fp16 || out_format_ == Format::Fp16) {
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
    const auto result = bitloom::gen_op_cmd(*cmd_op, cmd_attrs, ctx);
    cmd_type = result.names;
    cmd = result.words;
}

#define VELKOR_CONVERT_OP_DEF(Class, Type, In, Out)                                              \
    const v150::layerset::OpTraits Class::TRAITS{Type, 1, v150::layerset::Device::Npu, ""};      \
    Class::Class(std::string name, AttrMap attrs, OpContext& ctx)                         \
        : OpsFormatConvert(TRAITS, std::move(name), std::move(attrs), ctx, In, Out) {}
VELKOR_CONVERT_OP_DEF(OpsFp32ToInt8, "Fp32ToInt8", Format::Fp32, Format::Int8)
VELKOR_CONVERT_OP_DEF(OpsFp32ToInt16, "Fp32ToInt16", Format::Fp32, Format::Int16)
VELKOR_CONVERT_OP_DEF(OpsFp16ToInt8, "Fp16ToInt8", Format::Fp16, Format::Int8)
VELKOR_CONVERT_OP_DEF(OpsFp16ToInt16, "Fp16ToInt16", Format::Fp16, Format::Int16)
VELKOR_CONVERT_OP_DEF(OpsInt8ToFp32, "Int8ToFp32", Format::Int8, Format::Fp32)
VELKOR_CONVERT_OP_DEF(OpsInt16ToFp32, "Int16ToFp32", Format::Int16, Format::Fp32)
VELKOR_CONVERT_OP_DEF(OpsInt8ToFp16, "Int8ToFp16", Format::Int8, Format::Fp16)
VELKOR_CONVERT_OP_DEF(OpsInt16ToFp16, "Int16ToFp16", Format::Int16, Format::Fp16)
#undef VELKOR_CONVERT_OP_DEF

namespace {

template <class T>
OpsBase* make(std::string name, OpContext& ctx, v150::layerset::OpArena& arena) {
    return arena.make<T>(std::move(name), AttrMap{}, ctx);
}

struct ConvertRow {
    Format in, out;
    OpsBase* (*make)(std::string, OpContext&, v150::layerset::OpArena&);
};

constexpr ConvertRow CONVERT_OPS[] = {
    {Format::Fp32, Format::Int8, &make<OpsFp32ToInt8>},   {Format::Fp32, Format::Int16, &make<OpsFp32ToInt16>},
    {Format::Fp16, Format::Int8, &make<OpsFp16ToInt8>},   {Format::Fp16, Format::Int16, &make<OpsFp16ToInt16>},
    {Format::Int8, Format::Fp32, &make<OpsInt8ToFp32>},   {Format::Int16, Format::Fp32, &make<OpsInt16ToFp32>},
    {Format::Int8, Format::Fp16, &make<OpsInt8ToFp16>},   {Format::Int16, Format::Fp16, &make<OpsInt16ToFp16>},
};

}  // namespace

OpsBase* make_format_convert(Format in, Format out, std::string name, OpContext& ctx,
                             v150::layerset::OpArena& arena) {
    for (const ConvertRow& row : CONVERT_OPS)
        if (row.in == in && row.out == out) return row.make(std::move(name), ctx, arena);
    return nullptr;
}

}  // namespace velkor::v180::ops
