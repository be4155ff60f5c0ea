// The reduction op-unit kind: sum, mean, maximum and minimum along one axis, over all elements,
// over the innermost (channel) axis or over the width.
//
// One channel unit, OP_FP16_UNIT_CHANNEL of the encoder context, cuts every slice, chooses every plan and counts every
// scratch entry, so the commands never need more scratch than was reserved. Partial results in
// the scratch area are binary16 whatever the input and output formats; every command of a
// request carries the request's two scales.
#include "velkor/v180/bitloom/reduce_cmd.h"

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

const OpUnitLayout<REDUCE_FIELDS> REDUCE_CMD_LIST;

namespace {

constexpr int64_t FP16_CODE = 0;  // the scratch area's partial results
constexpr int64_t MAX_STRIDE_24 = (int64_t{1} << 24) - 1;
constexpr int64_t MAX_STRIDE_16 = (int64_t{1} << 16) - 1;

// The channel field is 8 bits wide, and a unit of 0 cuts nothing.
int64_t reduce_unit_channel(const EncoderContext& ctx) {
    const int64_t unit = ctx.op_unit_channels.fp16;
    if (unit < 1 || unit > 255)
        error("OP_FP16_UNIT_CHANNEL {} not supported by the reduce command: its channel unit is 1 to 255{}", unit,
              given_at(ctx.config, "OP_FP16_UNIT_CHANNEL"));
    return unit;
}

// Refuses what the commands of `dim` cannot hold, before any size or word is made.
void check_reduce_limits(const ReduceCmd::DimType& dim, int64_t unit) {
    const auto [h, w, c] = dim.hwc;
    if (dim.kind == "reduce_all") {
        // The last command reads every partial result as the channels of one position.
        if (c > unit && CmdAssist::ceil_div(c, unit) > unit) error("Reduce num {} is not supported", c);
    } else if (dim.kind == "reduce_channel") {
        if (CmdAssist::ceil_div(c, unit) > unit) error("Reduce channel num {} is not supported", c);
        if (w > OPCmd::UNIT_WIDTH) error("Reduce height num {} or width num {} is not supported", 1, w);
        if (w * c > MAX_STRIDE_24) error("Reduce channel num {} over width num {} is not supported", c, w);
    } else if (dim.kind == "reduce_width") {
        if (h > OPCmd::UNIT_HEIGHT || w > OPCmd::UNIT_WIDTH)
            error("Reduce height num {} or width num {} is not supported", h, w);
        if (c > MAX_STRIDE_16 || w * c > MAX_STRIDE_24) error("Reduce channel num {} is not supported", c);
    } else {
        bug("reduce_dim_type {} error", dim.kind);
    }
}

// What one reduce command reads and writes; the header and the common fields come from the
// request.
struct ReduceCommand {
    int64_t height = 1;
    int64_t width = 1;
    int64_t channel = 0;
    int64_t data_addr = 0;
    int64_t out_addr = 0;
    int64_t in_format = 0;
    int64_t out_format = 0;
    int64_t in_wc_stride = 0;
    int64_t in_c_stride = 0;
    int64_t out_wc_stride = 0;
    int64_t out_c_stride = 0;
    double divisor = 1.0;
};

class ReduceRequest {
public:
    explicit ReduceRequest(const CmdAttrs& attrs)
        : cmd_addr(attrs.get_int("cmd_addr")),
          tmp_addr(attrs.get_int("tmp_addr")),
          // The input format is reported first when both are wrong.
          in(attrs, "data", "in_format"),
          out(attrs, "out", "out_format"),
          reduce_mode(ReduceCmd::_get_reduce_mode(attrs.get_text("reduce_type"))),
          is_mean(attrs.get_text("reduce_type") == "Mean") {}

    const int64_t cmd_addr, tmp_addr;
    const OpOperand in, out;
    const int64_t reduce_mode;
    const bool is_mean;

