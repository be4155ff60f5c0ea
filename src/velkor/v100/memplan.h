// The address manager of generation v100: four areas the ops book their memory in while they
// write their commands, and the address record every op keeps.
//
// The input, output and NPU (command) areas and every resident block grow from a cursor and are
// never reused. A block of the common area placed variable is registered under its owner and
// freed once the owner and every op that reads it are done; later blocks may take its place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velkor/v100/nativebridge.h"
#include "velkor/v150/memplan.h"

namespace velkor::v100::memplan {

using nativebridge::CPU_COMMON_ADDR;
using nativebridge::CPU_IN_ADDR;
using nativebridge::CPU_OUT_ADDR;

// An op's address record. Offsets are bytes in the area of their kind, -1 for none.
struct AddrPara {
    int64_t cpu_type = 0;  // CPU_IN_ADDR, CPU_OUT_ADDR or CPU_COMMON_ADDR once set
    int64_t cpu_offs = -1;
    int64_t common_offs = -1;
    int64_t npu_offs = -1;
    int64_t cpu_size = 0;
    int64_t common_size = 0;
    int64_t npu_size = 0;

    void record(int64_t cpu_offs, int64_t common_offs, int64_t npu_offs, int64_t cpu_size, int64_t common_size,
                int64_t npu_size);
    void record_cpu(int64_t cpu_offs, int64_t cpu_size);
    void record_npu(int64_t npu_offs, int64_t npu_size);
    // Any kind but the three CPU kinds is a "[BUG] ".
    void set_cpu_type(int64_t cpu_type);
};

// The current offsets of the four areas: where the next blocks go.
struct AddrMap {
    int64_t CPU_IN_OFFS = 0;
    int64_t CPU_OUT_OFFS = 0;
    int64_t CPU_COMMON_OFFS = 0;
    int64_t NPU_OFFS = 0;
};

// Bytes one booking takes of each area; the common block at CPU_COMMON_OFFS (none or -1: at
// the common cursor).
struct SizeMap {
    int64_t CPU_IN_SIZE = 0;
    int64_t CPU_OUT_SIZE = 0;
    int64_t CPU_COMMON_SIZE = 0;
    int64_t NPU_SIZE = 0;
    std::optional<int64_t> CPU_COMMON_OFFS;
};

// A block's owner: an op, opaque to the manager.
using Owner = const void*;

// What the op layer tells the manager about an owner.
struct OwnerQuery {
    std::function<std::string(Owner)> name;            // for messages
    std::function<bool(Owner)> resident;               // its blocks stay for the whole run
    std::function<std::vector<Owner>(Owner)> readers;  // the ops that read its blocks, as they stand
};

class AddrManager {
public:
    AddrManager() = default;
    // Without a query every block is resident: the manager cannot tell when one is free.
    explicit AddrManager(OwnerQuery query) : query_(std::move(query)) {}

    // "CPU_IN_OFFS", "CPU_OUT_OFFS", "CPU_COMMON_OFFS" (the common cursor) and "NPU_OFFS".
    AddrMap get_all_addr() const;
    // Where a common block goes that must hold nothing but what its owner writes there and the
    // zeros of the loaded image: the high-water mark, above every block booked so far, which no
    // op that runs before its owner can have written. The common cursor may lie below it once
    // the top blocks are released.
    int64_t get_fresh_common_addr() const { return common_.get_total_size(); }
    // One of the four keys of get_all_addr; any other is a "[BUG] ".
    int64_t get_addr(std::string_view key) const;
    // The start of the best-fitting free hole of `size` bytes below the common cursor; -1 when
    // none fits or `size` is 0.
    int64_t get_common_free_addr(int64_t size) const;
    // Books the sizes of one owner's emission. The common block starts below the common cursor,
    // at it, or above it up to the high-water mark (the space between becomes a hole). Nothing
    // is booked when an area would pass 256 MiB ("[ERROR] ") or the common block would overlap
    // space in use ("[BUG] " naming both owners and ranges).
    void assign_size(const SizeMap& size_map, Owner owner = nullptr);
    // `owner` has written everything; frees each variable block whose owner and readers are
    // all done.
    void release_after(Owner owner);

    // The common area's blocks in use (variable ones not resident) and holes; its high-water
    // mark is the bytes it needs at run time.
    const v150::memplan::IMemoryManager& common_area() const { return common_; }

private:
    std::string owner_name(Owner owner) const;
    bool can_release(Owner owner) const;

    OwnerQuery query_;
    int64_t in_offs_ = 0;
    int64_t out_offs_ = 0;
    int64_t npu_offs_ = 0;
    v150::memplan::NormalMemoryManager common_;
    int64_t next_block_ = 0;                             // id of the next common block
    std::unordered_map<int64_t, Owner> block_owner_;     // every common block's owner
    std::vector<int64_t> variable_;                      // ids of variable blocks in use
    std::unordered_set<Owner> done_;
};

}  // namespace velkor::v100::memplan
