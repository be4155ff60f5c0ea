#include "velkor/common/quant_command.h"

#include <algorithm>
#include <string_view>

namespace velkor {

std::string shell_word(const std::string& word) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    };
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string quant_command(const Config& cfg) {
    std::string command = "velkor quant -c " + (cfg.source_file().empty() ? "<config>" : shell_word(cfg.source_file()));
    // --generation stands for the override of GENERATION the command line makes of it.
    const std::string& generation = cfg.get_string("GENERATION");
    if (generation != find_key("GENERATION")->default_yaml) command += " --generation " + shell_word(generation);
    for (const std::string& assignment : cfg.overrides()) {
        const std::string key = assignment.substr(0, assignment.find('='));
        if (key == "GENERATION") continue;
        command += " --set " + (is_secret_key(key) ? key + "=..." : shell_word(assignment));
    }
    return command;
}

}  // namespace velkor
