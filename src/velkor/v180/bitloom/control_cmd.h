// The MCU command, which hands an op's work to the MCU, and the time command, a cursor for time
// measurement (mcu_cmd.cpp, time_cmd.cpp).
#pragma once

#include "velkor/v180/bitloom/cmd_writer.h"

namespace velkor::v180::bitloom {

constexpr int64_t MCU_INS_NUM = 4;
inline constexpr auto MCU_FIELDS = join_rows(
    CMD_HEADER,
    field_rows({
        {"struct_addr", {2, 31, 0}},
        {"sub_id", {3, 15, 0}},
    }));
extern const LayoutOf<MCU_FIELDS> MCU_CMD_LIST;

constexpr int64_t TIME_INS_NUM = 3;
// The time command has no cache-clear flag.
inline constexpr auto TIME_FIELDS = join_rows(
    CMD_HEADER_NO_CACHE,
    field_rows({{"time_id", {2, 15, 0}}}));
extern const LayoutOf<TIME_FIELDS> TIME_CMD_LIST;

class MCUCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

class TimeCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
