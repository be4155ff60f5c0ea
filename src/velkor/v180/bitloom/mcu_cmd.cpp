// The mcu command: hands an op's work to the MCU with its parameter record and firmware type.
#include "velkor/v180/bitloom/control_cmd.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}
const CmdLayout MCU_CMD_LIST = {"mcu", 2, MCU_INS_NUM, {
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"struct_addr", {2, 31, 0}},
    {"sub_id", {3, 15, 0}},
}};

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
