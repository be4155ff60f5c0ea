#include "velkor/common/module.h"

#include <filesystem>
#include <vector>

#include <dlfcn.h>

namespace velkor {

ModuleFunction load_module_function(const char* file_name, const char* built_path, const char* symbol) {
    std::vector<std::string> candidates;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back((self.parent_path() / file_name).string());
    if (built_path) candidates.emplace_back(built_path);
    ModuleFunction loaded;
    for (const std::string& path : candidates) {
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = dlerror();
            loaded.why = why ? why : path + " cannot be loaded";
            continue;
        }
        if (void* address = dlsym(module, symbol)) {
            loaded.address = address;
            return loaded;
        }
        loaded.why = path + " has no " + symbol;
        dlclose(module);
    }
    return loaded;
}

ModuleFunction load_module_function(const char* file_name, const char* symbol) {
#ifdef VELKOR_MODULE_DIR
    const std::string built = std::string(VELKOR_MODULE_DIR) + "/" + file_name;
    return load_module_function(file_name, built.c_str(), symbol);
#else
    return load_module_function(file_name, nullptr, symbol);
#endif
}

}  // namespace velkor
