// The folder of the shared real models that a bench measures. A bench that measured nothing must
// not end as one that did: a folder that lacks them is said, with how to give another.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared_models.h"
#include "velkor/common/shown.h"

namespace velkor::bench {

// What keeps `dir` from holding every one of `files`, flat or in their families' folders; empty when
// it holds them all.
inline std::string models_folder_fault(const std::filesystem::path& dir, const std::vector<const char*>& files) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(dir, ignored))
        return fmt::format("the models folder {} does not exist", shown_path(dir.string()));
    std::vector<const char*> missing;
    for (const char* file : files)
        if (!std::filesystem::is_regular_file(shared_models::model_file(dir, file), ignored)) missing.push_back(file);
    if (missing.empty()) return "";
    return fmt::format("the models folder {} holds no {}", shown_path(dir.string()), fmt::join(missing, ", "));
}

// The refusal of `program`, which has nothing to measure for `fault`; `option` gives it another
// folder.
inline std::string no_models_error(const char* program, const std::string& fault, const char* option) {
    return fmt::format("[ERROR] {}: {}; give the folder of the shared real models as {}, or configure the build with "
                       "-DVELKOR_MODELS_DIR=/path/to/models",
                       program, fault, option);
}

}  // namespace velkor::bench
