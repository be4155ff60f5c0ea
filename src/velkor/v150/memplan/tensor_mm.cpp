// The data region's arena: best fit over the free list, merging on release, a top that grows
// and shrinks, and the high-water mark that becomes the region's size.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {

void IMemoryManager::clean() {
    total_size_ = 0;
    max_total_size_ = 0;
    free_memory_.clear();
    used_memory_.clear();
    data_by_owner_.clear();
    tmp_by_owner_.clear();
    allocated_info_.clear();
}

std::vector<MemoryZone> IMemoryManager::used_memory() const {
    std::vector<MemoryZone> zones;
    zones.reserve(used_memory_.size());
    for (const auto& [allocation, zone] : used_memory_) zones.push_back(zone);
    return zones;
}

std::set<uint64_t>* IMemoryManager::owned(const MemoryZone& zone) {
    if (!zone.is_tmp) return &data_by_owner_[zone.id];
    return zone.is_resident ? nullptr : &tmp_by_owner_[zone.id];
}

void IMemoryManager::add_used(const MemoryZone& zone) {
    const uint64_t allocation = next_allocation_++;
    used_memory_.emplace_hint(used_memory_.end(), allocation, zone);
    if (std::set<uint64_t>* mine = owned(zone)) mine->insert(allocation);
}

IMemoryManager::UsedZones::iterator IMemoryManager::get_memory_by_id(int64_t ts_id, bool is_tmp) {
    auto& by_owner = is_tmp ? tmp_by_owner_ : data_by_owner_;
    const auto owner = by_owner.find(ts_id);
    if (owner == by_owner.end() || owner->second.empty()) return used_memory_.end();
    return used_memory_.find(*owner->second.begin());
}

std::optional<size_t> IMemoryManager::best_fit_index(int64_t size) const {
    // Smallest free zone that fits; among equal sizes the earliest in the free list.
    std::optional<size_t> chosen;
    for (size_t i = 0; i < free_memory_.size(); ++i)
        if (free_memory_[i].size >= size && (!chosen || free_memory_[i].size < free_memory_[*chosen].size))
            chosen = i;
    return chosen;
}

std::optional<int64_t> IMemoryManager::best_fit(int64_t size) const {
    const std::optional<size_t> chosen = best_fit_index(size);
    if (!chosen) return std::nullopt;
    return free_memory_[*chosen].saddr;
}

MemoryZone IMemoryManager::grow_top(int64_t size) {
    MemoryZone zone;
    zone.saddr = total_size_;
    zone.size = size;
    zone.eaddr = zone.saddr + size;
    total_size_ += size;
    if (total_size_ > max_total_size_) max_total_size_ = total_size_;
    return zone;
}

MemoryZone IMemoryManager::alloc_memory(int64_t size) {
    if (size < 0) bug("memory request of {} bytes", size);
    const std::optional<size_t> chosen = best_fit_index(size);
    MemoryZone zone;
    if (chosen && free_memory_[*chosen].size == size) {
        zone = free_memory_[*chosen];
        free_memory_.erase(free_memory_.begin() + static_cast<std::ptrdiff_t>(*chosen));
    } else if (chosen) {
        MemoryZone& hole = free_memory_[*chosen];
        zone.saddr = hole.saddr;
        zone.size = size;
        zone.eaddr = zone.saddr + size;
        hole.saddr += size;
        hole.size -= size;
    } else {
        zone = grow_top(size);
    }
    return zone;
}

std::optional<MemoryZone> IMemoryManager::malloc_at(int64_t ts_id, int64_t saddr, int64_t size, int64_t dep_cnt,
                                                    bool is_resident) {
    if (size < 0 || saddr < 0) bug("memory request of {} bytes at {}", size, saddr);
    MemoryZone zone;
    if (saddr == total_size_) {
        zone = grow_top(size);
    } else {
        const int64_t eaddr = saddr + size;
        auto hole = std::find_if(free_memory_.begin(), free_memory_.end(),
                                 [&](const MemoryZone& f) { return f.saddr <= saddr && eaddr <= f.eaddr; });
        if (hole == free_memory_.end()) return std::nullopt;
        // What is left of the hole below and above the range keeps its place in the free list.
        MemoryZone below = *hole, above = *hole;
        below.eaddr = saddr;
        below.size = saddr - hole->saddr;
        above.saddr = eaddr;
        above.size = hole->eaddr - eaddr;
        hole = free_memory_.erase(hole);
        if (above.size > 0) hole = free_memory_.insert(hole, above);
        if (below.size > 0) free_memory_.insert(hole, below);
        zone.saddr = saddr;
        zone.eaddr = eaddr;
        zone.size = size;
    }
    zone.id = ts_id;
    zone.is_resident = is_resident;
    zone.dep_cnt = dep_cnt;
    add_used(zone);
    return zone;
}

