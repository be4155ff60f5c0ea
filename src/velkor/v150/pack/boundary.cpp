// The element types of the model's inputs and outputs, as the configuration chooses them.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v150/pack.h"
#include "velkor/v150/pack/pack_util.h"

namespace velkor::v150::pack {

Fp32Inputs::Fp32Inputs() {
    const auto& fp32_in = config().get_strings("FP32_IN_OPS");
    names_.insert(fp32_in.begin(), fp32_in.end());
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
    // The entries' names are looked up, not searched for each name the setting lists.
    const std::unordered_set<std::string_view> named(entries.begin(), entries.end());
    std::unordered_set<std::string_view> fp16_names;
    for (const NameOrIndex& entry : config().get_names_or_indices("FP16_OUT_OPS")) {
        if (const int64_t* position = std::get_if<int64_t>(&entry)) {
            if (*position < 0 || *position >= count) {
                const std::string outputs = count == 0   ? "the model has no outputs"
                                            : count == 1 ? "the model has 1 output, at position 0"
                                                         : fmt::format("the model has {} outputs, at positions 0 to {}",
                                                                       count, count - 1);
                error("FP16_OUT_OPS entry {} names no output: {}", *position, outputs);
            }
            fp16[static_cast<size_t>(*position)] = true;
            continue;
        }
        const std::string& name = std::get<std::string>(entry);
        if (!named.contains(name)) {
            const bool op_name = std::find(output_names.begin(), output_names.end(), name) != output_names.end();
            error("FP16_OUT_OPS entry {} names no output{}", json_string(name),
                  op_name ? " (with USER_OUTPUT_NAMES set, outputs are named by that list)" : "");
        }
        fp16_names.insert(name);
    }
    // Every output of a listed name, as two outputs may share one.
    for (size_t i = 0; i < entries.size(); ++i)
        if (fp16_names.contains(entries[i])) fp16[i] = true;
    return fp16;
}

}  // namespace velkor::v150::pack
