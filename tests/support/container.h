// Reading back what `velkor run` wrote: the binary container, and the op dump's blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The commands of the container's image in full form, one list per command, leaving out the
// last `tail_words` words (the model's last command, which stands in the full form already).
// Every other command is compact.
std::vector<std::vector<uint32_t>> full_form_cmds(const Container& container, size_t tail_words);

// One op's block of the op dump (VERBOSE).
struct DumpedOp {
    std::string name;
    std::string type;
    std::string io_type;
    int64_t data_addr = 0;
    int64_t data_size = 0;
};
std::vector<DumpedOp> read_op_dump(const std::string& output);

}  // namespace velkor::testing
