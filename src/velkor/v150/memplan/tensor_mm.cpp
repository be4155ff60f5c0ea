// The data region's arena: best fit over the free list, merging on release, a top that grows
// and shrinks, and the high-water mark that becomes the region's size.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {

inline size_t IMemoryManager::OwnerIndex::home(int64_t owner) const {
    // Fibonacci hashing: ids that differ in their low bits alone spread over the table.
    return static_cast<size_t>((static_cast<uint64_t>(owner) * 0x9E3779B97F4A7C15ull) >> shift_);
}

inline IMemoryManager::OwnerIndex::Entry* IMemoryManager::OwnerIndex::find(int64_t owner) {
    if (count_ == 0) return nullptr;
    const size_t mask = table_.size() - 1;
    for (size_t at = home(owner);; at = (at + 1) & mask) {
        Entry& entry = table_[at];
        if (entry.oldest == kNone) return nullptr;
        if (entry.owner == owner) return &entry;
    }
}

void IMemoryManager::OwnerIndex::grow() {
    std::vector<Entry> old(std::max<size_t>(16, 2 * table_.size()));
    old.swap(table_);
    shift_ = 64 - std::countr_zero(table_.size());
    count_ = 0;
    for (const Entry& entry : old)
        if (entry.oldest != kNone) at(entry.owner) = entry;
}

inline IMemoryManager::OwnerIndex::Entry& IMemoryManager::OwnerIndex::at(int64_t owner) {
    if (2 * (count_ + 1) > table_.size()) grow();
    const size_t mask = table_.size() - 1;
    size_t at = home(owner);
    for (; table_[at].oldest != kNone; at = (at + 1) & mask)
        if (table_[at].owner == owner) return table_[at];
    ++count_;
    table_[at].owner = owner;
    return table_[at];
}

inline void IMemoryManager::OwnerIndex::erase(Entry& entry) {
    // The entries after it in its run that it would cut off from their home move back into the gap.
    const size_t mask = table_.size() - 1;
    size_t gap = static_cast<size_t>(&entry - table_.data());
    for (size_t at = (gap + 1) & mask; table_[at].oldest != kNone; at = (at + 1) & mask) {
        const size_t from_home = (at - home(table_[at].owner)) & mask;
        if (from_home >= ((at - gap) & mask)) {
            table_[gap] = table_[at];
            gap = at;
        }
    }
    table_[gap] = Entry{};
    --count_;
}

void IMemoryManager::OwnerIndex::clear() {
    std::fill(table_.begin(), table_.end(), Entry{});
    count_ = 0;
}

void IMemoryManager::clean() {
    total_size_ = 0;
    max_total_size_ = 0;
    free_memory_.clear();
    used_memory_.clear();
    free_slot_ = last_slot_ = kNone;
    data_by_owner_.clear();
    tmp_by_owner_.clear();
    allocated_info_.clear();
}

std::vector<MemoryZone> IMemoryManager::used_memory() const {
    std::vector<const UsedZone*> used;
    for (const UsedZone& slot : used_memory_)
        if (slot.in_use) used.push_back(&slot);
    std::sort(used.begin(), used.end(), [](const UsedZone* a, const UsedZone* b) { return a->allocation < b->allocation; });
    std::vector<MemoryZone> zones;
    zones.reserve(used.size());
    for (const UsedZone* slot : used) zones.push_back(slot->zone);
    return zones;
}

inline IMemoryManager::OwnerIndex* IMemoryManager::index_of(const MemoryZone& zone) {
    if (!zone.is_tmp) return &data_by_owner_;
    return zone.is_resident ? nullptr : &tmp_by_owner_;
}

inline void IMemoryManager::link(uint32_t slot) {
    UsedZone& used = used_memory_[slot];
    used.older = used.newer = kNone;
    OwnerIndex* index = index_of(used.zone);
    if (!index) return;
    OwnerIndex::Entry& owned = index->at(used.zone.id);
    if (owned.oldest == kNone) {
        owned.oldest = owned.newest = slot;
        return;
    }
    used_memory_[owned.newest].newer = slot;
    used.older = owned.newest;
    owned.newest = slot;
}

