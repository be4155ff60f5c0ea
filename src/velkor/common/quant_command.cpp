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

namespace {

// A word of the command as a shell takes it where a message may show it as it stands; else as
// shown() shows it (`as_shown`), which no shell takes but which says what stood there.
std::string command_word(const std::string& word, const std::string& as_shown) {
    return as_shown == word ? shell_word(word) : as_shown;
}

}  // namespace

std::string quant_command(const Config& cfg) {
    const std::string& file = cfg.source_file();
    std::string command = "velkor quant -c " + (file.empty() ? "<config>" : command_word(file, shown_path(file)));
    // --generation stands for the override of GENERATION the command line makes of it.
    const std::string& generation = cfg.get_string("GENERATION");
    if (generation != find_key("GENERATION")->default_yaml)
        command += " --generation " + command_word(generation, shown(generation, {.quote = 0}));
    for (const std::string& assignment : cfg.overrides()) {
        const size_t eq = assignment.find('=');
        const std::string key = assignment.substr(0, eq);
        if (key == "GENERATION") continue;
        if (is_secret_key(key)) {
            command += " --set " + key + "=...";
            continue;
        }
        // The value alone decides: the key is one of the table's.
        const std::string value = eq == std::string::npos ? "" : assignment.substr(eq + 1);
        const std::string as_shown = shown(value, {.quote = 0});
        command += " --set " + command_word(assignment, as_shown == value ? assignment : key + "=" + as_shown);
    }
    return command;
}

}  // namespace velkor
