// Size-class managers: a second pass over the normal pass's requests, each dynamic request
// rounded up to a class so that freed blocks are reused more often.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {

namespace {

constexpr int64_t kFloorClass = 1024;
constexpr int64_t kFloorDivisor = 100;

std::vector<int64_t> sorted_descending(const std::vector<int64_t>& memory_info) {
    std::vector<int64_t> sizes = memory_info;
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    return sizes;
}

int64_t min_anchor_of(int64_t max_anchor) { return std::max(max_anchor / kFloorDivisor, kFloorClass); }

}  // namespace

int64_t BuddyMemoryManagerBase::_get_buddy_size(int64_t size) const {
    if (size < buddy_list_.back()) return size;
    // The list is not sorted in every case; the last fitting class is the smallest fitting one.
    int64_t found = -1;
    for (int64_t cls : buddy_list_)
        if (cls >= size) found = cls;
    if (found < 0)
        bug("no buddy size class for a request of {} bytes (largest class {})", size,
            buddy_list_.front());
    return found;
}

MemoryZone BuddyMemoryManagerBase::malloc_dynamic(int64_t ts_id, int64_t size, int64_t dep_cnt) {
    return alloc_zone(ts_id, _get_buddy_size(size), dep_cnt, false);
}

BuddyMemoryManager::BuddyMemoryManager(const std::vector<int64_t>& memory_info) {
    buddy_list_ = _construct_buddy_memory(memory_info);
}

// Halving rule: from the largest size down, one class per halving band that holds sizes (the
// band's smallest), ending at the floor class.
std::vector<int64_t> BuddyMemoryManager::_construct_buddy_memory(const std::vector<int64_t>& memory_info) {
    const std::vector<int64_t> sizes = sorted_descending(memory_info);
    if (sizes.empty() || sizes.front() < kFloorClass) return {kFloorClass};
    const int64_t max_anchor = sizes.front();
    const int64_t min_anchor = min_anchor_of(max_anchor);

    std::vector<int64_t> classes{max_anchor};
    int64_t cur_anchor = max_anchor;
    size_t rest = 0;  // sizes[rest..] still to be banded
    while (rest < sizes.size()) {
        const int64_t next_anchor = cur_anchor / 2;
        if (next_anchor < min_anchor) {
            classes.push_back(min_anchor);
            break;
        }
        size_t band_end = rest;
        while (band_end < sizes.size() && sizes[band_end] >= next_anchor) ++band_end;
        if (band_end > rest) {
            classes.push_back(sizes[band_end - 1]);
            rest = band_end;
        }
        cur_anchor = next_anchor;
    }
    return classes;
}

Buddy2MemoryManager::Buddy2MemoryManager(const std::vector<int64_t>& memory_info) {
    buddy_list_ = _construct_buddy_memory(memory_info);
}

int64_t Buddy2MemoryManager::get_anchor_num(int64_t max_anchor, int64_t min_anchor) {
    int64_t count = 1;
    double value = static_cast<double>(max_anchor);
    while (value > static_cast<double>(min_anchor)) {
        value /= 2;  // exact halving, fractions kept
        ++count;
    }
    return count;
}

// Gap-cut rule: cut the descending sizes at their widest gaps; each part's largest size is a
// class, and the floor class closes the list.
std::vector<int64_t> Buddy2MemoryManager::_construct_buddy_memory(const std::vector<int64_t>& memory_info) {
    const std::vector<int64_t> sizes = sorted_descending(memory_info);
    if (sizes.empty() || sizes.front() < kFloorClass) return {kFloorClass};
    const int64_t max_anchor = sizes.front();
    const int64_t min_anchor = min_anchor_of(max_anchor);
    const int64_t anchor_num = get_anchor_num(max_anchor, min_anchor);

    std::vector<std::pair<int64_t, size_t>> gaps;  // (gap, index)
    for (size_t i = 0; i + 1 < sizes.size(); ++i) gaps.emplace_back(sizes[i] - sizes[i + 1], i);
    // Widest first; equal gaps keep ascending index, so the larger sizes win a tie.
    std::stable_sort(gaps.begin(), gaps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const size_t cut_count = std::min(gaps.size(), static_cast<size_t>(anchor_num - 1));
    std::vector<size_t> cuts;
    for (size_t k = 0; k < cut_count; ++k) cuts.push_back(gaps[k].second);
    std::sort(cuts.begin(), cuts.end());

    std::vector<int64_t> classes{sizes.front()};
    for (size_t cut : cuts) classes.push_back(sizes[cut + 1]);
    if (classes.back() != min_anchor) classes.push_back(min_anchor);
    return classes;
}

}  // namespace velkor::v150::memplan
