// The MCU command, which hands an op's work to the MCU, and the time command, a cursor for time
// measurement (mcu_cmd.cpp, time_cmd.cpp).
#pragma once

#include "velkor/v180/bitloom/cmd_writer.h"

namespace velkor::v180::bitloom {

constexpr int64_t MCU_INS_NUM = 4;
extern const CmdLayout MCU_CMD_LIST;
constexpr int64_t TIME_INS_NUM = 3;
extern const CmdLayout TIME_CMD_LIST;

class MCUCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

class TimeCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
