#include "velkor/common/module.h"

#include <dlfcn.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#ifndef VELKOR_MODULE_RELDIR
#error "VELKOR_MODULE_RELDIR: the modules folder relative to the programs' folder, set by the build"
#endif

namespace velkor {

namespace fs = std::filesystem;

std::vector<fs::path> module_places(const fs::path& program, const char* file_name) {
    const fs::path dir = program.parent_path();
    return {(dir / VELKOR_MODULE_RELDIR / file_name).lexically_normal(), dir / file_name};
}

ModuleFunction load_module_function(const char* file_name, const char* symbol) {
    ModuleFunction loaded;
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        loaded.why = fmt::format("the running program's place is unknown (/proc/self/exe: {}), so there is no place to "
                                 "look for {}",
                                 ec.message(), file_name);
        return loaded;
    }
    std::vector<std::string> faults;
    for (const fs::path& place : module_places(program, file_name)) {
        const std::string path = place.string();
        if (!fs::exists(place, ec)) {
            faults.push_back(path + " (absent)");
            continue;
        }
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            // The loader's text starts with the path, given already.
            std::string why = dlerror();
            if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
            faults.push_back(fmt::format("{} ({})", path, why));
            continue;
        }
        if (void* address = dlsym(module, symbol)) {
            loaded.address = address;
            return loaded;
        }
        faults.push_back(fmt::format("{} (it has no {})", path, symbol));
        dlclose(module);
    }
    loaded.why = fmt::format("looked for it at {}", fmt::join(faults, " and at "));
    return loaded;
}

}  // namespace velkor