void IMemoryManager::release_memory(UsedZones::iterator used) {
    MemoryZone zone = used->second;
    if (std::set<uint64_t>* mine = owned(zone)) mine->erase(used->first);
    used_memory_.erase(used);

    // The free neighbours directly below and above; at most one of each exists.
    const int64_t start = zone.saddr, end = zone.eaddr;
    std::vector<size_t> absorbed;
    for (size_t i = 0; i < free_memory_.size(); ++i) {
        const MemoryZone& f = free_memory_[i];
        if (f.eaddr == start) {
            zone.saddr = f.saddr;
            zone.size += f.size;
            absorbed.push_back(i);
        } else if (f.saddr == end) {
            zone.eaddr = f.eaddr;
            zone.size += f.size;
            absorbed.push_back(i);
        }
    }
    for (auto i = absorbed.rbegin(); i != absorbed.rend(); ++i) free_memory_.erase(free_memory_.begin() + *i);

    if (zone.eaddr > total_size_)
        bug("memory addr error, total size {}, end addr: {}", total_size_, zone.eaddr);
    if (zone.eaddr == total_size_)
        total_size_ -= zone.size;
    else
        free_memory_.push_back(zone);
}

MemoryZone IMemoryManager::alloc_zone(int64_t ts_id, int64_t size, int64_t dep_cnt, bool is_resident) {
    MemoryZone zone = alloc_memory(size);
    zone.id = ts_id;
    zone.is_resident = is_resident;
    zone.dep_cnt = dep_cnt;
    zone.is_tmp = false;
    add_used(zone);
    return zone;
}

MemoryZone IMemoryManager::malloc_static(int64_t ts_id, int64_t size, int64_t dep_cnt) {
    return alloc_zone(ts_id, size, dep_cnt, true);
}

MemoryZone IMemoryManager::malloc(int64_t ts_id, int64_t size, int64_t dep_cnt, bool is_resident) {
    return is_resident ? malloc_static(ts_id, size, dep_cnt) : malloc_dynamic(ts_id, size, dep_cnt);
}

void IMemoryManager::free(int64_t ts_id) {
    if (ts_id == -2) return;  // read-only blocks are never released
    auto it = get_memory_by_id(ts_id, false);
    if (it == used_memory_.end()) bug("ts id {} not in used memory list", ts_id);
    MemoryZone& zone = it->second;
    zone.dep_cnt -= 1;
    if (zone.dep_cnt == 0 && !zone.is_resident) release_memory(it);
}

MemoryZone IMemoryManager::malloc_tmp(int64_t ts_id, int64_t size, bool is_resident) {
    malloc(ts_id, size, 1, is_resident);
    // Both allocation paths put the new zone in use last; it moves to the scratch blocks.
    const auto last = std::prev(used_memory_.end());
    MemoryZone& zone = last->second;
    owned(zone)->erase(last->first);
    zone.is_tmp = true;
    if (std::set<uint64_t>* mine = owned(zone)) mine->insert(last->first);
    return zone;
}

void IMemoryManager::free_tmp(int64_t ts_id) {
    const auto it = get_memory_by_id(ts_id, true);
    if (it != used_memory_.end()) release_memory(it);
}

MemoryZone NormalMemoryManager::malloc_dynamic(int64_t ts_id, int64_t size, int64_t dep_cnt) {
    const MemoryZone zone = alloc_zone(ts_id, size, dep_cnt, false);
    get_allocated_memory_info().push_back(zone.size);
    return zone;
}

}  // namespace velkor::v150::memplan
