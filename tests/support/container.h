// Reading back what `velkor run` wrote: the binary container, and the op dump's blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli.h"

namespace velkor::testing {

struct Container {
    nlohmann::json info;
    std::vector<uint32_t> cmd;
    std::vector<uint8_t> weight;
    std::vector<uint8_t> mcu;
    std::vector<uint8_t> tmp;  // the weight-cache image
    uint32_t check = 0;
};

// "NPUB", big-endian JSON length, JSON, a zero byte, then the command, weight and MCU images,
// the weight-cache image ("tmp_content_len" bytes) and the check field.
Container read_container(const std::filesystem::path& path);

// Compiles `settings` (every key but OUTPUT_TYPE and OUTPUT_FILE) in `dir` twice: to C source
// model.c, which `compiler` must accept, and to the container model.bin, read back. `printed`
// gets what the C source's compile printed. Empty, with the failure recorded, when either
// compile fails.
std::optional<Container> compile_c_and_container(const TempDir& dir, const std::string& settings,
                                                 const std::string& compiler = "cc", std::string* printed = nullptr);

// One member of a structure of the C source as a C compiler lays it out, in bytes.
struct CMember {
    std::string name;
    int64_t offset = 0;
    int64_t size = 0;
};
// The members of every structure of the C source `source` in `dir`, by structure name, in the
// order the source declares them (members of a union included); the structure's own size is the
// last entry, under the name "". A C program that includes the source prints them.
std::map<std::string, std::vector<CMember>> c_struct_members(const TempDir& dir, const std::string& source = "model.c");

// Where the structures `input`, `output` and `in_out` of the C source `source` in `dir` put an
// input or output elsewhere than the container's record does, one line each; empty when they
// agree. The field of an entry is its op name made a C identifier; `input` is the input area,
// `output` the output area and `in_out` the one followed by the other (a float16 output has no
// field there), each exactly as long.
std::vector<std::string> io_place_faults(const TempDir& dir, const Container& c, const std::string& source = "model.c");

// The container's commands one by one, in full form. Every command but the model's last is
// compact; the last, `last_length` words, closes the chain in full form.
std::vector<std::vector<uint32_t>> full_form_cmds(const Container& c, size_t last_length = 17);

// How many commands the container's chain holds: compact ones (next-address mode set, one word
// short of their type's length) and the full-form last one.
size_t command_count(const Container& c);

// One op's block of the op dump (VERBOSE).
struct DumpedOp {
    std::string name;
    std::string type;
    std::string io_type;
    int64_t data_addr = 0;
    int64_t data_size = 0;
    int64_t weights_num = 0;
    int64_t flops = 0;
};
std::vector<DumpedOp> read_op_dump(const std::string& output);

}  // namespace velkor::testing
