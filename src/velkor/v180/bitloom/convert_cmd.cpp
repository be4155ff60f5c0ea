// Format conversions. Between float32 and the other formats the conversion unit does the work
// (dense tiles of at most 32 channels); between float16 and the integer formats a copy whose
// two sides differ in format does it.
#include "velkor/common/error.h"
#include "velkor/v180/bitloom/data_cmd.h"

namespace velkor::v180::bitloom {

const OpUnitLayout<FP16TOFP32_FIELDS> FP16TOFP32_CMD_LIST;

const OpUnitLayout<FP32TOINT16_FIELDS> FP32TOINT16_CMD_LIST;
const CmdLayout& FP32TOINT8_CMD_LIST = FP32TOINT16_CMD_LIST;
const CmdLayout& INT16TOFP32_CMD_LIST = FP32TOINT16_CMD_LIST;
const CmdLayout& INT8TOFP32_CMD_LIST = FP32TOINT16_CMD_LIST;

// The copy-based conversions emit copy commands.
const CmdLayout& FP16TOINT16_CMD_LIST = COPY_CMD_LIST;
const CmdLayout& FP16TOINT8_CMD_LIST = COPY_CMD_LIST;
const CmdLayout& Int16TOFp16_CMD_LIST = COPY_CMD_LIST;
const CmdLayout& Int8TOFp16_CMD_LIST = COPY_CMD_LIST;

namespace {

// A conversion the conversion unit does, and its mode.
struct UnitConversion {
    Format in, out;
    int64_t format_proc_mode;
};

const UnitConversion UNIT_CONVERSIONS[] = {
    {Format::Fp16, Format::Fp32, 1},
    {Format::Fp32, Format::Int8, 2},
    {Format::Fp32, Format::Int16, 3},
    {Format::Int8, Format::Fp32, 4},
    {Format::Int16, Format::Fp32, 5},
};

// A conversion rescales exactly when its layout has the scale fields.
template <const auto& Fields>
CmdResult gen_unit_convert_cmd(const LayoutOf<Fields>& layout, Format in, Format out, const CmdAttrs& attrs) {
    const UnitConversion* kind = nullptr;
    for (const UnitConversion& row : UNIT_CONVERSIONS)
        if (row.in == in && row.out == out) kind = &row;
    if (!kind) bug("no conversion from {} to {}", in, out);
    constexpr bool has_scales = Fields.has("in_scale");
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t data_addr = attrs.get_int("data_addr");
    const int64_t out_addr = attrs.get_int("out_addr");
    const Shape& shape = attrs.get_ints("shape");
    int64_t un_data_scale = 0;
    int64_t un_out_scale = 0;
    if constexpr (has_scales) {
        un_out_scale = numkit::float_to_uint(attrs.get_double("out_scale"));
        un_data_scale = numkit::float_to_uint(attrs.get_double("data_scale"));
    }
    const int64_t length = numkit::get_shape_num(shape);
    const int64_t in_size = numkit::format_row(in).bytes, out_size = numkit::format_row(out).bytes;

    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel) {
        CmdWriter cmd(layout, cmd_addr, index);
        cmd.set("data_addr", data_addr + offset * in_size);
        cmd.set("out_addr", out_addr + offset * out_size);
        cmd.set("format_proc_mode", kind->format_proc_mode);
        cmd.set("proc_type", 7);
        set_dense_tile(cmd, height, width, channel);
        if constexpr (has_scales) {
            cmd.set("in_scale", un_data_scale);
            cmd.set("out_scale", un_out_scale);
        }
        return cmd.take();
    };
    return OPCmd::gen_op_f32_flat_cmd(length, gen_one_cmd);
}

// A copy request from the conversion's own attributes with the kind's two formats.
CmdResult gen_copy_convert_cmd(Format data_format, Format out_format, const CmdAttrs& attrs, const EncoderContext& ctx) {
    CmdAttrs copy;
    static constexpr CmdKey kCopied[] = {"cmd_addr", "data_addr", "out_addr", "shape", "data_channel_bias_width",
                                         "out_channel_bias_width", "data_width_bias_width", "out_width_bias_width",
                                         "out_scale", "data_scale"};
    for (const CmdKey key : kCopied) copy.set(key, attrs.at(key));
    copy.set("data_format", data_format);
    copy.set("out_format", out_format);
    return CopyCmd{}.gen_cmd(copy, ctx);
}

}  // namespace

template <Format In, Format Out>
CmdResult ConvertCmd<In, Out>::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    // Float16 and the integer formats differ only in how a copy reads and writes them.
    if constexpr ((In == Format::Fp16 && Out != Format::Fp32) || Out == Format::Fp16)
        return gen_copy_convert_cmd(In, Out, attrs, ctx);
    else if constexpr (In == Format::Fp16)
        return gen_unit_convert_cmd(FP16TOFP32_CMD_LIST, In, Out, attrs);
    else
        return gen_unit_convert_cmd(FP32TOINT16_CMD_LIST, In, Out, attrs);
}

template class ConvertCmd<Format::Fp16, Format::Fp32>;
template class ConvertCmd<Format::Fp32, Format::Int16>;
template class ConvertCmd<Format::Fp32, Format::Int8>;
template class ConvertCmd<Format::Int16, Format::Fp32>;
template class ConvertCmd<Format::Int8, Format::Fp32>;
template class ConvertCmd<Format::Fp16, Format::Int16>;
template class ConvertCmd<Format::Fp16, Format::Int8>;
template class ConvertCmd<Format::Int16, Format::Fp16>;
template class ConvertCmd<Format::Int8, Format::Fp16>;

}  // namespace velkor::v180::bitloom
