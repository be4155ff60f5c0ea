// Functions of shared modules of our own: what needs large libraries that few runs use (drawing,
// decryption) lives in a module loaded on first use, so those libraries load, relocate and set
// up in no other process.
#pragma once

#include <string>

namespace velkor {

struct ModuleFunction {
    void* address = nullptr;
    std::string why = "no place to look for it";  // when `address` is null
};

// The function `symbol` of the module `file_name` beside the running program, or else of the
// one at `built_path` (where this build put it; may be null), or why neither loads. The module
// stays loaded.
ModuleFunction load_module_function(const char* file_name, const char* built_path, const char* symbol);
// The same, with the module where this build put its modules as the second place to look.
ModuleFunction load_module_function(const char* file_name, const char* symbol);

}  // namespace velkor
