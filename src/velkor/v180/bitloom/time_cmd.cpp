// The time command: a cursor in the command stream for time measurement.
#include "velkor/v180/bitloom/encoders.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}; the time command has no cache-clear flag.
const FieldTable TIME_CMD_LIST = {
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"time_id", {2, 15, 0}},
};

CmdResult TimeCmd::gen_cmd(const CmdAttrs& attrs) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t time_id = attrs.get_int("time_id");
    constexpr int64_t type_id = 3;

    CmdWriter cmd(TIME_CMD_LIST, TIME_INS_NUM);
    cmd.set("op_type", type_id);
    cmd.set("next_addr_mode", 0);
    cmd.set("addr_mode", 0);
    cmd.set("next_cmd_addr", cmd_addr + TIME_INS_NUM * numkit::UINT_SIZE);
    cmd.set("time_id", time_id);
    return {{std::string(CmdAssist::get_cmd_name_by_id(type_id))}, cmd.take()};
}

}  // namespace velkor::v180::bitloom
