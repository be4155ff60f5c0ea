// The element types of the model's inputs and outputs, as the configuration chooses them.
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v150/pack.h"
#include "velkor/v150/pack/pack_util.h"

namespace velkor::v150::pack {

std::vector<bool> fp32_inputs(const std::vector<std::string>& input_names) {
    const auto& fp32_in = config().get_strings("FP32_IN_OPS");
    const std::unordered_set<std::string_view> fp32(fp32_in.begin(), fp32_in.end());
    std::vector<bool> result;
    result.reserve(input_names.size());
    for (const std::string& name : input_names) result.push_back(fp32.contains(name));
    return result;
}

std::vector<std::string> entry_names(const std::vector<std::string>& names, const char* setting,
                                     const char* list_name) {
    const auto& user_names = config().get_strings(setting);
    if (user_names.empty()) return names;
    if (user_names.size() != names.size())
        error<ValueError>("{} length must match {} count, but it is {} and {}{}.", setting, list_name,
                          user_names.size(), names.size(), config().given_at(setting));
    return user_names;
}

std::vector<bool> fp16_outputs(const std::vector<std::string>& output_names) {
    const std::vector<std::string> entries = entry_names(output_names, "USER_OUTPUT_NAMES", "output_ops");
    const auto count = static_cast<int64_t>(entries.size());
    std::vector<bool> fp16(entries.size(), false);
    // The positions of each entry name, made at the first entry that is a name.
    std::optional<std::unordered_map<std::string_view, std::vector<size_t>>> positions;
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
        if (!positions) {
            positions.emplace();
            for (size_t i = 0; i < entries.size(); ++i) (*positions)[entries[i]].push_back(i);
        }
        const auto named = positions->find(name);
        const bool found = named != positions->end();
        if (found)
            for (const size_t i : named->second) fp16[i] = true;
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
