// Firmware loads of generation v100: the public firmware, and behind the commands of each op
// of a private-firmware type its private firmware and a reload of the public one. The loads are
// written into the command image, booked in the NPU area and recorded, so that the command
// chain can run through them. One `OpsFirmware` per compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velkor/v100/memplan.h"
#include "velkor/v100/nativebridge.h"
#include "velkor/v100/typeindex.h"

namespace velkor::v100::sidecore {

// Where the public load starts and where its last command lies (-1: none reported).
struct PublicFirmwareInfo {
    int64_t npu_offs = -1;
    int64_t tail_cmd_offset = -1;
    bool operator==(const PublicFirmwareInfo&) const = default;
};

// An op's private load and the reload behind it: each one's start and last command.
struct PrivateFirmwareInfo {
    int64_t priv_npu_offs = -1;
    int64_t priv_tail_cmd_offset = -1;
    int64_t pub_npu_offs = -1;
    int64_t pub_tail_cmd_offset = -1;
    bool operator==(const PrivateFirmwareInfo&) const = default;
};

class OpsFirmware {
public:
    // The loads go into `image` at the NPU offsets `addr` hands out, and are booked there.
    OpsFirmware(memplan::AddrManager& addr, nativebridge::NativeImage& image) : addr_(addr), image_(image) {}

    // The op types that have a private firmware, in table order.
    static const std::vector<std::string>& PRIVATE_FIRMWARE_TYPE();

    // Writes the public load at the current NPU offset; the record names the latest one.
    void write_pub_firmware();
    // The public load of this compile; none before the first.
    std::optional<PublicFirmwareInfo> get_pub_firmware_npu_offs() const { return public_; }

    // The private load of an op of `type` whose `need_fw` is set, selected by its `type_id`,
    // then the reload directly behind it; both booked at once and recorded under `uid`. Any
    // other op loads nothing. The first load starts a chain of its own (append flag 0).
    void write_priv_firmware(std::string_view type, bool need_fw, std::optional<int64_t> type_id, int64_t uid);
    // The loads of op `uid`; none when it has none.
    std::optional<PrivateFirmwareInfo> get_priv_firmware_npu_offs(int64_t uid) const;

private:
    // One load at `npu_offs`; its size, and its last command in `tail`.
    int64_t load(int64_t npu_offs, int64_t append, int64_t selector, int32_t& tail);

    memplan::AddrManager& addr_;
    nativebridge::NativeImage& image_;
    std::optional<PublicFirmwareInfo> public_;
    std::unordered_map<int64_t, PrivateFirmwareInfo> private_;  // by op uid
};

}  // namespace velkor::v100::sidecore
