// Which records an op writes, which area its output lies in, and where its blocks go.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

namespace {

// Types that write their data and their commands whatever their content.
constexpr std::string_view WRITE_DATA_AND_CMD_OPS_LIST[] = {"TensorArrayV3", "Switch", "Switch_1"};
// Prepared types whose data is written even when every consumer has it folded in.
constexpr std::string_view WRITE_DATA_OPS_LIST[] = {"Placeholder"};

bool listed(std::span<const std::string_view> list, std::string_view type) {
    return std::find(list.begin(), list.end(), type) != list.end();
}

// A prepared op whose output no one needs at run time: it is no model output and every real
// consumer is prepared too.
bool is_all_output_prepared(const OpsBase& op) {
    if (is_model_output(op.io_type())) return false;
    const std::vector<OpsBase*> real = op.real_output_ops();
    return std::all_of(real.begin(), real.end(), [](const OpsBase* consumer) { return consumer->content_prepared(); });
}

[[noreturn]] void unsupported_kind(const OpsBase& op, int64_t kind) {
    bug("Unsupported address type \"{}\": {}", kind, op.name());
}

}  // namespace

void OpsBase::analyze_cmd_level() {
    if (listed(WRITE_DATA_AND_CMD_OPS_LIST, type_))
        cmd_level_ = CmdLevel::WriteOpDataAndCmd;
    else if (content_prepared_)
        cmd_level_ = is_all_output_prepared(*this) && !listed(WRITE_DATA_OPS_LIST, type_) ? CmdLevel::WriteOpInfo
                                                                                          : CmdLevel::WriteOpData;
    else
        cmd_level_ = CmdLevel::WriteOpCmd;
}

void OpsBase::confirm_cpu_addr_type() {
    addr_para_.set_cpu_type(is_model_input(io_type_) ? CPU_IN_ADDR : is_model_output(io_type_) ? CPU_OUT_ADDR : CPU_COMMON_ADDR);
}

AddrTriple OpsBase::_get_addr(int64_t common_size) {
    if (resident_mem_ || ctx_->settings.LEGACY_SPACE_METHOD) return _get_resident_addr(common_size);
    // A producer of an op inside a while loop keeps its block: the loop reads it again.
    const bool feeds_loop = std::any_of(output_ops_.begin(), output_ops_.end(), [&](const OpsBase* consumer) {
        return consumer->name().find("while") != std::string::npos || ctx_->in_loop(consumer);
    });
    return feeds_loop ? _get_resident_addr(common_size) : _get_variable_addr(common_size);
}

AddrTriple OpsBase::_get_resident_addr(int64_t common_size) {
    const memplan::AddrMap addr = ctx_->addr.get_all_addr();
    // A resident block holds its load-time content (a constant's values, the zero border of a
    // padded buffer) for the whole run: it goes where no earlier op's block ever lay.
    const int64_t common_offs = ctx_->addr.get_fresh_common_addr();
    int64_t cpu_offs = -1;
    switch (addr_para_.cpu_type) {
    case CPU_IN_ADDR: cpu_offs = addr.CPU_IN_OFFS; break;
    case CPU_OUT_ADDR: cpu_offs = addr.CPU_OUT_OFFS; break;
    case CPU_COMMON_ADDR: cpu_offs = common_offs + common_size; break;
    default: unsupported_kind(*this, addr_para_.cpu_type);
    }
    placed_resident_ = true;
    return {cpu_offs, common_offs, addr.NPU_OFFS};
}

AddrTriple OpsBase::_get_variable_addr(int64_t common_size) {
    int64_t block = common_size;
    switch (addr_para_.cpu_type) {
    case CPU_IN_ADDR:
    case CPU_OUT_ADDR: break;
    case CPU_COMMON_ADDR: block += size_; break;
    default: unsupported_kind(*this, addr_para_.cpu_type);
    }
    const memplan::AddrMap addr = ctx_->addr.get_all_addr();
    int64_t common_offs = ctx_->addr.get_common_free_addr(block);
    if (common_offs < 0) common_offs = addr.CPU_COMMON_OFFS;
    const int64_t cpu_offs = addr_para_.cpu_type == CPU_COMMON_ADDR ? common_offs + common_size
                             : addr_para_.cpu_type == CPU_IN_ADDR   ? addr.CPU_IN_OFFS
                                                                    : addr.CPU_OUT_OFFS;
    placed_resident_ = false;
    return {cpu_offs, common_offs, addr.NPU_OFFS};
}

memplan::SizeMap OpsBase::_size_map(int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs) const {
    memplan::SizeMap sizes;
    sizes.CPU_COMMON_SIZE = common_size;
    sizes.NPU_SIZE = npu_size;
    switch (addr_para_.cpu_type) {
    case CPU_IN_ADDR: sizes.CPU_IN_SIZE += cpu_size; break;
    case CPU_OUT_ADDR: sizes.CPU_OUT_SIZE += cpu_size; break;
    case CPU_COMMON_ADDR: sizes.CPU_COMMON_SIZE += cpu_size; break;
    default: unsupported_kind(*this, addr_para_.cpu_type);
    }
    if (sizes.CPU_COMMON_SIZE > 0) sizes.CPU_COMMON_OFFS = common_offs;
    return sizes;
}

void OpsBase::_set_addr(int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs) {
    ctx_->addr.assign_size(_size_map(cpu_size, common_size, npu_size, common_offs), this);
}

}  // namespace velkor::v100::ops
