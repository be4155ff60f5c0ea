// The mcu command: hands an op's work to the MCU with its parameter record and firmware type.
#include "velkor/v180/bitloom/control_cmd.h"

namespace velkor::v180::bitloom {

const LayoutOf<MCU_FIELDS> MCU_CMD_LIST{"mcu", 2, MCU_INS_NUM};

CmdResult MCUCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext&) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t mcu_struct_addr = attrs.get_int("mcu_struct_addr");
    const int64_t mcu_type_id = attrs.get_int("mcu_type_id");

    CmdWriter cmd(MCU_CMD_LIST, cmd_addr);
    cmd.set("struct_addr", mcu_struct_addr);
    cmd.set("sub_id", mcu_type_id);
    return cmd.result();
}

}  // namespace velkor::v180::bitloom
