// The fill: a run of elements of one tensor set to zero, read from the constant source.
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}; no scale fields: the constant in `para` is the value.
const CmdLayout FILL_CMD_LIST = op_unit_layout({
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"data_addr", {2, 31, 0}},
    {"out_addr", {5, 31, 0}},
    {"out_format", {6, 30, 29}},
    {"in_format", {6, 28, 27}},
    {"proc_type", {6, 3, 0}},
    {"height", {7, 31, 20}},
    {"width", {7, 19, 8}},
    {"channel", {7, 7, 0}},
    {"in_c_stride", {8, 31, 16}},
    {"out_c_stride", {8, 15, 0}},
    {"in_wc_stride", {9, 23, 0}},
    {"out_wc_stride", {10, 23, 0}},
    {"para", {11, 15, 0}},
});

CmdResult FillCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext&) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const Shape& shape = attrs.get_ints("shape");
    const int64_t out_addr = attrs.get_int("out_addr");
    const OpOperand out(out_addr, attrs.get_format("out_format"), "out_format");
    const int64_t length = numkit::get_shape_num(shape);

    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel) {
        CmdWriter cmd(FILL_CMD_LIST, cmd_addr, index);
        cmd.set("out_format", out.code);
        cmd.set("data_addr", v150::memplan::BASE_FE_ADDR);
        cmd.set("out_addr", out.at(offset));
        cmd.set("proc_type", 2);
        set_dense_tile(cmd, height, width, channel);
        cmd.set("para", 0);
        cmd.set("in_format", 0);
        return cmd.take();
    };
    return OPCmd::gen_op_flat_cmd(length, gen_one_cmd);
}

}  // namespace velkor::v180::bitloom
