// The v150 driver's weight cache, images and info record, and memory report: steps of its back
// end, written as functions of the driver state they read so that the driver stays a list of
// steps.
#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "velkor/common/config.h"
#include "velkor/v150/layerset.h"
#include "velkor/v150/mcuslots.h"
#include "velkor/v150/memplan.h"
#include "velkor/v150/pack.h"

namespace velkor::v150::pilothouse {

using OpList = std::vector<layerset::OpsBase*>;

// ---- Weight cache ---------------------------------------------------------------------------

// Decides which constants and read-only operand blocks live in the weight cache of
// `free_cache_size` bytes (WEIGHT_CACHE_SIZE, unchanged). `const_ops` are the driver's
// constants (`_get_const_ops` of `ops`). A greedy fill in five passes: fully-connected weights,
// the read-only blocks of `ops`, convolution weights, depthwise weights, other constants; each
// pass largest first (stable), an item admitted only when it is smaller than the space left.
// Every constant gets I/O type "const_cache" or "const", every op of `ops` with a read-only
// block gets `ro_type` "const_cache" or "const". A constant without consumers is a "[BUG] ".
void set_const_op_cache_type(const OpList& ops, const OpList& const_ops, int64_t free_cache_size);

// ---- Images and info record -----------------------------------------------------------------

// What the info record copies from the configuration.
struct InfoSettings {
    bool compress = false;           // COMPRESS_ENABLE
    bool debug_info_enable = false;  // DEBUG_INFO_ENABLE
    std::string npu_unit;            // NPU_UNIT
    std::string model_info;          // MODEL_INFO
    static InfoSettings from_config(const Config& cfg);
};

// The weight image (`mark` "const") or the weight-cache image (`mark` "const_cache"): the
// values of the constants of `const_ops` whose I/O type is `mark`, in `data_addr` order, then
// the read-only blocks of the ops of `ops` whose `ro_type` is `mark`, in `ro_addr` order. Each
// block must start where the image ends so far, else "[BUG] <name> const addr error" ("const
// cache addr error" in the cache image) or "[BUG] <name> ro addr error". The constants it holds
// hand their stored codes over to it.
pack::BlockImage build_weight_image(const OpList& ops, const OpList& const_ops, const std::string& mark);

// The info record of a v150 compile, its 20 keys in order, "model_info" stamped with
// `local_time`. `memplan` is the chosen layout, after MCU records and commands are booked.
pack::InfoRecord build_info_record(const OpList& ops, const OpList& const_ops, const memplan::AddrManager& memplan,
                                   const mcuslots::FWManager& mcuslots, const std::string& pb_md5,
                                   const InfoSettings& settings, const std::tm& local_time);

// ---- Memory report --------------------------------------------------------------------------

// The memory report on `out`: the weights (constants of `const_ops` marked "const"), the cached
// weights (marked "const_cache") only when `weight_cache_size` (WEIGHT_CACHE_SIZE) is above 0,
// then the data section over `other_ops` (the ops that are no input, output, constant or
// reference), with their scratch blocks and command sizes.
void print_mem_info(std::ostream& out, const OpList& const_ops, const OpList& other_ops, int64_t weight_cache_size);

}  // namespace velkor::v150::pilothouse
