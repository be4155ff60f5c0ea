// The firmware loads and their records.
#include <algorithm>

#include "velkor/common/error.h"
#include "velkor/v100/sidecore.h"

namespace velkor::v100::sidecore {

namespace {

// Selector of the public firmware; an op-type id selects that type's private firmware.
constexpr int64_t PUBLIC_FIRMWARE = 0;

}  // namespace

const std::vector<std::string>& OpsFirmware::PRIVATE_FIRMWARE_TYPE() {
    static const std::vector<std::string> types = typeindex::OpsDict::get_private_firmware_ops();
    return types;
}

int64_t OpsFirmware::load(int64_t npu_offs, int64_t append, int64_t selector, int32_t& tail) {
    return image_.zudnn_load_firmware(nativebridge::CmdContent{npu_offs, append, &tail}, selector);
}

void OpsFirmware::write_pub_firmware() {
    const int64_t npu_offs = addr_.get_addr("NPU_OFFS");
    int32_t tail = -1;
    const int64_t npu_size = load(npu_offs, 0, PUBLIC_FIRMWARE, tail);
    memplan::SizeMap sizes;
    sizes.NPU_SIZE = npu_size;
    addr_.assign_size(sizes);
    public_ = PublicFirmwareInfo{npu_offs, tail};
}

void OpsFirmware::write_priv_firmware(std::string_view type, bool need_fw, std::optional<int64_t> type_id,
                                      int64_t uid) {
    const auto& types = PRIVATE_FIRMWARE_TYPE();
    if (std::find(types.begin(), types.end(), type) == types.end() || !need_fw) return;
    if (!type_id) bug("write_priv_firmware: op {} of type {} has no op-type id to select its firmware", uid, type);
    const int64_t priv_npu_offs = addr_.get_addr("NPU_OFFS");
    int32_t priv_tail = -1, pub_tail = -1;
    const int64_t priv_size = load(priv_npu_offs, 0, *type_id, priv_tail);
    // The reload follows the private load directly; the command chain links them.
    const int64_t pub_npu_offs = priv_npu_offs + priv_size;
    const int64_t pub_size = load(pub_npu_offs, 1, PUBLIC_FIRMWARE, pub_tail);
    memplan::SizeMap sizes;
    sizes.NPU_SIZE = priv_size + pub_size;
    addr_.assign_size(sizes);
    private_[uid] = PrivateFirmwareInfo{priv_npu_offs, priv_tail, pub_npu_offs, pub_tail};
}

std::optional<PrivateFirmwareInfo> OpsFirmware::get_priv_firmware_npu_offs(int64_t uid) const {
    const auto it = private_.find(uid);
    if (it == private_.end()) return std::nullopt;
    return it->second;
}

}  // namespace velkor::v100::sidecore
