// The four areas, the common area's blocks and their release, and the address record.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/memplan.h"

namespace velkor::v100::memplan {

void AddrPara::record(int64_t cpu_offs_, int64_t common_offs_, int64_t npu_offs_, int64_t cpu_size_,
                      int64_t common_size_, int64_t npu_size_) {
    cpu_offs = cpu_offs_;
    common_offs = common_offs_;
    npu_offs = npu_offs_;
    cpu_size = cpu_size_;
    common_size = common_size_;
    npu_size = npu_size_;
}

void AddrPara::record_cpu(int64_t cpu_offs_, int64_t cpu_size_) {
    cpu_offs = cpu_offs_;
    cpu_size = cpu_size_;
}

void AddrPara::record_npu(int64_t npu_offs_, int64_t npu_size_) {
    npu_offs = npu_offs_;
    npu_size = npu_size_;
}

void AddrPara::set_cpu_type(int64_t cpu_type_) {
    if (cpu_type_ != CPU_IN_ADDR && cpu_type_ != CPU_OUT_ADDR && cpu_type_ != CPU_COMMON_ADDR)
        bug("set_cpu_type: address kind {} is none of CPU_IN_ADDR, CPU_OUT_ADDR, CPU_COMMON_ADDR", cpu_type_);
    cpu_type = cpu_type_;
}

AddrMap AddrManager::get_all_addr() const { return {in_offs_, out_offs_, common_.current_total_size(), npu_offs_}; }

int64_t AddrManager::get_addr(std::string_view key) const {
    const AddrMap addr = get_all_addr();
    if (key == "CPU_IN_OFFS") return addr.CPU_IN_OFFS;
    if (key == "CPU_OUT_OFFS") return addr.CPU_OUT_OFFS;
    if (key == "CPU_COMMON_OFFS") return addr.CPU_COMMON_OFFS;
    if (key == "NPU_OFFS") return addr.NPU_OFFS;
    bug("get_addr: no area offset is named {}", key);
}

int64_t AddrManager::get_common_free_addr(int64_t size) const {
    if (size < 0) bug("get_common_free_addr: {} bytes", size);
    if (size == 0) return -1;
    return common_.best_fit(size).value_or(-1);
}

std::string AddrManager::owner_name(Owner owner) const {
    if (!owner) return "no owner";
    if (query_.name) return query_.name(owner);
    return fmt::format("owner {}", fmt::ptr(owner));
}

void AddrManager::assign_size(const SizeMap& size_map, Owner owner) {
    const std::pair<std::string_view, int64_t> sizes[] = {{"CPU_IN_SIZE", size_map.CPU_IN_SIZE},
                                                          {"CPU_OUT_SIZE", size_map.CPU_OUT_SIZE},
                                                          {"CPU_COMMON_SIZE", size_map.CPU_COMMON_SIZE},
                                                          {"NPU_SIZE", size_map.NPU_SIZE}};
    for (const auto& [key, size] : sizes)
        if (size < 0) bug("assign_size: {} {} for {}", key, size, owner_name(owner));
    nativebridge::check_area_end("CPU_IN", in_offs_ + size_map.CPU_IN_SIZE);
    nativebridge::check_area_end("CPU_OUT", out_offs_ + size_map.CPU_OUT_SIZE);
    nativebridge::check_area_end("NPU", npu_offs_ + size_map.NPU_SIZE);

    if (const int64_t size = size_map.CPU_COMMON_SIZE; size > 0) {
        const int64_t cursor = common_.current_total_size();
        const int64_t at = size_map.CPU_COMMON_OFFS.value_or(-1) == -1 ? cursor : *size_map.CPU_COMMON_OFFS;
        if (at < 0) bug("assign_size: CPU_COMMON_OFFS {} for {}", at, owner_name(owner));
        nativebridge::check_area_end("CPU_COMMON", at + size);
        const bool resident = !owner || !query_.resident || query_.resident(owner);
        // A block above the cursor, at most at the high-water mark, leaves a hole behind it:
        // claimed for the moment so that the block starts at the top, then given back.
        std::optional<int64_t> gap;
        if (at > cursor && at <= common_.get_total_size()) {
            gap = next_block_++;
            common_.malloc_at(*gap, cursor, at - cursor, 1, false);
        }
        const int64_t id = next_block_;
        if (!common_.malloc_at(id, at, size, 1, resident)) {
            if (gap) common_.free(*gap);
            if (at > cursor)
                bug("assign_size: the common block of {} at [{}, {}) starts above the common cursor {}",
                    owner_name(owner), at, at + size, cursor);
            for (const auto& zone : common_.used_memory())
                if (zone.saddr < at + size && at < zone.eaddr)
                    bug("assign_size: the common block of {} at [{}, {}) overlaps [{}, {}) of {}", owner_name(owner), at,
                        at + size, zone.saddr, zone.eaddr, owner_name(block_owner_.at(zone.id)));
            bug("assign_size: the common block of {} at [{}, {}) overlaps space in use", owner_name(owner), at, at + size);
        }
        if (gap) common_.free(*gap);
        ++next_block_;
        block_owner_.emplace(id, owner);
        if (!resident) variable_.push_back(id);
    }
    in_offs_ += size_map.CPU_IN_SIZE;
    out_offs_ += size_map.CPU_OUT_SIZE;
    npu_offs_ += size_map.NPU_SIZE;
}

bool AddrManager::can_release(Owner owner) const {
    if (!done_.contains(owner)) return false;
    if (!query_.readers) return true;
    const std::vector<Owner> readers = query_.readers(owner);
    return std::all_of(readers.begin(), readers.end(), [&](Owner reader) { return done_.contains(reader); });
}

void AddrManager::release_after(Owner owner) {
    done_.insert(owner);
    std::vector<int64_t> kept;
    for (int64_t id : variable_) {
        if (can_release(block_owner_.at(id)))
            common_.free(id);
        else
            kept.push_back(id);
    }
    variable_ = std::move(kept);
}

}  // namespace velkor::v100::memplan