    // Appends command `result.names.size()` of the chain.
    void emit(CmdResult& result, int64_t reduce_axis, const ReduceCommand& pass) const {
        const int64_t index = static_cast<int64_t>(result.names.size());
        CmdWriter cmd(REDUCE_CMD_LIST, cmd_addr, index);
        cmd.set("reduce_axis", reduce_axis);
        cmd.set("reduce_mode", reduce_mode);
        cmd.set("proc_type", 3);
        cmd.set("height", pass.height);
        cmd.set("width", pass.width);
        cmd.set("channel", pass.channel);
        cmd.set("data_addr", pass.data_addr);
        cmd.set("in_format", pass.in_format);
        cmd.set("out_addr", pass.out_addr);
        cmd.set("out_format", pass.out_format);
        cmd.set("in_wc_stride", pass.in_wc_stride);
        cmd.set("in_c_stride", pass.in_c_stride);
        cmd.set("out_wc_stride", pass.out_wc_stride);
        cmd.set("out_c_stride", pass.out_c_stride);
        cmd.set("para", numkit::scalar_float32_to_float16(pass.divisor));
        cmd.set("in_scale", numkit::float_to_uint(in.scale));
        cmd.set("out_scale", numkit::float_to_uint(out.scale));
        const std::vector<uint32_t> words = cmd.take();
        result.names.emplace_back(REDUCE_CMD_LIST.name);
        result.words.insert(result.words.end(), words.begin(), words.end());
    }

    // The divisor of the command that writes the output: the count itself, not its reciprocal.
    double divisor(int64_t count) const { return is_mean ? static_cast<double>(count) : 1.0; }
};

// One command per slice of channels over the whole height and width, input to output.
CmdResult gen_reduce_width_cmd(const ReduceRequest& req, int64_t height, int64_t width, int64_t channel,
                               int64_t unit) {
    CmdResult result;
    const int64_t loop_num = CmdAssist::ceil_div(channel, unit);
    for (int64_t i = 0; i < loop_num; ++i)
        req.emit(result, 1,
                 {.height = height,
                  .width = width,
                  .channel = i == loop_num - 1 ? channel - (loop_num - 1) * unit : unit,
                  .data_addr = req.in.at(i * unit),
                  .out_addr = req.out.at(i * unit),
                  .in_format = req.in.code,
                  .out_format = req.out.code,
                  .in_wc_stride = width * channel,
                  .in_c_stride = channel,
                  .out_wc_stride = channel,
                  .out_c_stride = channel,
                  .divisor = req.divisor(width)});
    return result;
}

// One command when the channels fit one slice; otherwise one partial command per slice into
// the scratch area (each position's partial results side by side) and a final command.
CmdResult gen_reduce_channel_cmd(const ReduceRequest& req, int64_t width, int64_t channel, int64_t unit) {
    CmdResult result;
    const int64_t loop_num = CmdAssist::ceil_div(channel, unit);
    if (loop_num == 1) {
        req.emit(result, 0,
                 {.width = width,
                  .channel = channel,
                  .data_addr = req.in.addr,
                  .out_addr = req.out.addr,
                  .in_format = req.in.code,
                  .out_format = req.out.code,
                  .in_wc_stride = width * channel,
                  .in_c_stride = channel,
                  .out_wc_stride = width,
                  .out_c_stride = 1,
                  .divisor = req.divisor(channel)});
        return result;
    }
    for (int64_t i = 0; i < loop_num; ++i)
        req.emit(result, 0,
                 {.width = width,
                  .channel = i == loop_num - 1 ? channel - (loop_num - 1) * unit : unit,
                  .data_addr = req.in.at(i * unit),
                  .out_addr = req.tmp_addr + i * numkit::F16_SIZE,
                  .in_format = req.in.code,
                  .out_format = FP16_CODE,
                  .in_wc_stride = width * channel,
                  .in_c_stride = channel,
                  .out_wc_stride = width * loop_num,
                  .out_c_stride = loop_num});
    req.emit(result, 0,
             {.width = width,
              .channel = loop_num,
              .data_addr = req.tmp_addr,
              .out_addr = req.out.addr,
              .in_format = FP16_CODE,
              .out_format = req.out.code,
              .in_wc_stride = width * loop_num,
              .in_c_stride = loop_num,
              .out_wc_stride = 1,
              .out_c_stride = 1,
              .divisor = req.divisor(channel)});
    return result;
}

// One command for at most one unit of elements; otherwise the whole groups into the scratch
// area, the leftover group behind them, and a final command over the partial results.
CmdResult gen_reduce_all_cmd(const ReduceRequest& req, int64_t channel, int64_t unit) {
    CmdResult result;
    if (channel <= unit) {
        req.emit(result, 0,
                 {.channel = channel,
                  .data_addr = req.in.addr,
                  .out_addr = req.out.addr,
                  .in_format = req.in.code,
                  .out_format = req.out.code,
                  .in_wc_stride = channel,
                  .in_c_stride = channel,
                  .out_wc_stride = 1,
                  .out_c_stride = 1,
                  .divisor = req.divisor(channel)});
        return result;
    }
    const int64_t width = channel / unit;
    const int64_t reserve_channel = channel % unit;
    req.emit(result, 0,
             {.width = width,
              .channel = unit,
              .data_addr = req.in.addr,
              .out_addr = req.tmp_addr,
              .in_format = req.in.code,
              .out_format = FP16_CODE,
              .in_wc_stride = width * unit,
              .in_c_stride = unit,
              .out_wc_stride = width,
              .out_c_stride = 1});
    if (reserve_channel > 0)
        req.emit(result, 0,
                 {.channel = reserve_channel,
                  .data_addr = req.in.at(width * unit),
                  .out_addr = req.tmp_addr + width * numkit::F16_SIZE,
                  .in_format = req.in.code,
                  .out_format = FP16_CODE,
                  .in_wc_stride = width,
                  .in_c_stride = width,
                  .out_wc_stride = 1,
                  .out_c_stride = 1});
    const int64_t partials = width + (reserve_channel > 0 ? 1 : 0);
    req.emit(result, 0,
             {.channel = partials,
              .data_addr = req.tmp_addr,
              .out_addr = req.out.addr,
              .in_format = FP16_CODE,
              .out_format = req.out.code,
              .in_wc_stride = partials,
              .in_c_stride = partials,
              .out_wc_stride = 1,
              .out_c_stride = 1,
              .divisor = req.divisor(channel)});
    return result;
}

ReduceCmd::DimType checked_dim_type(const CmdAttrs& attrs, int64_t unit) {
    ReduceCmd::DimType dim = ReduceCmd::_get_reduce_dim_type(attrs.get_ints("shape"), attrs.get_int("axis"));
    check_reduce_limits(dim, unit);
    return dim;
}

}  // namespace

