// Memory planning: the NPU's memory regions, relative addresses, the tensor memory managers of
// the data region and the per-compile book of offsets (AddrManager).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::v150::memplan {

// Region bases: only bits 31..28 are set. A relative address is base | offset.
constexpr int64_t BASE_MCU_ADDR = 0x00000000;
constexpr int64_t BASE_DATA_ADDR = 0x10000000;
constexpr int64_t BASE_CMD_ADDR = 0x20000000;
constexpr int64_t BASE_DATA_IN_ADDR = 0x30000000;
constexpr int64_t BASE_DATA_OUT_ADDR = 0x40000000;
constexpr int64_t BASE_TMP_ADDR = 0x50000000;  // the weight cache ("WEIGHT_CACHE")
constexpr int64_t BASE_WEIGHT_ADDR = 0x60000000;
// The NPU's data cache ("CACHE"), where the depthwise tiles run. Not 0x7 or 0x8: those nibbles
// are the chain-end word and the constant-source marker.
constexpr int64_t BASE_CACHE_ADDR = 0x90000000;
// Not a region: the encoders write it where an operand is the command's constant.
constexpr int64_t BASE_FE_ADDR = 0x80000000;

// Offsets within a region occupy the low 28 bits of a relative address.
constexpr int64_t REGION_OFFSET_LIMIT = 0x10000000;

// The regions of the NPU's memory; their names ("DATA", "WEIGHT_CACHE", ...) are how relative
// addresses, the memory book and reports name them.
enum class AddrRegion : uint8_t { MCU, DataIn, DataOut, Data, Cmd, WeightCache, Weight, Cache };
std::string_view addr_region_name(AddrRegion region);

// The I/O type of a tensor, as an op holds it. Its names in dumps: "" for a tensor inside the
// model, "in", "out", "separate_in", "separate_out", "const", "const_cache".
enum class IoType : uint8_t { Data, In, Out, SeparateIn, SeparateOut, Const, ConstCache };
std::string_view io_type_name(IoType io_type);

// The region base of `region` OR `addr_offs`. An offset of -1 (nothing placed) stays -1. An
// offset of 0x10000000 or more is an "[ERROR] " (the region outgrew its 28-bit field) and any
// other negative offset a "[BUG] ": neither may leak into the region bits.
int64_t get_relative_addr(AddrRegion region, int64_t addr_offs);

// The region of a tensor of I/O type `io_type`.
AddrRegion get_addr_type(IoType io_type);

// One byte range [saddr, eaddr) of the data region.
struct MemoryZone {
    int64_t saddr = 0;
    int64_t eaddr = 0;
    int64_t size = 0;
    bool is_resident = false;
    int64_t id = 0;       // the owner's id (an op's uid)
    int64_t dep_cnt = 0;  // frees still expected before release
    bool is_tmp = false;  // a scratch block of owner `id`, apart from the owner's data block
};

// Best-fit arena of the data region with merging of free neighbours and a high-water mark.
// Subclasses decide how a dynamic (non-resident) request is sized.
class IMemoryManager {
public:
    IMemoryManager() = default;
    virtual ~IMemoryManager() = default;

    // Back to the empty state; what a subclass adds (size classes) survives.
    void clean();
    // The sizes of the dynamic requests recorded so far (only the normal manager records any).
    std::vector<int64_t>& get_allocated_memory_info() { return allocated_info_; }
    const std::vector<int64_t>& get_allocated_memory_info() const { return allocated_info_; }
    // The high-water mark since construction or clean.
    int64_t get_total_size() const { return max_total_size_; }

    // A resident zone: exact size, never rounded, never recorded, never released by free.
    MemoryZone malloc_static(int64_t ts_id, int64_t size, int64_t dep_cnt);
    virtual MemoryZone malloc_dynamic(int64_t ts_id, int64_t size, int64_t dep_cnt) = 0;
    MemoryZone malloc(int64_t ts_id, int64_t size, int64_t dep_cnt, bool is_resident);
    // One reference fewer on the data block of `ts_id`; released at 0 unless resident.
    // Id -2 (read-only blocks) is ignored.
    void free(int64_t ts_id);

