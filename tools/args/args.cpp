#include "args.h"

#include <iostream>

#include "velkor/common/config.h"

namespace velkor::tools {

std::optional<int> parse_args(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help
        std::cerr << "[ERROR] " << parse_error_text(e) << "\nRun with --help for more information.\n";
        return e.get_exit_code();
    }
    return std::nullopt;
}

void parse(CLI::App& app, int argc, char** argv) { app.parse(argc, argv); }

std::string parse_error_text(const CLI::ParseError& e) { return shown(e.what(), {.quote = 0}); }

}  // namespace velkor::tools
