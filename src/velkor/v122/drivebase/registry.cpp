// The drivers by generation name.
#include <map>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v122/drivebase.h"

namespace velkor::v122::drivebase {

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

}  // namespace velkor::v122::drivebase
