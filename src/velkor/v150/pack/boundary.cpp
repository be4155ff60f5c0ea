// The element types of the model's inputs and outputs, as the configuration chooses them.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v150/pack.h"
#include "velkor/v150/pack/pack_util.h"

namespace velkor::v150::pack {

bool is_fp32_input(const std::string& name) {
    const auto& fp32_in = config().get_strings("FP32_IN_OPS");
    return std::find(fp32_in.begin(), fp32_in.end(), name) != fp32_in.end();
}

std::vector<std::string> entry_names(const std::vector<std::string>& names, const char* setting,
                                     const char* list_name) {
    const auto& user_names = config().get_strings(setting);
    if (user_names.empty()) return names;
    if (user_names.size() != names.size())
        error<ValueError>("{} length must match {} count, but it is {} and {}.", setting, list_name,
                          user_names.size(), names.size());
    return user_names;
}

std::vector<bool> fp16_outputs(const std::vector<std::string>& output_names) {
    const std::vector<std::string> entries = entry_names(output_names, "USER_OUTPUT_NAMES", "output_ops");
    const auto count = static_cast<int64_t>(entries.size());
    std::vector<bool> fp16(entries.size(), false);
    const auto& fp16_out = config().get_names_or_indices("FP16_OUT_OPS");
    for (size_t at = 0; at < fp16_out.size(); ++at) {
        const NameOrIndex& entry = fp16_out[at];
        if (const int64_t* position = std::get_if<int64_t>(&entry)) {
            if (*position < 0 || *position >= count) {
                const std::string outputs = count == 0   ? "the model has no outputs"
                                            : count == 1 ? "the model has 1 output, at position 0"
                                                         : fmt::format("the model has {} outputs, at positions 0 to {}",
                                                                       count, count - 1);
                error("FP16_OUT_OPS entry {} names no output: {}{}", *position, outputs, config().told_entry("FP16_OUT_OPS", at).place);
            }
            fp16[static_cast<size_t>(*position)] = true;
            continue;
        }
        const std::string& name = std::get<std::string>(entry);
        bool found = false;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i] == name) fp16[i] = found = true;
        if (!found) {
            const bool op_name = std::find(output_names.begin(), output_names.end(), name) != output_names.end();
            const Told told = config().told_entry("FP16_OUT_OPS", at);
            error("FP16_OUT_OPS entry {} names no output{}{}", told.name,
                  op_name ? " (with USER_OUTPUT_NAMES set, outputs are named by that list)" : "", told.place);
        }
    }
    return fp16;
}

}  // namespace velkor::v150::pack
