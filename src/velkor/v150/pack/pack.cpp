// The packer base: the debugging dump, the memory allocation summary and the MCU
// configuration lines.
#include <cctype>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/run_files.h"
#include "velkor/v150/pack.h"
#include "velkor/v150/pack/pack_util.h"

namespace velkor::v150::pack {

void Pack::dump_content(const InfoRecord& info, const std::string& dir) const {
    const std::pair<const char*, const char*> files[] = {
        {"ops.bin", "mcu_content"}, {"weight.bin", "weight_content"}, {"cmd.bin", "cmd_content"}};
    // All three images are looked up before the first file is written.
    for (const auto& [file, key] : files) info.get_bytes(key);
    for (const auto& [file, key] : files) {
        const Bytes& image = info.get_bytes(key);
        const std::string path = (std::filesystem::path(dir) / file).string();
        write_file_atomic(check_output_path(config(), path, file),
                          std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    }
}

void Pack::print_parcel_len(const InfoRecord& info) const {
    if (config().get_bool("QUIET")) return;
    check_record(info, SUMMARY_KEYS);
    const std::string rule(24, '-');
    std::string text = "Memory allocation info:\n";
    text += fmt::format("Mem0(ops): {}\n", info.get_int("mcu_content_len"));
    text += fmt::format("Mem1(data): {}\n", info.get_int("data_content_len"));
    text += fmt::format("Mem2(instruction): {}\n", info.get_int("cmd_content_len"));
    text += fmt::format("Mem3(in): {}\n", info.get_int("data_in_len"));
    text += fmt::format("Mem4(out): {}\n", info.get_int("data_out_len"));
    text += fmt::format("Mem5(tmp content): {}\n", info.get_int("tmp_content_len"));
    text += fmt::format("Mem6(weights): {}\n", info.get_int("weight_content_len"));
    text += fmt::format("Total NPU Size (Mem0+Mem1+Mem2+Mem5+Mem6): {}\n", info.get_int("npu_size"));
    text += fmt::format("Total Memory Size: {}\n", info.get_int("total_size"));
    text += rule + "\n";
    const auto& mcu_types = info.get_texts("mcu_types");
    if (!mcu_types.empty()) {
        text += "MCU Configuration:" + _mcu_types_to_config(mcu_types) + "\n";
        text += rule + "\n";
    }
    std::cout << text << std::flush;
}

std::string Pack::_mcu_types_to_config(const std::vector<std::string>& mcu_types) const {
    std::string text;
    for (const auto& name : mcu_types) {
        text += "\nCONFIG_NPU_";
        for (char c : name) text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace velkor::v150::pack
