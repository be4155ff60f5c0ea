// The drivers by generation name.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/kit/drivecontract.h"

namespace velkor::kit::drivecontract {

namespace {
struct Registered {
    std::string generation;
    DriverFactory factory;
    bool calibrates;
};
// In the order of first registration: the order the command line and messages list them in.
std::vector<Registered>& registry() {
    static std::vector<Registered> drivers;
    return drivers;
}
}  // namespace

void register_driver(const std::string& generation, DriverFactory factory, bool calibrates) {
    auto& drivers = registry();
    const auto it = std::find_if(drivers.begin(), drivers.end(), [&](const auto& row) { return row.generation == generation; });
    if (it != drivers.end()) *it = {generation, std::move(factory), calibrates};
    else drivers.push_back({generation, std::move(factory), calibrates});
}

std::vector<std::string> registered_generations() {
    std::vector<std::string> names;
    for (const auto& row : registry()) names.push_back(row.generation);
    return names;
}

std::vector<std::string> calibrating_generations() {
    std::vector<std::string> names;
    for (const auto& row : registry())
        if (row.calibrates) names.push_back(row.generation);
    return names;
}

std::string generations_text(const std::vector<std::string>& generations) {
    std::string text;
    for (size_t i = 0; i < generations.size(); ++i)
        text += (i == 0 ? "" : i + 1 == generations.size() ? " or " : ", ") + generations[i];
    return text;
}

std::unique_ptr<CompileDriver> make_driver(const std::string& generation, const Config* given) {
    for (const auto& row : registry())
        if (row.generation == generation) return row.factory();
    const std::vector<std::string> names = registered_generations();
    const std::string named = shown(generation, {.quote = 0}), place = given_at(given, "GENERATION");
    if (names.empty()) error("GENERATION {} names no compile driver: this velkor has none{}", named, place);
    error("GENERATION {} names no compile driver ({}){}", named, generations_text(names), place);
}

}  // namespace velkor::kit::drivecontract
