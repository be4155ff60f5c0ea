// Control commands: an MCU step, a firmware load, and the link from one command to the next.
#include "command.h"

#include "velkor/common/error.h"

namespace velkor::v100::nativebridge {

const FieldTable& MCU_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        word_field("type_id", 2),  // the MCU routine
        word_field("flag", 3),     // the builder's third argument, 0 or 1
    });
    return table;
}

const FieldTable& LOAD_FIRMWARE_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        word_field("selector", 2),  // 0: the public firmware; an op-type id: its private firmware
    });
    return table;
}

int64_t NativeImage::zudnn_mcu(int64_t type_id, const CmdContent& content, int64_t flag) {
    CmdChain chain(*this, "zudnn_mcu", content);
    if (flag != 0 && flag != 1) bug("zudnn_mcu: flag {}", flag);
    Command& cmd = chain.add(CmdKind::Mcu);
    cmd.set("type_id", type_id);
    cmd.set("flag", flag);
    return chain.write();
}

int64_t NativeImage::zudnn_load_firmware(const CmdContent& content, int64_t selector) {
    CmdChain chain(*this, "zudnn_load_firmware", content);
    chain.add(CmdKind::LoadFirmware).set("selector", selector);
    const int64_t size = chain.write();
    firmware_.push_back({content.npu_offs, selector});
    return size;
}

void NativeImage::zudnn_cmd_update_next_cmd_offset(const int32_t* tail, const int32_t* next) {
    if (!tail || !next) bug("zudnn_cmd_update_next_cmd_offset: no cell");
    if (!is_command_start(*tail)) bug("zudnn_cmd_update_next_cmd_offset: tail {} names no command", *tail);
    if (*next < -1 || *next >= AREA_LIMIT) bug("zudnn_cmd_update_next_cmd_offset: next offset {}", *next);
    set_cmd_word(static_cast<size_t>(*tail) / 4 + 1, static_cast<uint32_t>(*next));
}

}  // namespace velkor::v100::nativebridge
