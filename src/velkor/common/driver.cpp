#include "velkor/common/driver.h"

#include <map>

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor {

namespace {
std::map<std::string, DriverFactory>& registry() {
    static std::map<std::string, DriverFactory> drivers;
    return drivers;
}
}  // namespace

void register_driver(const std::string& generation, DriverFactory factory) {
    registry()[generation] = std::move(factory);
}

std::unique_ptr<CompileDriver> make_driver(const std::string& generation) {
    const auto it = registry().find(generation);
    if (it == registry().end()) {
        if (generation == "v180" || generation == "v150")
            error("the {} compile driver is not built into this velkor", generation);
        error("GENERATION {} names no compile driver (v180 or v150)", generation);
    }
    return it->second();
}

std::vector<std::string> driver_generations() {
    std::vector<std::string> names;
    for (const auto& entry : registry()) names.push_back(entry.first);
    return names;
}

}  // namespace velkor
