// The weight cache, the choice among three DATA allocators and the regions of this generation.
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v150/pilothouse.h"
#include "velkor/v150/pilothouse/cache_image_report.h"

namespace velkor::v150::pilothouse {

using memplan::AddrManager;

std::string choose_allocator(int64_t normal_total, int64_t buddy_total, int64_t buddy2_total) {
    if (normal_total < buddy_total && normal_total < buddy2_total) return "NORMAL";
    return buddy_total < buddy2_total ? "BUDDY" : "BUDDY2";
}

void OpsManager::choose_weight_cache() {
    set_const_op_cache_type(ops_, _get_const_ops(ops_), config().get_int("WEIGHT_CACHE_SIZE"));
}

void OpsManager::choose_layout() {
    place_groups(*memplan_, false);
    const std::vector<int64_t> allocated_info = memplan_->get_tensor_allocated_memory_info();
    const int64_t normal_total_data_size = memplan_->get_addr(memplan::AddrRegion::Data);
    auto buddy_memplan = std::make_unique<AddrManager>("BUDDY", allocated_info);
    place_groups(*buddy_memplan, false);
    const int64_t buddy_total_data_size = buddy_memplan->get_addr(memplan::AddrRegion::Data);
    auto buddy2_memplan = std::make_unique<AddrManager>("BUDDY2", allocated_info);
    place_groups(*buddy2_memplan, false);
    const int64_t buddy2_total_data_size = buddy2_memplan->get_addr(memplan::AddrRegion::Data);

    // The ops hold the addresses of the last pass: the winner is placed again unless it ran last.
    const std::string kind = choose_allocator(normal_total_data_size, buddy_total_data_size, buddy2_total_data_size);
    if (kind == "NORMAL") {
        memplan_->clean();
        place_groups(*memplan_, false);
    } else if (kind == "BUDDY") {
        buddy_memplan->clean();
        place_groups(*buddy_memplan, false);
        memplan_ = std::move(buddy_memplan);
    } else {
        memplan_ = std::move(buddy2_memplan);
    }
}

memplan::AddrRegion OpsManager::static_region(const OpsBase& op, bool) const {
    return memplan::get_addr_type(op.io_type());
}

memplan::AddrRegion OpsManager::rodata_region(const OpsBase& op) const {
    if (op.ro_type == memplan::IoType::Const || op.ro_type == memplan::IoType::ConstCache)
        return memplan::get_addr_type(op.ro_type);
    bug("{} has a read-only block marked \"{}\", neither for the weights nor for the weight cache", op.name(),
        memplan::io_type_name(op.ro_type));
}

OpList OpsManager::other_ops() const {
    return _get_other_ops(_get_input_ops(ops_), _get_output_ops(ops_), _get_const_ops(ops_));
}

}  // namespace velkor::v150::pilothouse
