#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {

namespace {

[[noreturn]] void unsupported(AddrRegion region) {
    bug("Unsupported address type \"{}\"", addr_region_name(region));
}

bool is_bump_region(AddrRegion region) {
    return region == AddrRegion::Weight || region == AddrRegion::WeightCache || region == AddrRegion::DataIn ||
           region == AddrRegion::DataOut;
}

void check_size(int64_t alloc_size) {
    if (alloc_size < 0) bug("memory request of {} bytes", alloc_size);
}

// Returns the region's offset and advances it by `alloc_size`.
int64_t bump(int64_t& offset, int64_t alloc_size) {
    check_size(alloc_size);
    const int64_t result = offset;
    offset += alloc_size;
    return result;
}

}  // namespace

AddrManager::AddrManager(const std::string& arith, const std::vector<int64_t>& allocated_info) : arith_(arith) {
    if (arith == "NORMAL")
        tensor_mm_ = std::make_unique<NormalMemoryManager>();
    else if (arith == "BUDDY")
        tensor_mm_ = std::make_unique<BuddyMemoryManager>(allocated_info);
    else if (arith == "BUDDY2")
        tensor_mm_ = std::make_unique<Buddy2MemoryManager>(allocated_info);
    else
        bug("AddrManager arith {} error", arith);
}

void AddrManager::clean() {
    data_in_offs_ = data_out_offs_ = weight_offs_ = weight_cache_offs_ = cmd_offs_ = mcu_struct_offs_ = 0;
    tensor_mm_->clean();
}

std::vector<int64_t> AddrManager::get_tensor_allocated_memory_info() {
    auto& info = tensor_mm_->get_allocated_memory_info();
    std::sort(info.begin(), info.end());
    return info;
}

// The counter of a region that only grows ("CMD" and "MCU" included); null for any other type.
int64_t AddrManager::*AddrManager::offset_of(AddrRegion region) {
    switch (region) {
        case AddrRegion::Weight: return &AddrManager::weight_offs_;
        case AddrRegion::WeightCache: return &AddrManager::weight_cache_offs_;
        case AddrRegion::DataIn: return &AddrManager::data_in_offs_;
        case AddrRegion::DataOut: return &AddrManager::data_out_offs_;
        case AddrRegion::Cmd: return &AddrManager::cmd_offs_;
        case AddrRegion::MCU: return &AddrManager::mcu_struct_offs_;
        default: return nullptr;
    }
}

int64_t AddrManager::get_addr(AddrRegion region) const {
    if (region == AddrRegion::Data) return tensor_mm_->get_total_size();
    const auto offset = offset_of(region);
    if (!offset) unsupported(region);
    return this->*offset;
}

int64_t AddrManager::alloc_data_mem(int64_t op_id, AddrRegion region, int64_t alloc_size, int64_t dep_cnt,
                                    bool is_resident) {
    if (region == AddrRegion::Data) return tensor_mm_->malloc(op_id, alloc_size, dep_cnt, is_resident).saddr;
    if (!is_bump_region(region)) unsupported(region);
    return bump(this->*offset_of(region), alloc_size);
}

void AddrManager::alloc_cmd_mem(int64_t alloc_size) { bump(cmd_offs_, alloc_size); }

int64_t AddrManager::alloc_mcu_struct_mem(int64_t alloc_size) { return bump(mcu_struct_offs_, alloc_size); }

int64_t AddrManager::alloc_tmp_mem(int64_t op_id, int64_t alloc_size, bool is_resident) {
    return tensor_mm_->malloc_tmp(op_id, alloc_size, is_resident).saddr;
}

void AddrManager::free_data_mem(int64_t op_id, AddrRegion region) {
    if (region == AddrRegion::Data) return tensor_mm_->free(op_id);
    if (!is_bump_region(region)) unsupported(region);
}

void AddrManager::free_tmp_mem(int64_t op_id) { tensor_mm_->free_tmp(op_id); }

}  // namespace velkor::v150::memplan
