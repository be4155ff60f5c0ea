// Memory strategy: resident, read-only and liveness placement, and the choice of allocator.
#include <map>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/kit/layerroad.h"

namespace velkor::kit::layerroad {

using v180::aliasbook::RefMode;
using v150::memplan::AddrManager;
using v150::memplan::AddrRegion;
using v150::memplan::addr_region_name;
using v150::memplan::get_addr_type;

AddrRegion DriverBase::static_region(const OpsBase& op, bool is_weight) const {
    const IoType io = op.io_type();
    return io == IoType::In            ? AddrRegion::DataIn
           : io == IoType::SeparateOut ? AddrRegion::DataOut
           : is_weight                 ? AddrRegion::Weight
                                       : AddrRegion::Data;
}

AddrRegion DriverBase::rodata_region(const OpsBase&) const { return AddrRegion::Weight; }

void DriverBase::choose_weight_cache() {
    for (OpsBase* op : ops_)
        if (op->ro_size > 0) op->ro_type = IoType::Const;
}

void DriverBase::_process_ops_static_data_memory(const OpList& ops, AddrManager& memplan, bool is_weight) {
    for (OpsBase* op : ops) {
        const auto inv_dep_cnt = static_cast<int64_t>(waitcount_.get_inv_dep_ops(op).size());
        op->data_addr = memplan.alloc_data_mem(op->uid(), static_region(*op, is_weight), op->size(),
                                               inv_dep_cnt, op->is_resident());
        // The scratch of an op placed here stays with it for the whole run.
        if (op->tmp_size > 0) op->tmp_addr = memplan.alloc_tmp_mem(op->uid(), op->tmp_size, true);
    }
}

void DriverBase::_process_ops_rodata_memory(const OpList& ops, AddrManager& memplan) {
    for (OpsBase* op : ops) {
        if (op->ro_size <= 0) continue;
        const auto inv_dep_cnt = static_cast<int64_t>(waitcount_.get_inv_dep_ops(op).size());
        const AddrRegion region = rodata_region(*op);
        op->ro_addr = memplan.alloc_data_mem(-2, region, op->ro_size, inv_dep_cnt, true);
        // Commands address the block in the region it was placed in, as they do a constant.
        if (region != AddrRegion::Weight && region != AddrRegion::WeightCache)
            bug("{}: read-only block in region {}", op->name(), addr_region_name(region));
        op->ro_type = region == AddrRegion::Weight ? IoType::Const : IoType::ConstCache;
    }
}

void DriverBase::_process_ops_dynamic_data_memory(const OpList& ops, AddrManager& memplan) {
    for (OpsBase* op : ops) {
        const auto inv_dep_cnt = static_cast<int64_t>(waitcount_.get_inv_dep_ops(op).size());
        op->data_addr =
            memplan.alloc_data_mem(op->uid(), AddrRegion::Data, op->size(), inv_dep_cnt, op->is_resident());
        if (op->tmp_size > 0) op->tmp_addr = memplan.alloc_tmp_mem(op->uid(), op->tmp_size);
        for (const OpsBase* dep_op : waitcount_.get_dep_ops(op))
            memplan.free_data_mem(dep_op->uid(), get_addr_type(dep_op->io_type()));
        memplan.free_tmp_mem(op->uid());
    }
}

OpList DriverBase::_get_other_ops(const OpList& input_ops, const OpList& output_ops, const OpList& const_ops) const {
    v150::layerset::OpSet placed(input_ops.begin(), input_ops.end());
    for (const OpList* group : {&output_ops, &const_ops})
        for (const OpsBase* op : *group) placed.insert(op);
    OpList other_ops;
    for (OpsBase* op : ops_)
        if (op->ref_mode == RefMode::NoRef && !placed.contains(op)) other_ops.push_back(op);
    return other_ops;
}

void DriverBase::place_groups(AddrManager& memplan, bool legacy) {
    const OpList input_ops = _get_input_ops(ops_);
    const OpList output_ops = _get_output_ops(ops_);
    const OpList const_ops = _get_const_ops(ops_);
    const OpList other_ops = _get_other_ops(input_ops, output_ops, const_ops);
    _process_ops_static_data_memory(input_ops, memplan);
    _process_ops_static_data_memory(output_ops, memplan);
    _process_ops_static_data_memory(const_ops, memplan, true);
    _process_ops_rodata_memory(other_ops, memplan);
    if (legacy)
        _process_ops_static_data_memory(other_ops, memplan);
    else
        _process_ops_dynamic_data_memory(other_ops, memplan);
}

void DriverBase::choose_layout() {
    place_groups(*memplan_, false);
    const auto allocated_info = memplan_->get_tensor_allocated_memory_info();
    const int64_t normal_total_data_size = memplan_->get_addr(AddrRegion::Data);
    auto buddy_memplan = std::make_unique<AddrManager>("BUDDY", allocated_info);
    place_groups(*buddy_memplan, false);
    const int64_t buddy_total_data_size = buddy_memplan->get_addr(AddrRegion::Data);
    if (buddy_total_data_size > normal_total_data_size) {
        memplan_->clean();
        place_groups(*memplan_, false);
    } else {
        memplan_ = std::move(buddy_memplan);
    }
}

void DriverBase::_process_memory() {
    if (config().get_bool("LEGACY_SPACE_METHOD"))
        place_groups(*memplan_, true);
    else
        choose_layout();

    // A reference shares its target's memory: resolved through the whole chain, so the result
    // does not depend on where the reference stands in the list.
    std::map<const OpsBase*, int64_t> resolved;
    std::function<int64_t(OpsBase*, int)> address_of = [&](OpsBase* op, int depth) -> int64_t {
        if (op->ref_mode == RefMode::NoRef) return op->data_addr;
        if (const auto it = resolved.find(op); it != resolved.end()) return it->second;
        if (depth >= 1 << 16) bug("reference chain of {} does not end", op->name());
        OpsBase* target_op = ops_ctx_.aliasbook.get_target_addr_op(op);
        if (!target_op) bug("{} shares memory but has no target", op->name());
        const int64_t base = address_of(target_op, depth + 1);
        // A view of a tensor that was never placed (a constant every other reader folded in)
        // has no data to read: refused rather than addressed at -1.
        if (base < 0)
            error("{} ({}) is a view of {} ({}), which has no buffer placed", op->name(), op->type(), target_op->name(),
                  target_op->type());
        return resolved[op] = base + op->ref_addr_offset;
    };
    for (OpsBase* op : ops_)
        if (op->ref_mode != RefMode::NoRef) op->data_addr = address_of(op, 0);
}

}  // namespace velkor::kit::layerroad