    // A scratch block owned by `ts_id`, kept apart from its data block: only free_tmp with
    // the same owner releases it, and a resident one stays until clean.
    MemoryZone malloc_tmp(int64_t ts_id, int64_t size, bool is_resident);
    // Releases the oldest non-resident scratch block of `ts_id`; nothing when it has none.
    void free_tmp(int64_t ts_id);

    // Where a request of `size` bytes would land in the free list: the start of the smallest
    // free zone that holds it, the earliest of equal ones; none when no free zone does.
    std::optional<int64_t> best_fit(int64_t size) const;
    // Claims [saddr, saddr + size) for `ts_id`, for a caller that chose the place itself: the
    // range must lie inside one free zone or start at the top. Otherwise none, and nothing
    // changes. Not recorded among the dynamic sizes.
    std::optional<MemoryZone> malloc_at(int64_t ts_id, int64_t saddr, int64_t size, int64_t dep_cnt,
                                        bool is_resident);

    // Zones in use in allocation order, and free zones in free-list order (for reports and
    // tests).
    std::vector<MemoryZone> used_memory() const;
    const std::vector<MemoryZone>& free_memory() const { return free_memory_; }
    int64_t current_total_size() const { return total_size_; }

protected:
    // The place of a zone of `size` bytes, taken from the free list or the top.
    MemoryZone alloc_memory(int64_t size);
    // alloc_memory, then the zone's owner, count and residency, in use from then on.
    MemoryZone alloc_zone(int64_t ts_id, int64_t size, int64_t dep_cnt, bool is_resident);

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    // A zone in use, in a slot of used_memory_ that a released zone leaves to the next. Its
    // owner's zones of its kind are linked oldest to newest; a free slot links the next free one.
    struct UsedZone {
        MemoryZone zone;
        uint64_t allocation = 0;  // allocation order
        uint32_t older = kNone, newer = kNone;
        bool in_use = false;
    };

    // The oldest and newest zone in use of each owner that has one, by open addressing: an op's
    // release finds its zone among thousands in use at once, and an owner leaves the index with
    // its last zone, so that the index is as large as what is in use at once, not as the op count.
    class OwnerIndex {
    public:
        struct Entry {
            int64_t owner = 0;
            uint32_t oldest = kNone, newest = kNone;  // kNone: the place is empty
        };
        Entry* find(int64_t owner);
        // The entry of `owner`, made empty (oldest kNone) where it had none.
        Entry& at(int64_t owner);
        void erase(Entry& entry);
        void clear();

    private:
        size_t home(int64_t owner) const;
        void grow();
        std::vector<Entry> table_;  // a power of two of places, at most half of them taken
        size_t count_ = 0;
        int shift_ = 64;
    };

    std::optional<size_t> best_fit_index(int64_t size) const;
    // A new zone of `size` bytes at the top.
    MemoryZone grow_top(int64_t size);
    // Puts `zone` in use, the latest allocation.
    void add_used(const MemoryZone& zone);
    // The entry of owner `ts_id` among the owners of data blocks, or of non-resident scratch
    // blocks, whose oldest is the zone get_memory_by_id gives; none when it has no such zone.
    OwnerIndex::Entry* get_memory_by_id(int64_t ts_id, bool is_tmp);
    // Releases the oldest zone of `owned`, an entry of `index`.
    void release_memory(OwnerIndex& index, OwnerIndex::Entry& owned);
    // The index a zone is found by, as get_memory_by_id asks for it; none for a resident scratch
    // block, which nothing looks up.
    OwnerIndex* index_of(const MemoryZone& zone);
    // Adds the zone in `slot` to its owner's, the newest, or takes it out of them.
    void link(uint32_t slot);
    void unlink(uint32_t slot, OwnerIndex& index, OwnerIndex::Entry& owned);

