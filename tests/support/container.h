// Reading back what `velkor run` wrote: the binary container, and the op dump's blocks.
#pragma once

#include <cstdint>
#include <filesystem>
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
    uint32_t check = 0;
};

// "NPUB", big-endian JSON length, JSON, a zero byte, then the command, weight and MCU images
// and the check field.
Container read_container(const std::filesystem::path& path);

// Compiles `settings` (every key but OUTPUT_TYPE and OUTPUT_FILE) in `dir` twice: to C source
// model.c, which `compiler` must accept, and to the container model.bin, read back. `printed`
// gets what the C source's compile printed. Empty, with the failure recorded, when either
// compile fails.
std::optional<Container> compile_c_and_container(const TempDir& dir, const std::string& settings,
                                                 const std::string& compiler = "cc", std::string* printed = nullptr);

// The container's commands one by one, in full form. Every command but the model's last is
// compact; the last, `last_length` words, closes the chain in full form.
std::vector<std::vector<uint32_t>> full_form_cmds(const Container& c, size_t last_length = 17);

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
