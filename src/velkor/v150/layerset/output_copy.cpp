#include "velkor/v150/layerset/output_copy.h"

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v150::layerset {

OpsOutputBase::OpsOutputBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx,
                             const char* class_text, Format out_format)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx), class_text_(class_text), out_format_(out_format) {
    is_resident_ = false;
}

bool OpsOutputBase::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{}{}{}, but it's {}", name_, class_text_, input_num_, input_ops_.size());
    shape_ = *input_ops_[0]->shape();
    // What it writes is in its own format, whatever its producer's.
    format = out_format_;
    size_ = shape_size();
    return true;
}

void OpsOutputBase::prepare_content() {
    // An output known at compile time leaves nothing for the device to deliver.
    if (input_content_prepared(input_ops_))
        error("output {} is a constant: the model computes nothing at run time", name_);
}

int64_t OpsOutputBase::source_addr() const {
    const OpsBase& input = *input_ops_[0];
    return memplan::get_relative_addr(memplan::get_addr_type(input.io_type()), input.data_addr);
}

int64_t OpsOutputBase::destination_addr() const {
    return memplan::get_relative_addr(memplan::get_addr_type(io_type_), data_addr);
}

int64_t OpsOutputBase::command_addr() const { return memplan::get_relative_addr(AddrRegion::Cmd, cmd_addr); }

// Registered as "Copy"; its ops call themselves "copy".
const OpTraits OpsCopy::TRAITS{"copy", 1, Device::Npu, ""};
OpsCopy::OpsCopy(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsOutputBase(TRAITS, std::move(name), std::move(attrs), ctx, " input num of Copy must be ",
                    Format::Fp16) {}

void OpsCopy::write_op_cmd(const EncoderContext& ctx) {
    // Dense on both sides; a scalar is one channel.
    const int64_t c = shape_->empty() ? 1 : shape_->back();
    CmdAttrs attrs;
    attrs.set("shape", *shape_);
    attrs.set("data_channel_bias_width", c);
    attrs.set("data_width_bias_width", int64_t{1});
    attrs.set("out_channel_bias_width", c);
    attrs.set("out_width_bias_width", int64_t{1});
    attrs.set("data_addr", source_addr());
    attrs.set("out_addr", destination_addr());
    attrs.set("cmd_addr", command_addr());
    // Half precision on both sides: nothing to rescale.
    attrs.set("data_format", Format::Fp16);
    attrs.set("out_format", Format::Fp16);
    attrs.set("data_scale", v180::numkit::op_unit_scale(Format::Fp16, 1.0, v180::numkit::UnitSide::In));
    attrs.set("out_scale", v180::numkit::op_unit_scale(Format::Fp16, 1.0, v180::numkit::UnitSide::Out));
    const auto result = gen_op_cmd_for(*this, CmdKind::Copy, attrs, ctx);
    cmd_type = result.names;
    cmd = result.words;
}

const OpTraits OpsFp16ToFp32::TRAITS{"Fp16ToFp32", 1, Device::Npu, ""};
OpsFp16ToFp32::OpsFp16ToFp32(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsOutputBase(TRAITS, std::move(name), std::move(attrs), ctx, " input num of Fp16ToFp32 must be ",
                    Format::Fp32) {}

void OpsFp16ToFp32::write_op_cmd(const EncoderContext& ctx) {
    CmdAttrs attrs;
    attrs.set("data_addr", source_addr());
    attrs.set("out_addr", destination_addr());
    attrs.set("cmd_addr", command_addr());
    attrs.set("shape", *input_ops_[0]->shape());
    const auto result = gen_op_cmd_for(*this, CmdKind::Fp16ToFp32, attrs, ctx);
    cmd_type = result.names;
    cmd = result.words;
}

// The op-type table's rows of this family.
FamilyRows output_copy_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsFp16ToFp32>("Fp16ToFp32", false),
        row<OpsCopy>("Copy", false),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
