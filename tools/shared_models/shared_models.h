// Where the real keyword-spotting graphs lie in a models folder, for the tests and the benches
// alike: flat (DIR/DNN_S.pb), or as they are published, one folder per family
// (DIR/DNN/DNN_S.pb).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velkor::shared_models {

// The file of `graph` ("DNN_S.pb") in `dir`: at its top, else in the folder of its family, the
// name before its size ("DNN", "DS_CNN", "Basic_LSTM"). Where neither holds it, the place at the
// top, for a message to name.
inline std::filesystem::path model_file(const std::filesystem::path& dir, const std::string& graph) {
    std::error_code ignored;
    const std::filesystem::path flat = dir / graph;
    if (std::filesystem::is_regular_file(flat, ignored)) return flat;
    const std::string stem = std::filesystem::path(graph).stem().string();
    if (const size_t size = stem.rfind('_'); size != std::string::npos) {
        std::filesystem::path in_family = dir / stem.substr(0, size) / graph;
        if (std::filesystem::is_regular_file(in_family, ignored)) return in_family;
    }
    return flat;
}

// Every graph (".pb") of `dir`, at its top and in the folders there, by name.
inline std::vector<std::filesystem::path> model_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    const auto take = [&](const std::filesystem::path& folder) {
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            if (entry.path().extension() == ".pb" && entry.is_regular_file(ignored)) files.push_back(entry.path());
    };
    take(dir);
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        if (entry.is_directory(ignored)) take(entry.path());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    return files;
}

}  // namespace velkor::shared_models