ReduceCmd::DimType ReduceCmd::_get_reduce_dim_type(const Shape& shape, int64_t axis) {
    if (axis < 0 || axis >= static_cast<int64_t>(shape.size()))
        bug("reduce axis {} outside shape {}", axis, shape_text(shape));
    const int64_t h = numkit::get_shape_num(Shape(shape.begin(), shape.begin() + axis));
    const int64_t w = shape[static_cast<size_t>(axis)];
    const int64_t c = numkit::get_shape_num(Shape(shape.begin() + axis + 1, shape.end()));
    if (c == 1 && h == 1) return {"reduce_all", {1, 1, w}};
    if (c == 1) return {"reduce_channel", {1, h, w}};
    return {"reduce_width", {h, w, c}};
}

int64_t ReduceCmd::_get_reduce_mode(const std::string& type_) {
    if (type_ == "Sum" || type_ == "Mean") return 0;
    if (type_ == "Max") return 1;
    if (type_ == "Min") return 2;
    bug("reduce type {} error", type_);
}

int64_t ReduceCmd::get_tmp_size(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t unit = reduce_unit_channel(ctx);
    const DimType dim = checked_dim_type(attrs, unit);
    op_format_code(attrs.get_format("out_format"), "out_format");
    const auto [h, w, c] = dim.hwc;
    if (dim.kind == "reduce_all") return c <= unit ? 0 : CmdAssist::ceil_div(c, unit) * numkit::F16_SIZE;
    if (dim.kind == "reduce_channel") return CmdAssist::ceil_div(c, unit) * w * numkit::F16_SIZE;
    return 0;
}

CmdResult ReduceCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t unit = reduce_unit_channel(ctx);
    const DimType dim = checked_dim_type(attrs, unit);
    const ReduceRequest req(attrs);
    const auto [h, w, c] = dim.hwc;
    if (dim.kind == "reduce_all") return gen_reduce_all_cmd(req, c, unit);
    if (dim.kind == "reduce_channel") return gen_reduce_channel_cmd(req, w, c, unit);
    return gen_reduce_width_cmd(req, h, w, c, unit);
}

}  // namespace velkor::v180::bitloom