inline void IMemoryManager::unlink(uint32_t slot, OwnerIndex& index, OwnerIndex::Entry& owned) {
    const UsedZone& used = used_memory_[slot];
    (used.older == kNone ? owned.oldest : used_memory_[used.older].newer) = used.newer;
    (used.newer == kNone ? owned.newest : used_memory_[used.newer].older) = used.older;
    if (owned.oldest == kNone) index.erase(owned);
}

void IMemoryManager::add_used(const MemoryZone& zone) {
    uint32_t slot = free_slot_;
    if (slot != kNone) {
        free_slot_ = used_memory_[slot].newer;
    } else {
        if (used_memory_.size() >= kNone) bug("more than {} memory zones in use", kNone);
        slot = static_cast<uint32_t>(used_memory_.size());
        used_memory_.emplace_back();
    }
    UsedZone& used = used_memory_[slot];
    used.zone = zone;
    used.allocation = next_allocation_++;
    used.in_use = true;
    link(slot);
    last_slot_ = slot;
}

inline IMemoryManager::OwnerIndex::Entry* IMemoryManager::get_memory_by_id(int64_t ts_id, bool is_tmp) {
    return (is_tmp ? tmp_by_owner_ : data_by_owner_).find(ts_id);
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

void IMemoryManager::release_memory(OwnerIndex& index, OwnerIndex::Entry& owned) {
    const uint32_t slot = owned.oldest;
    unlink(slot, index, owned);
    UsedZone& used = used_memory_[slot];
    MemoryZone zone = used.zone;
    used.in_use = false;
    used.newer = free_slot_;
    free_slot_ = slot;

    // The free neighbours directly below and above; at most one of each exists.
    const int64_t start = zone.saddr, end = zone.eaddr;
    size_t absorbed[2], count = 0;
    for (size_t i = 0; i < free_memory_.size(); ++i) {
        const MemoryZone& f = free_memory_[i];
        if (f.eaddr != start && f.saddr != end) continue;
        if (count == 2) bug("memory zone [{}, {}) has more than two free neighbours", start, end);
        if (f.eaddr == start) {
            zone.saddr = f.saddr;
        } else {
            zone.eaddr = f.eaddr;
        }
        zone.size += f.size;
        absorbed[count++] = i;
    }
    // The later one first, so that the other keeps its place.
    while (count > 0) free_memory_.erase(free_memory_.begin() + static_cast<std::ptrdiff_t>(absorbed[--count]));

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
    OwnerIndex::Entry* owned = get_memory_by_id(ts_id, false);
    if (!owned) bug("ts id {} not in used memory list", ts_id);
    MemoryZone& zone = used_memory_[owned->oldest].zone;
    zone.dep_cnt -= 1;
    if (zone.dep_cnt == 0 && !zone.is_resident) release_memory(data_by_owner_, *owned);
}

MemoryZone IMemoryManager::malloc_tmp(int64_t ts_id, int64_t size, bool is_resident) {
    malloc(ts_id, size, 1, is_resident);
    // Both allocation paths put the new zone in use last, the newest of its owner's data blocks; it
    // moves to the scratch blocks.
    unlink(last_slot_, data_by_owner_, *data_by_owner_.find(ts_id));
    MemoryZone& zone = used_memory_[last_slot_].zone;
    zone.is_tmp = true;
    link(last_slot_);
    return zone;
}

void IMemoryManager::free_tmp(int64_t ts_id) {
    if (OwnerIndex::Entry* owned = get_memory_by_id(ts_id, true)) release_memory(tmp_by_owner_, *owned);
}

MemoryZone NormalMemoryManager::malloc_dynamic(int64_t ts_id, int64_t size, int64_t dep_cnt) {
    const MemoryZone zone = alloc_zone(ts_id, size, dep_cnt, false);
    get_allocated_memory_info().push_back(zone.size);
    return zone;
}

}  // namespace velkor::v150::memplan
