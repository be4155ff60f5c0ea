// The time command: a cursor in the command stream for time measurement.
#include "velkor/v180/bitloom/control_cmd.h"

namespace velkor::v180::bitloom {

const LayoutOf<TIME_FIELDS> TIME_CMD_LIST{"time", 3, TIME_INS_NUM};

CmdResult TimeCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext&) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t time_id = attrs.get_int("time_id");

    CmdWriter cmd(TIME_CMD_LIST, cmd_addr);
    cmd.set("time_id", time_id);
    return cmd.result();
}

}  // namespace velkor::v180::bitloom
