// The back half of the v100 driver: the ops write their records level by level, the command
// chains are joined, the op-info records patched, and the ops grouped by device.
#include <iostream>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v100/chainlink.h"
#include "velkor/v100/runwright.h"

namespace velkor::v100::runwright {

using ops::CmdLevel;

void OpsManager::analyze_cmd_level() {
    for (OpsBase* op : ops()) op->analyze_cmd_level();
}

void OpsManager::write_ops() {
    // The commands embed most constants' values, in the hardware float format. A value seen
    // through an alias (a loop's Enter of a weight) is counted once. Those of a block the image
    // keeps as a view take none of the room, so only the smaller ones are made resident.
    int64_t embedded = 0;
    int64_t written = 4096;
    std::unordered_set<const tf::Tensor*> counted;
    for (const OpsBase* op : ops())
        if (op->value() && counted.insert(&*op->value()).second) {
            const int64_t bytes = op->value()->num_elements() * ctx_->settings.FLOAT_SIZE;
            embedded += bytes;
            if (bytes < nativebridge::NativeImage::KEPT_BLOCK_BYTES) written += bytes;
        }
    ctx_->image.reserve_commands(embedded + 4096, written);
    // The chain starts with the public firmware at offset 0.
    if (ctx_->settings.NRE) ctx_->firmware.write_pub_firmware();
    // Constants first: their content is loaded with the image, so their blocks must lie where
    // no block of an earlier op ever was.
    for (OpsBase* op : ops())
        if (op->cmd_level() == CmdLevel::WriteOpData) op->write_op_data();
    for (OpsBase* op : ops()) {
        const CmdLevel level = op->cmd_level();
        if (level == CmdLevel::None) bug("{} ({}) has no command level", op->name(), op->type());
        if (level == CmdLevel::WriteOpDataAndCmd) op->write_op_data();
        // Each op's commands are a chain of their own, which the chaining joins.
        if (level == CmdLevel::WriteOpDataAndCmd || level == CmdLevel::WriteOpCmd) op->write_op_cmd(true);
        // Every op that runs has a record, which its readers' records and MCU routines name.
        op->write_op_info();
        ctx_->addr.release_after(op);
    }
    const auto& list = ops();
    if (std::none_of(list.begin(), list.end(), [](const OpsBase* op) { return op->tail_cmd_offset() != -1; }))
        error("model produces no NPU commands");
}

void OpsManager::link_commands() {
    chainlink::OpsConnectManager connect(ops());
    connect.build_exec_sequence();
    // The public load runs first; unless the first op's private load was spliced behind it, it
    // continues at the first command.
    const auto pub = ctx_->firmware.get_pub_firmware_npu_offs();
    if (!pub || pub->tail_cmd_offset == -1) return;
    for (const OpsBase* op : ops()) {
        if (op->tail_cmd_offset() == -1) continue;
        if (ctx_->firmware.get_priv_firmware_npu_offs(op->uid())) return;
        const auto tail = static_cast<int32_t>(pub->tail_cmd_offset);
        const auto first = static_cast<int32_t>(op->addr_para().npu_offs);
        ctx_->image.zudnn_cmd_update_next_cmd_offset(&tail, &first);
        return;
    }
}

void OpsManager::fill_vacancy() {
    for (OpsBase* op : ops())
        if (op->vacancy_info().op_offset != -1) op->fill_vacancy_data();
}

void OpsManager::group_ops() {
    groups_ = clusterdesk::GroupManagerFactory::get_clusterdesk("dev");
    groups_->assign_ops_to_group(ops());
    // A group starts at the first command of its ops; one that writes none has no offset.
    for (const auto& group : groups_->groups()) {
        int64_t npu_offs = -1;
        for (const OpsBase* op : group->ops())
            if (op->tail_cmd_offset() != -1) {
                npu_offs = op->addr_para().npu_offs;
                break;
            }
        group->set_npu_offs(npu_offs);
    }
    groups_->simplify_groups();
}

void OpsManager::report() const {
    if (!config().get_bool("VERBOSE")) return;
    for (const OpsBase* op : ops()) std::cout << op->str() << "\n";
    if (groups_)
        for (const auto& group : groups_->groups()) std::cout << group->str(ctx_->settings.NRE) << "\n";
}

}  // namespace velkor::v100::runwright
