// The mcu command: hands an op's work to the MCU with its parameter record and firmware type.
#include "velkor/v180/bitloom/encoders.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}
const FieldTable MCU_CMD_LIST = {
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"struct_addr", {2, 31, 0}},
    {"sub_id", {3, 15, 0}},
};

CmdResult MCUCmd::gen_cmd(const CmdAttrs& attrs) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t mcu_struct_addr = attrs.get_int("mcu_struct_addr");
    const int64_t mcu_type_id = attrs.get_int("mcu_type_id");
    constexpr int64_t type_id = 2;

    CmdWriter cmd(MCU_CMD_LIST, MCU_INS_NUM);
    cmd.set("op_type", type_id);
    cmd.set("next_addr_mode", 0);
    cmd.set("addr_mode", 0);
    cmd.set("clr_cache", 1);
    cmd.set("next_cmd_addr", cmd_addr + MCU_INS_NUM * numkit::UINT_SIZE);
    cmd.set("struct_addr", mcu_struct_addr);
    cmd.set("sub_id", mcu_type_id);
    return {{std::string(CmdAssist::get_cmd_name_by_id(type_id))}, cmd.take()};
}

}  // namespace velkor::v180::bitloom
