// Command generation: offsets, time-measurement wrapping, compaction and the chain's end.
#include <iostream>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/kit/layerroad.h"
#include "velkor/v122/flowmeter.h"
#include "velkor/v180/bitloom.h"

namespace velkor::kit::layerroad {

void DriverBase::generate_cmd() {
    const Config& cfg = config();
    const auto& timed = cfg.get_strings("DEBUG_TIME_OPS");
    const std::unordered_set<std::string_view> debug_time_ops(timed.begin(), timed.end());
    const bool dump_ops_time = cfg.get_bool("DUMP_OPS_TIME");
    std::optional<v122::flowmeter::BandwidthReport> bandwidth;
    if (cfg.get_bool("BANDWIDTH_REPORT")) bandwidth.emplace();
    const auto wrap = [&](OpsBase* op) {
        op->cmd = clockmarks_.insert_time_cursor(op->cmd, op->name(), encoder_ctx_);
        op->cmd_type.insert(op->cmd_type.begin(), "time");
        op->cmd_type.push_back("time");
    };

    OpsBase* last_op = nullptr;
    for (OpsBase* op : ops_) {
        op->cmd_addr = memplan_->get_addr(v150::memplan::AddrRegion::Cmd);
        op->write_op_cmd(encoder_ctx_);
        op->release_cmd_attrs();
        if (debug_time_ops.contains(op->name())) wrap(op);
        if (op->cmd.empty()) continue;
        if (dump_ops_time) wrap(op);
        if (bandwidth) bandwidth->record_cmds(op->name(), op->cmd);
        op->cmd = v180::bitloom::remove_next_addr(op->cmd);
        memplan_->alloc_cmd_mem(static_cast<int64_t>(op->cmd.size()) * v180::numkit::UINT_SIZE);
        last_op = op;
    }
    if (dump_ops_time) clockmarks_.dump_ops();
    if (!last_op)
        error("model {} compiles to no command: nothing for the NPU to run",
              cfg.get_path("MODEL_FILE"));
    v180::bitloom::set_last_cmd(last_op->cmd, false);
    if (bandwidth) std::cout << bandwidth->str() << std::endl;
}

}  // namespace velkor::kit::layerroad