    int64_t total_size_ = 0;
    int64_t max_total_size_ = 0;
    std::vector<MemoryZone> free_memory_;
    std::vector<UsedZone> used_memory_;
    uint32_t free_slot_ = kNone;
    uint32_t last_slot_ = kNone;  // of the latest allocation
    uint64_t next_allocation_ = 0;
    OwnerIndex data_by_owner_, tmp_by_owner_;
    std::vector<int64_t> allocated_info_;
};

// Dynamic requests at their exact size; every dynamic size is recorded.
class NormalMemoryManager : public IMemoryManager {
public:
    MemoryZone malloc_dynamic(int64_t ts_id, int64_t size, int64_t dep_cnt) override;
};

// Dynamic requests rounded up to a size class built once from an earlier pass's sizes.
class BuddyMemoryManagerBase : public IMemoryManager {
public:
    MemoryZone malloc_dynamic(int64_t ts_id, int64_t size, int64_t dep_cnt) override;
    // `size` itself below the floor class, else the smallest class not below it.
    int64_t _get_buddy_size(int64_t size) const;
    const std::vector<int64_t>& buddy_list() const { return buddy_list_; }

protected:
    std::vector<int64_t> buddy_list_;
};

// Size classes by the halving rule.
class BuddyMemoryManager : public BuddyMemoryManagerBase {
public:
    explicit BuddyMemoryManager(const std::vector<int64_t>& memory_info);
    static std::vector<int64_t> _construct_buddy_memory(const std::vector<int64_t>& memory_info);
};

// Size classes by the gap-cut rule.
class Buddy2MemoryManager : public BuddyMemoryManagerBase {
public:
    explicit Buddy2MemoryManager(const std::vector<int64_t>& memory_info);
    static std::vector<int64_t> _construct_buddy_memory(const std::vector<int64_t>& memory_info);
    // How many classes the gap-cut rule aims for, from the largest size alone.
    static int64_t get_anchor_num(int64_t max_anchor, int64_t min_anchor);
};

// The per-compile book of offsets: bump regions for inputs, outputs, weights, the weight
// cache, commands and MCU records; a tensor memory manager for "DATA".
class AddrManager {
public:
    // `arith`: "NORMAL", "BUDDY" or "BUDDY2"; `allocated_info` builds the buddy size classes.
    explicit AddrManager(const std::string& arith, const std::vector<int64_t>& allocated_info = {});

    void clean();
    // The normal pass's dynamic sizes, ascending (the manager's own list is sorted too).
    std::vector<int64_t> get_tensor_allocated_memory_info();
    // Bytes used so far in the region ("DATA": the high-water mark).
    int64_t get_addr(AddrRegion region) const;
    int64_t alloc_data_mem(int64_t op_id, AddrRegion region, int64_t alloc_size, int64_t dep_cnt, bool is_resident);
    void alloc_cmd_mem(int64_t alloc_size);
    int64_t alloc_mcu_struct_mem(int64_t alloc_size);
    // A scratch block in "DATA" owned by op `op_id`; a resident one is never released.
    int64_t alloc_tmp_mem(int64_t op_id, int64_t alloc_size, bool is_resident = false);
    void free_data_mem(int64_t op_id, AddrRegion region);
    // Releases the scratch block of op `op_id`, if it holds a non-resident one.
    void free_tmp_mem(int64_t op_id);

    const std::string& arith() const { return arith_; }
    const IMemoryManager& tensor_mm() const { return *tensor_mm_; }

private:
    static int64_t AddrManager::*offset_of(AddrRegion region);

    std::string arith_;
    int64_t data_in_offs_ = 0;
    int64_t data_out_offs_ = 0;
    int64_t weight_offs_ = 0;
    int64_t weight_cache_offs_ = 0;
    int64_t cmd_offs_ = 0;
    int64_t mcu_struct_offs_ = 0;
    std::unique_ptr<IMemoryManager> tensor_mm_;
};

}  // namespace velkor::v150::memplan
