// Functions of shared modules of our own: what needs large libraries that few runs use (drawing,
// decryption) lives in a module loaded on first use, so those libraries load, relocate and set
// up in no other process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velkor {

struct ModuleFunction {
    void* address = nullptr;
    std::string why;  // when `address` is null: every place looked in, and what was wrong there
};

// Where a program at `program` looks for the module `file_name`, in order: the modules folder
// of the installed layout (its place relative to the programs' folder, which the build tree
// mirrors), then beside the program.
std::vector<std::filesystem::path> module_places(const std::filesystem::path& program, const char* file_name);

// The function `symbol` of the module `file_name`, looked for relative to the running program
// (module_places), or why it cannot be had. The module stays loaded.
ModuleFunction load_module_function(const char* file_name, const char* symbol);

}  // namespace velkor
