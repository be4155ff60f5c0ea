// The fill: a run of elements of one tensor set to zero, read from the constant source.
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

const OpUnitLayout<FILL_FIELDS> FILL_CMD_LIST;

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
