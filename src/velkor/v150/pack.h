// Output packaging: the Parcel a compile driver hands over, and the packers that write it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "velkor/kit/drivecontract.h"

namespace velkor::v150::pack {

// The contract's parcel, as the packers read it.
using kit::drivecontract::Bytes;
using kit::drivecontract::Format;
using kit::drivecontract::InfoRecord;
using kit::drivecontract::InfoValue;
using kit::drivecontract::IoEntry;
using kit::drivecontract::Parcel;
using kit::drivecontract::BlockImage;

class Pack {
public:
    virtual ~Pack() = default;
    // Writes the output for one parcel. Every packer checks the whole record before it builds
    // anything, builds its file in memory, writes it atomically, then prints the summary.
    virtual void package(const Parcel& parcel) {}

    // Debugging aid: the MCU, weight and command images as "ops.bin", "weight.bin" and
    // "cmd.bin" in `dir`.
    void dump_content(const InfoRecord& info, const std::string& dir = ".") const;
    // The memory allocation summary on standard output; nothing when QUIET is set.
    void print_parcel_len(const InfoRecord& info) const;
    // One "\nCONFIG_NPU_<TYPE>" per MCU firmware type, in the record's order.
    std::string _mcu_types_to_config(const std::vector<std::string>& mcu_types) const;
};

// The binary container, " HEAD - JSON - BINARY - CRC ": "NPUB", the JSON length (big-endian
// 32 bits), the JSON record, a zero byte, the command, weight and MCU images, the weight-cache
// image when "tmp_content_len" is not 0, FF FF FF FF.
class PackHeadJsonBinary : public Pack {
public:
    void package(const Parcel& parcel) override;
    // The JSON record: one line, ", " and ": " separators, pure ASCII.
    std::string _pack_json(const InfoRecord& info, const std::vector<IoEntry>& inputs,
                           const std::vector<IoEntry>& outputs) const;
};

// C source: a settings comment, identification constants, packed I/O structures, the images
// as aligned byte arrays and the data buffer.
class PackCCode : public Pack {
public:
    void package(const Parcel& parcel) override;
    // `content` with the settings comment, the constants and the structures appended.
    std::string _pack_c(std::string content, const InfoRecord& info, const std::vector<IoEntry>& inputs,
                        const std::vector<IoEntry>& outputs, const std::string& prefix) const;
    // One aligned byte array; `binary_data_len` must equal the bytes given.
    std::string _xxd_i(const std::string& array_name, const Bytes& binary_data, int64_t binary_data_len,
                       bool has_const = true) const;
};

// The element type of the model's boundary, decided once by the driver, which lays the data
// out and states it in the parcel's entries, which the packers declare.
// Whether each input of `input_names`, by position, arrives as float32 (FP32_IN_OPS), else as
// float16.
std::vector<bool> fp32_inputs(const std::vector<std::string>& input_names);
// Whether each output, by position, is delivered as float16, else as float32: output i is when
// FP16_OUT_OPS holds the integer i or its entry name, its USER_OUTPUT_NAMES name where that list
// is set, else `output_names[i]`. An entry that names no output and no position is an
// "[ERROR] " naming the entry.
std::vector<bool> fp16_outputs(const std::vector<std::string>& output_names);

class PackFactory {
public:
    // A new packer for "raw" or "c_code"; none for any other kind.
    static std::unique_ptr<Pack> get_packager(const std::string& pack_type = "raw");
};

}  // namespace velkor::v150::pack
