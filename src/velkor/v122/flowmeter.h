// The memory bandwidth model: for every command, the bytes it reads from and writes to each
// memory region, and their totals over a command stream.
//
// An estimator takes one command's attributes and returns its bandwidth record with a one-line
// description. The model counts elements, 16-bit each (8-bit for matrix-multiply weights),
// whatever the element formats; reuse between neighbouring windows is not credited.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velkor/v180/bitloom.h"

namespace velkor::v122::flowmeter {

using v180::bitloom::CmdAttrs;

// The regions the model knows, in the order the totals list them. The weight cache is read by
// the commands of a v150 compile whose constants it holds.
inline constexpr std::array<std::string_view, 6> REGION_NAMES = {"DATA",   "DATA_IN", "DATA_OUT",
                                                                 "CACHE",  "WEIGHT",  "WEIGHT_CACHE"};

// Region name -> bytes, in the order each region was first charged.
using RegionBytes = std::vector<std::pair<std::string, int64_t>>;

struct BwInfo {
    RegionBytes read;
    RegionBytes write;
    bool operator==(const BwInfo&) const = default;
};

// The region whose base is `addr`'s top nibble; any other nibble (the command and MCU regions,
// the constant-source marker, -1) is a "[BUG] ".
std::string get_addr_type_by_addr(int64_t addr);
BwInfo init_bw_info();
// Adds `bw` bytes to `addr_type`, creating its entry at the end when it has none.
void set_bw(RegionBytes& bw_rw_info, const std::string& addr_type, int64_t bw);
// The bytes of `addr_type`, 0 when it has no entry.
int64_t get_bw(const RegionBytes& bw_rw_info, std::string_view addr_type);

using Estimate = std::pair<BwInfo, std::string>;

// Element-wise commands. Binary ones read "data0_addr" and, by "tensor_vector_scalar", a
// second tensor ("tensor"), one element per last-dimension position ("vector") or nothing.
BwInfo bw_binary(const CmdAttrs& attrs);
BwInfo bw_unitary(const CmdAttrs& attrs);
Estimate bw_mul(const CmdAttrs& attrs);
Estimate bw_add(const CmdAttrs& attrs);
Estimate bw_sub(const CmdAttrs& attrs);
Estimate bw_rsub(const CmdAttrs& attrs);
Estimate bw_relu(const CmdAttrs& attrs);
Estimate bw_copy(const CmdAttrs& attrs);
Estimate bw_transpose(const CmdAttrs& attrs);
// An activation also reads its 256-byte table.
Estimate bw_activate(const CmdAttrs& attrs);
// Compressed bytes read, expanded bytes written.
Estimate bw_copy_decompress(const CmdAttrs& attrs);
// The data once per group of 32 weight columns, the weights once per group of 16 data rows.
Estimate bw_matmul(const CmdAttrs& attrs);
// The input once per group of 32 output channels, the weights once per input pixel.
Estimate bw_conv1x1(const CmdAttrs& attrs);
// Per output pixel, the part of its window on real input: input once per group of 32
// multipliers, weights in full. A window wholly off the input reads nothing.
Estimate bw_dsconv(const CmdAttrs& attrs);
// No bytes.
Estimate bw_wait_copy(const CmdAttrs& attrs);

// Files the estimate of every command it is shown and totals them per region.
class BW {
public:
    using Estimator = Estimate (*)(const CmdAttrs&);
    // The command's "name" when it has one, else the number of commands filed before it.
    using RecordKey = std::variant<std::string, int64_t>;
    struct Record {
        RecordKey key;
        BwInfo bw_info;
        std::string op_info;
    };

    BW();

    // Estimates one command of kind `op_type` and files it. Every command keeps its own record,
    // also when several share a name. An unknown kind is a "[BUG] "; a failing estimate files
    // nothing.
    void record(const std::string& op_type, const CmdAttrs& attrs);
    // "read" and "write", each with the regions in REGION_NAMES order.
    BwInfo statics() const;

    const std::vector<Record>& records() const { return records_; }
    int64_t index() const { return index_; }
    const std::vector<std::pair<std::string, Estimator>>& bw_funcs() const { return bw_funcs_; }

private:
    std::vector<std::pair<std::string, Estimator>> bw_funcs_;
    std::vector<Record> records_;
    int64_t index_ = 0;
};

// A command of this compiler's stream in the model's terms: the kind the recorder knows and
// the attributes its estimate reads, all taken from the command's own fields.
struct CmdBwRequest {
    std::string op_type;
    CmdAttrs attrs;
};

// For one full-form command; none for a command the model has no estimate for (a convolution
// wider than 1x1, a fill, the MCU and time commands, op-unit kinds other than copy, format
// conversion and Relu).
std::optional<CmdBwRequest> cmd_bw_request(std::span<const uint32_t> cmd);

// The bandwidth report of one compile: every command of every op, in stream order.
class BandwidthReport {
public:
    // Files each command of `cmd` (full form) under `op_name`.
    void record_cmds(const std::string& op_name, std::span<const uint32_t> cmd);

    const BW& bw() const { return bw_; }
    // "<command type> of <op name>" for every command the model has no estimate for.
    const std::vector<std::string>& not_estimated() const { return not_estimated_; }
    // One row per command, the commands without an estimate, then the totals per region.
    std::string str() const;

private:
    BW bw_;
    std::vector<std::string> not_estimated_;
};

}  // namespace velkor::v122::flowmeter
